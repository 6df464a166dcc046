// What the folder benchmarks share (see trees.h).
#include "trees.h"

#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/resource.h>
#include <sys/statfs.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "keys/fernet.h"
#include "runs/file_read.h"
#include "runs/file_walk.h"
#include "runs/folder_run.h"

namespace vorelin::bench {

namespace {

using File = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

// The "x" mode makes creation exclusive: a path that already exists is an error, so callers must
// remove earlier files before they use the same names again.
File create_file(const fs::path& path) {
    File file(std::fopen(path.c_str(), "wbx"), &std::fclose);
    if (!file) throw Failure(errno_text("create", path));
    return file;
}

// A short count is a failure. The bytes may still sit in stdio's buffer afterwards, so a full disk
// can show up only in close_file.
void put(const File& file, std::string_view bytes, const fs::path& path) {
    if (std::fwrite(bytes.data(), 1, bytes.size(), file.get()) != bytes.size())
        throw Failure(errno_text("write", path));
}

// Takes ownership of the file. fflush must come before fsync, since fsync sees only what has
// reached the kernel. If either fails, the unique_ptr still closes the stream; once release() has
// run, fclose is the only owner, so the stream is never closed twice.
void close_file(File file, bool durable, const fs::path& path) {
    if (std::fflush(file.get()) != 0 || (durable && ::fsync(::fileno(file.get())) != 0) ||
        std::fclose(file.release()) != 0)
        throw Failure(errno_text("close", path));
}

// Every run must leave exactly the tree's files: a temporary left behind is a failed run.
void check_no_strays(const std::vector<TreeFile>& files, const fs::path& root, const std::string& who) {
    // Each path found is struck off the set. One that cannot be struck off is a stray, and
    // whatever remains after the walk was lost. Folders are ignored.
    std::set<fs::path> expected;
    for (const auto& file : files) expected.insert(file.path);
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (!entry.is_directory() && !expected.erase(entry.path()))
            throw Failure(who + " left a file that is not part of the tree: " + entry.path().string());
    if (!expected.empty()) throw Failure(who + " lost " + expected.begin()->string());
}

// Lets measured_run call run_folder without a window: progress reports are dropped.
class NoObserver : public RunObserver {
    void progress(std::size_t, std::size_t) override {}
};

// OpenSSL's calls here return 1 for success. A null context in front of an && also arrives as 0,
// so one check covers allocation and initialisation.
void check(int ok, const char* what) {
    if (ok != 1) throw Failure(what);
}

}  // namespace

// Reads errno at the time of the call, so it has to run before any other call can overwrite the
// failed one's code.
std::string errno_text(const std::string& what, const fs::path& path) {
    return what + " " + path.string() + ": " + std::strerror(errno);
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Takes its own copy to sort, so the caller's order survives; there must be at least one value. An
// even count gives the mean of the middle two: {4, 1, 3, 2} sorts to 1, 2, 3, 4 and yields 2.5.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Finds the first line that starts with `field`, which should include the colon. strtol skips the
// blanks after it and stops at the unit. A file that cannot be read or a field that is absent
// gives -1.
long proc_kib(const char* file, const std::string& field) {
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(field)) return std::strtol(line.c_str() + field.size(), nullptr, 10);
    return -1;
}

// Token length for `plain` bytes: version, time, IV, padded AES blocks and HMAC, in padded base64.
std::size_t token_size(std::size_t plain) {
    // Padding always adds at least one byte, so a multiple of 16 gains a whole block; the + 2
    // rounds up to full base64 groups. An empty file gives 73 raw bytes and 100 characters, while
    // 16 bytes give 89 raw and 120 characters.
    return (1 + 8 + 16 + (plain / 16 + 1) * 16 + 32 + 2) / 3 * 4;
}

// RAND_bytes takes its count as an int, so `size` must fit in one; make_tree and write_floor stay
// at 8 MiB per call.
std::string random_bytes(std::size_t size) {
    std::string bytes(size, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(size)) != 1)
        throw Failure("RAND_bytes failed");
    return bytes;
}

// Writes `size` bytes, `chunk` over and over.
void write_repeated(const fs::path& path, std::string_view chunk, std::size_t size, bool durable) {
    File file = create_file(path);
    // The last piece is cut to what is left: 20 MiB from an 8 MiB chunk goes out as 8, 8 and 4.
    // The chunk must not be empty unless `size` is 0, or `left` would never shrink.
    for (std::size_t left = size; left > 0; left -= std::min(left, chunk.size()))
        put(file, chunk.substr(0, std::min(left, chunk.size())), path);
    close_file(std::move(file), durable, path);
}

// Flushes the whole file system that holds `dir`, so that no run inherits another's write-back.
void sync_fs(const fs::path& dir) {
    // syncfs needs a descriptor on the file system, and any folder in it will do.
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool ok = fd >= 0 && ::syncfs(fd) == 0;
    if (fd >= 0) ::close(fd);
    if (!ok) throw Failure(errno_text("syncfs", dir));
}

using Digest = std::array<unsigned char, 32>;

// Reads the file as the run loop does and hashes it.
Digest digest_of(const fs::path& path, std::string& buffer) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw Failure(errno_text("open", path));
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> hash(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    bool ok = hash && EVP_DigestInit_ex(hash.get(), EVP_sha256(), nullptr) == 1;
    // The caller passes the same buffer for file after file, so its 1 MiB is allocated only once.
    buffer.resize(MiB);
    // `ok` is tested before the read, so a failed init reads nothing, and a failed read or update
    // ends the loop. Either way control reaches the close below before anything is thrown.
    for (ssize_t n; ok && (n = ::read(fd, buffer.data(), buffer.size())) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0 && EVP_DigestUpdate(hash.get(), buffer.data(), static_cast<std::size_t>(n)) == 1;
    }
    ::close(fd);
    Digest digest{};
    if (!ok || EVP_DigestFinal_ex(hash.get(), digest.data(), nullptr) != 1)
        throw Failure(errno_text("hash", path));
    return digest;
}

// Writes the tree afresh below `root` (random content), syncs it and returns its files with their digests.
std::vector<TreeFile> make_tree(const TreeShape& shape, const fs::path& root) {
    fs::remove_all(root);
    // Rounded up so that no more than `dirs` folders are needed: 10 files over 4 folders gives 3
    // per folder, filled 3, 3, 3 and 1. `dirs` must not be 0.
    const std::size_t per_dir = (shape.files + shape.dirs - 1) / shape.dirs;
    std::vector<TreeFile> files;
    fs::path dir;
    for (std::size_t i = 0; i < shape.files; ++i) {
        // A new folder starts at each multiple of `per_dir`, so the files of one folder are
        // written one after another.
        if (i % per_dir == 0) {
            // Nested folders all take one short name, so that 1,000 levels stay within PATH_MAX.
            const std::string folder = shape.nested ? "d" : "d" + std::to_string(i / per_dir);
            // A nested tree goes one level deeper each time, from root/d to root/d/d and on; a
            // flat one puts d0, d1 and so on side by side under the root.
            dir = shape.nested ? (i == 0 ? root : dir) / folder : root / folder;
            // create_directories looks at every folder above: cubic in the depth of a nested tree.
            if (i == 0) fs::create_directories(root);
            // Creates a single level, which is enough because the parent is either the root or the
            // folder made just before.
            fs::create_directory(dir);
        }
        // The digest stays empty here and is filled in by the second loop, once the file is
        // closed.
        files.push_back({dir / ("f" + std::to_string(i)), {}});
        File file = create_file(files.back().path);
        for (std::size_t left = shape.file_size; left > 0;) {
            // Content is drawn in pieces of at most 8 MiB, so a large file never has to fit in
            // memory whole.
            const std::size_t n = std::min(left, 8 * MiB);
            put(file, random_bytes(n), files.back().path);
            left -= n;
        }
        // Not fsynced one by one: the single sync_fs at the end covers the whole tree.
        close_file(std::move(file), false, files.back().path);
    }
    std::string buffer;
    // Digests come from reading the files back through digest_of, the same function check_restored
    // uses, so both sides of the later comparison are made alike.
    for (auto& file : files) file.digest = digest_of(file.path, buffer);
    sync_fs(root);
    return files;
}

// After encryption every file holds a token of its plaintext's length ("gA" is base64 of the version byte).
void check_encrypted(const std::vector<TreeFile>& files, const TreeShape& shape, const fs::path& root,
                     const std::string& who) {
    for (const auto& file : files) {
        // Zeroed so that a file which cannot be opened, or is shorter than two bytes, fails the
        // comparison with "gA".
        char head[2] = {};
        std::ifstream(file.path, std::ios::binary).read(head, 2);
        if (fs::file_size(file.path) != token_size(shape.file_size) || head[0] != 'g' || head[1] != 'A')
            throw Failure(who + " did not encrypt " + file.path.string());
    }
    check_no_strays(files, root, who);
}

// Compares contents first, then the set of paths. A missing file already fails in digest_of, when
// it cannot be opened.
void check_restored(const std::vector<TreeFile>& files, const fs::path& root, const std::string& who) {
    std::string buffer;
    for (const auto& file : files)
        if (digest_of(file.path, buffer) != file.digest)
            throw Failure("ROUND TRIP FAILED after " + who + ": " + file.path.string());
    check_no_strays(files, root, who);
}

// ---- the measured processes

Process run_process(const std::vector<std::string>& argv,
                    const std::vector<std::pair<std::string, std::string>>& environment,
                    const std::vector<int>& cpus) {
    int fds[2];
    // Close-on-exec drops both pipe ends when the child's program starts. The copy that dup2 makes
    // on stdout does not carry the flag, so it is the one write end the program keeps.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw Failure("pipe failed");
    // Puts out the parent's own lines before a child that may run for long, and does so before the
    // clock starts.
    std::fflush(stdout);
    // Started before the fork, so wall_s includes process creation, program start and exit, unlike
    // the seconds that measured_run reports itself.
    const auto start = Clock::now();
    const pid_t pid = ::fork();
    if (pid < 0) throw Failure("fork failed");
    if (pid == 0) {
        ::dup2(fds[1], STDOUT_FILENO);
        // Set after the fork, so the parent's own environment stays as it was.
        for (const auto& [name, value] : environment) ::setenv(name.c_str(), value.c_str(), 1);
        // The affinity mask survives exec and is inherited by the threads the program starts, so
        // the whole run is confined. An empty list keeps the parent's mask.
        if (!cpus.empty()) {
            cpu_set_t set;
            CPU_ZERO(&set);
            for (int cpu : cpus) CPU_SET(cpu, &set);
            // _exit leaves without running the parent's exit handlers or flushing its copied stdio
            // buffers. The parent sees 126 here, or 127 after a failed exec, as a failed run.
            if (::sched_setaffinity(0, sizeof set, &set) != 0) ::_exit(126);
        }
        // The pointers refer to the strings in `argv`, and execv needs the closing null. It does
        // not search PATH, so argv[0] must be a usable path, such as find_tool returns.
        std::vector<char*> args;
        for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    Process process;
    char buffer[4096];
    // The output is drained before the wait: a child blocked on a full pipe would never exit. End
    // of file arrives only because the parent has closed its own write end above; otherwise this
    // read would hang.
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        process.out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    struct rusage usage {};
    // wait4 reports the usage of this one child, where getrusage would give the maximum over all
    // children reaped so far.
    while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    process.wall_s = seconds_since(start);
    // Linux gives ru_maxrss in KiB.
    process.peak_mib = static_cast<double>(usage.ru_maxrss) / 1024;
    // Death by a signal counts as failure too. The number in the message is the raw wait status,
    // so exit code 127 appears as 32512 (127 * 256). Only stdout is captured; the child's stderr
    // goes where the parent's does.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw Failure(argv[0] + " " + (argv.size() > 1 ? argv[1] : "") + " failed (status " +
                      std::to_string(status) + "): " + process.out);
    return process;
}

// Returns the first executable match in PATH order, or an empty string if there is none.
std::string find_tool(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        // An empty PATH entry stands for the current folder, as in the shell.
        const fs::path candidate = fs::path(dir.empty() ? "." : dir) / name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    return {};
}

// The measured child (`folder --run MODE ROOT WORKERS BATCH_FILES`): the walk and the run loop, as the
// window's worker calls them.
int measured_run(const std::string& mode_name, const fs::path& root, std::size_t workers,
                 std::size_t batch_files) {
    // The key arrives through the environment, where run_child puts it, and not as an argument.
    const char* key_text = std::getenv(key_variable);
    if (!key_text) throw Failure(std::string(key_variable) + " is not set");
    const Fernet key(key_text);
    // Anything other than "encrypt" means decrypt.
    const RunMode mode = mode_name == "encrypt" ? RunMode::encrypt : RunMode::decrypt;
    NoObserver observer;
    // Never set, so the run cannot be cancelled from here.
    const std::atomic<bool> stop{false};
    // The clock covers the walk and the run, but not the process start or the setup of the key.
    const auto start = Clock::now();
    RunOptions run_options;
    run_options.workers = workers;
    // 0 keeps the default batch size of RunOptions.
    if (batch_files > 0) run_options.batch.max_files = batch_files;
    const FileList files = collect_files(root);
    // Goes to stderr because run_child parses stdout, whose first line must be the result.
    if (std::getenv("VORELIN_BENCH_WALK_PEAK"))
        std::fprintf(stderr, "after the walk: VmHWM %ld KiB\n", proc_kib("/proc/self/status", "VmHWM:"));
    const RunResult result = run_folder(mode, key, files, observer, stop, run_options);
    const double seconds = seconds_since(start);
    // run_child reads these six values back in this order, so the two must change together.
    std::printf("%.6f %ld %zu %zu %zu %d\n", seconds, proc_kib("/proc/self/status", "VmHWM:"), result.done,
                result.passed_over.size(), result.failures.size(), static_cast<int>(result.end));
    // The first failure follows on a line of its own. The exit code stays 0: run_child rejects the
    // run by its failure count, and its message then carries this text.
    if (!result.failures.empty())
        std::printf("%s: %s\n", result.failures.front().path.c_str(),
                    vorelin::english(result.failures.front().reason).c_str());
    return 0;
}

namespace {

// A run in a fresh process that must end completed with `done` files done and `passed_over` passed over.
Run run_child(const char* mode, const fs::path& root, const std::string& key_text, std::size_t workers,
              std::size_t batch_files, const std::vector<int>& cpus, std::size_t want_done,
              std::size_t want_passed_over) {
    // The link is resolved in the forked child, which is still this program, so the run uses the
    // very same binary.
    const Process process = run_process({"/proc/self/exe", "folder", "--run", mode, root.string(),
                                         std::to_string(workers), std::to_string(batch_files)},
                                        {{key_variable, key_text}}, cpus);
    std::istringstream in(process.out);
    Run run;
    long peak_kib = 0;
    std::size_t done = 0, skipped = 0, failures = 0;
    int end = -1;
    in >> run.seconds >> peak_kib >> done >> skipped >> failures >> end;
    // Output that does not parse counts as failure as well. The counts must match exactly, so a
    // run that silently skipped files cannot pass as a fast one.
    if (!in || end != static_cast<int>(RunResult::End::completed) || done != want_done ||
        skipped != want_passed_over || failures)
        throw Failure(std::string("vorelin ") + mode + " did not handle the whole tree: " + process.out);
    run.wall_s = process.wall_s;
    // Replaces the ru_maxrss figure with the child's own VmHWM, which starts afresh at exec;
    // ru_maxrss can still carry the size of the parent it was forked from.
    run.peak_mib = static_cast<double>(peak_kib) / 1024;
    return run;
}

}  // namespace

// Expects every file of the tree to be done and none passed over.
Run run_vorelin(const char* mode, const fs::path& root, const TreeShape& shape, const std::string& key_text,
                std::size_t workers, std::size_t batch_files, const std::vector<int>& cpus) {
    return run_child(mode, root, key_text, workers, batch_files, cpus, shape.files, 0);
}

// For a tree on which `mode` has nothing to do: all files must be passed over and none done. It
// runs with the default batch size and no pinning.
Run pass_over(const char* mode, const fs::path& root, const TreeShape& shape, const std::string& key_text) {
    return run_child(mode, root, key_text, 0, 0, {}, 0, shape.files);
}

// ---- floors and limits

// The durable write floor: `count` files of `bytes` each written from memory in 8 MiB writes and fsynced one
// by one, into free space: no reading, no crypto, no freeing of old blocks.
double write_floor(const fs::path& dir, std::size_t count, std::size_t bytes) {
    // Made before the clock starts, so generating random data is not part of the floor.
    const std::string chunk = random_bytes(8 * MiB);
    const auto start = Clock::now();
    for (std::size_t i = 0; i < count; ++i)
        write_repeated(dir / ("floor" + std::to_string(i)), chunk, bytes, true);
    const double seconds = seconds_since(start);
    // Removed after the clock stops. The names must be free again, as create_file refuses existing
    // ones, and the sync keeps this clean-up out of the next measurement.
    for (std::size_t i = 0; i < count; ++i) fs::remove(dir / ("floor" + std::to_string(i)));
    sync_fs(dir);
    return seconds;
}

// The disk's own serial cost of replacing one small file, whoever does it: freeing an old, synced file (one
// discard round trip each under the `discard` mount option) plus writing a new one whose durability it shares
// with the rest of its batch (one syncfs for all). Milliseconds per file, over 2,000 files.
double per_file_floor_ms(const fs::path& work, std::size_t size) {
    constexpr std::size_t count = 2000;
    const fs::path dir = work / "per_file";
    const std::string chunk = random_bytes(size);
    // Files are not fsynced singly; the sync_fs after each call makes the whole batch durable.
    const auto write_all = [&](const char* prefix) {
        for (std::size_t i = 0; i < count; ++i)
            write_repeated(dir / (prefix + std::to_string(i)), chunk, size, false);
    };
    fs::create_directory(dir);
    write_all("old");
    // The old files must be on disk before their removal is timed, or there would be no written
    // blocks to free.
    sync_fs(dir);
    auto start = Clock::now();
    for (std::size_t i = 0; i < count; ++i) fs::remove(dir / ("old" + std::to_string(i)));
    const double free_s = seconds_since(start);
    // Left out of both times, so that work still pending from the removals does not count as
    // writing.
    sync_fs(dir);
    start = Clock::now();
    write_all("new");
    // Inside the timed part: this is the one sync that the new files share.
    sync_fs(dir);
    const double write_s = seconds_since(start);
    fs::remove_all(dir);
    sync_fs(work);
    // Seconds to milliseconds per file: 0.2 s of freeing plus 0.6 s of writing over 2,000 files is
    // 0.4 ms.
    return (free_s + write_s) * 1e3 / count;
}

// One core's compute time for the tree: Fernet::encrypt and decrypt on each file's bytes in memory.
Pair compute_limit(const std::vector<TreeFile>& files, const std::string& key_text) {
    const Fernet key(key_text);
    std::string buffer;
    Pair seconds;
    for (const auto& file : files) {
        // Reading lies outside both timed spans, so the disk does not enter the result.
        RegularFile(file.path).read_all(buffer);
        const auto t0 = Clock::now();
        const std::string token = key.encrypt(buffer);
        const auto t1 = Clock::now();
        const std::string plain = key.decrypt(token);
        seconds.enc += std::chrono::duration<double>(t1 - t0).count();
        seconds.dec += seconds_since(t1);
        // Compared only after both times are taken, so the check costs the measurement nothing.
        if (plain != buffer) throw Failure("Fernet round trip in memory failed");
    }
    return seconds;
}

// One core's AES-128-CBC encryption and HMAC-SHA256 of `bytes` bytes, streamed through 1 MiB buffers that
// stay in cache: what the format's two serial stages cost with no memory or file traffic at all.
Pair cipher_limits(std::size_t bytes) {
    const std::string in = random_bytes(MiB);
    // The extra 16 bytes leave room for one more cipher block, as an update may write up to a
    // block less one byte beyond its input.
    std::string out(MiB + 16, '\0');
    const auto* in_data = reinterpret_cast<const unsigned char*>(in.data());
    const unsigned char key[16] = {1}, iv[16] = {2};
    // Here `enc` holds the AES time and `dec` the HMAC time, not the two directions that
    // compute_limit stores in them.
    Pair seconds;

    const std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> cipher(EVP_CIPHER_CTX_new(),
                                                                                 EVP_CIPHER_CTX_free);
    check(cipher && EVP_EncryptInit_ex2(cipher.get(), EVP_aes_128_cbc(), key, iv, nullptr), "AES init");
    auto start = Clock::now();
    // The same input is encrypted again and again over the same output, while the CBC chain runs
    // on through the context. There is no final call, so the padding block is not counted.
    for (std::size_t left = bytes; left > 0; left -= std::min(left, MiB)) {
        int written = 0;
        check(EVP_EncryptUpdate(cipher.get(), reinterpret_cast<unsigned char*>(out.data()), &written, in_data,
                                static_cast<int>(std::min(left, MiB))),
              "AES update");
    }
    seconds.enc = seconds_since(start);

    const std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr),
                                                                EVP_MAC_free);
    const std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> hmac(
        mac ? EVP_MAC_CTX_new(mac.get()) : nullptr, EVP_MAC_CTX_free);
    char digest_name[] = "SHA256";
    // Length 0 makes OpenSSL measure the string itself. The array `digest_name` must outlive the
    // init call, since the parameter only points at it.
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
                                 OSSL_PARAM_construct_end()};
    check(hmac && EVP_MAC_init(hmac.get(), key, sizeof key, params), "HMAC init");
    start = Clock::now();
    for (std::size_t left = bytes; left > 0; left -= std::min(left, MiB))
        check(EVP_MAC_update(hmac.get(), in_data, std::min(left, MiB)), "HMAC update");
    unsigned char tag[32];
    std::size_t tag_size = 0;
    // Inside the timed span, because the tag exists only once the MAC is finished.
    check(EVP_MAC_final(hmac.get(), tag, &tag_size, sizeof tag), "HMAC final");
    seconds.dec = seconds_since(start);
    return seconds;
}

// ---- the machine

// The mount that holds `dir`, as findmnt would show it: type, device, options.
std::string mount_of(const fs::path& dir) {
    // Resolves symbolic links and relative parts first, since the mount points are compared as
    // plain text. A folder that does not exist throws.
    const std::string target = fs::canonical(dir).string();
    std::ifstream in("/proc/self/mounts");
    std::string best_point, best = "unknown";
    // The added slash keeps /data from matching /database. The longest matching point wins, and >=
    // lets a later mount on the same point replace the one it covers. getline swallows the
    // remaining fields so that the next read starts on a new line.
    for (std::string device, point, type, opts, rest;
         in >> device >> point >> type >> opts && std::getline(in, rest);)
        if ((target + "/").starts_with(point == "/" ? point : point + "/") &&
            point.size() >= best_point.size()) {
            best_point = point;
            best = type + " (" + device + " on " + point + ", " + opts + ")";
        }
    return best;
}

std::string machine_line() {
    std::string model = "unknown CPU";
    std::ifstream cpuinfo("/proc/cpuinfo");
    for (std::string line; std::getline(cpuinfo, line);)
        if (line.starts_with("model name")) {
            // Skips the colon and the blank after it. The first processor's name stands for all.
            model = line.substr(line.find(':') + 2);
            break;
        }
    struct utsname names {};
    ::uname(&names);
    const std::time_t now = std::time(nullptr);
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M UTC", std::gmtime(&now));
    // MemTotal is in KiB and the division truncates: 32,700,000 KiB prints as 31 GiB.
    return std::string(date) + ", " + std::to_string(std::thread::hardware_concurrency()) + " CPUs (" +
           model + "), " + std::to_string(proc_kib("/proc/meminfo", "MemTotal:") / (1024 * 1024)) +
           " GiB RAM, Linux " + names.release;
}

bool on_tmpfs(const fs::path& dir) {
    struct statfs st {};
    // A folder that cannot be examined counts as not on tmpfs.
    return ::statfs(dir.c_str(), &st) == 0 && st.f_type == 0x01021994;  // TMPFS_MAGIC
}

// The processors this process may use, which can be fewer than the machine has. On failure the
// list is empty, which run_process takes as no pinning.
std::vector<int> allowed_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
    return cpus;
}

WorkDir::WorkDir(const fs::path& base) {
    // mkdtemp writes the chosen name over the X's in place, so the string must be modifiable;
    // `base` must already exist.
    std::string pattern = (base / "vorelin_bench_folder.XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw Failure(errno_text("mkdtemp in", base));
    path = pattern;
}

WorkDir::~WorkDir() {
    // The error_code overload reports failures without throwing, which matters when this
    // destructor runs while a Failure is unwinding the stack.
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

// Inner empty items are kept and a trailing comma adds none: "a,,b" gives "a", "" and "b", and
// "a,b," gives two items. Empty text gives an empty list.
std::vector<std::string> split_list(const std::string& text) {
    std::vector<std::string> items;
    std::stringstream in(text);
    for (std::string item; std::getline(in, item, ',');) items.push_back(item);
    return items;
}

std::string gib(double bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f GiB", bytes / (1024.0 * MiB));
    return text;
}

std::string size_text(std::size_t bytes) {
    if (bytes >= 1024 * MiB && bytes % (1024 * MiB) == 0) return std::to_string(bytes / (1024 * MiB)) + "G";
    if (bytes >= MiB && bytes % MiB == 0) return std::to_string(bytes / MiB) + "M";
    if (bytes >= 1024 && bytes % 1024 == 0) return std::to_string(bytes / 1024) + "K";
    return std::to_string(bytes);
}

}  // namespace vorelin::bench
