// What the folder benchmarks share: trees of random files written afresh, the measured processes (every run
// of the core, and every tool it is set against, a process of its own), the file system's floors and one
// core's cipher limits.
#pragma once

#include <sched.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vorelin::bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr std::size_t MiB = 1024 * 1024;
// Where a measured run of the core finds its key: never on a command line.
constexpr const char* key_variable = "VORELIN_BENCH_KEY";

// A broken measurement: a round trip that did not give the plaintext back, a run that failed, a tool that
// died.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::string errno_text(const std::string& what, const fs::path& path);
double seconds_since(Clock::time_point start);
double median(std::vector<double> values);
long proc_kib(const char* file, const std::string& field);
std::string gib(double bytes);
std::string size_text(std::size_t bytes);  // "4K", "256M", "2G"
std::vector<std::string> split_list(const std::string& text);

// Token length for `plain` bytes: version, time, IV, padded AES blocks and HMAC, in padded base64.
std::size_t token_size(std::size_t plain);

// The layout of a tree of files of one size.
struct TreeShape {
    std::string name;
    std::size_t files = 0;
    std::size_t file_size = 0;
    std::size_t dirs = 1;  // the files are spread evenly over this many folders
    bool nested = false;   // each folder inside the one before, `dirs` levels deep, instead of side by side
    [[nodiscard]] bool small_files() const { return file_size <= 4096; }
    [[nodiscard]] bool large_files() const { return file_size >= 256 * MiB; }
};

// ---- files

std::string random_bytes(std::size_t size);
// Writes `size` bytes, `chunk` over and over.
void write_repeated(const fs::path& path, std::string_view chunk, std::size_t size, bool durable);
// Flushes the whole file system that holds `dir`, so that no run inherits another's write-back.
void sync_fs(const fs::path& dir);

using Digest = std::array<unsigned char, 32>;
// SHA-256 of the file, read through `buffer`.
Digest digest_of(const fs::path& path, std::string& buffer);

struct TreeFile {
    fs::path path;
    Digest digest;
};

// Writes the tree afresh below `root` (random content), syncs it and returns its files with their digests.
std::vector<TreeFile> make_tree(const TreeShape& shape, const fs::path& root);
// After encryption every file holds a token of its plaintext's length and nothing else is left.
void check_encrypted(const std::vector<TreeFile>& files, const TreeShape& shape, const fs::path& root,
                     const std::string& who);
// After decryption every file hashes as its plaintext did and nothing else is left.
void check_restored(const std::vector<TreeFile>& files, const fs::path& root, const std::string& who);

// ---- the measured processes

struct Process {
    std::string out;      // what it printed
    double wall_s = 0;    // from fork to its end
    double peak_mib = 0;  // its largest resident set (and its children's)
};

// Runs `argv` (argv[0] a path) with `environment` added, on `cpus` when not empty, and waits for it. Every
// measured run is a fresh process, so that its peak memory is its own and the benchmark's own buffers never
// count. Throws Failure when it does not exit with 0.
Process run_process(const std::vector<std::string>& argv,
                    const std::vector<std::pair<std::string, std::string>>& environment = {},
                    const std::vector<int>& cpus = {});

// The full path of a tool on PATH; empty when there is none.
std::string find_tool(const std::string& name);

struct Run {
    double seconds = 0;  // from the walk to the end of the loop, inside the process
    double wall_s = 0;   // the whole process
    double peak_mib = 0;
};

// One run of the core over `root` in a fresh process (`vorelin_bench folder --run ...`), as the window's
// worker calls it; checks that it handled every file. `workers`, `batch_files`: 0 for the run's own choice.
Run run_vorelin(const char* mode, const fs::path& root, const TreeShape& shape, const std::string& key_text,
                std::size_t workers = 0, std::size_t batch_files = 0, const std::vector<int>& cpus = {});
// The same over a tree that the run passes over whole (encrypting a tree already encrypted under the key,
// decrypting a plain one); checks that it passed over every file and did none.
Run pass_over(const char* mode, const fs::path& root, const TreeShape& shape, const std::string& key_text);
// The child's side of run_vorelin.
int measured_run(const std::string& mode_name, const fs::path& root, std::size_t workers,
                 std::size_t batch_files);

// ---- floors and limits

// The durable write floor: `count` files of `bytes` each written from memory in 8 MiB writes and fsynced one
// by one, into free space: no reading, no crypto, no freeing of old blocks.
double write_floor(const fs::path& dir, std::size_t count, std::size_t bytes);
// The disk's own serial cost of replacing one small file, in milliseconds (see README.md).
double per_file_floor_ms(const fs::path& work, std::size_t size);

struct Pair {
    double enc = 0;
    double dec = 0;
};
// One core's compute time for the tree: Fernet::encrypt and decrypt on each file's bytes in memory.
Pair compute_limit(const std::vector<TreeFile>& files, const std::string& key_text);
// One core's AES-128-CBC encryption and HMAC-SHA256 of `bytes` bytes, streamed through 1 MiB buffers that
// stay in cache: what the format's two serial stages cost with no memory or file traffic at all.
Pair cipher_limits(std::size_t bytes);

// ---- the machine

// The mount that holds `dir`, as findmnt would show it: type, device, options.
std::string mount_of(const fs::path& dir);
bool on_tmpfs(const fs::path& dir);
std::string machine_line();
// The CPUs this process may run on, in order.
std::vector<int> allowed_cpus();

// A work folder, removed however the benchmark ends.
struct WorkDir {
    explicit WorkDir(const fs::path& base);
    ~WorkDir();
    WorkDir(const WorkDir&) = delete;
    WorkDir& operator=(const WorkDir&) = delete;
    fs::path path;
};

}  // namespace vorelin::bench
