// vorelin_bench folder: whole folder runs of the core beside Python's Fernet, the file system's own floors
// and one core's compute limits, all measured in one run and printed as ratios (see README.md for the
// method).
#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench.h"
#include "keys/fernet.h"
#include "runs/file_read.h"
#include "runs/file_walk.h"
#include "runs/folder_run.h"

namespace vorelin::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr std::size_t MiB = 1024 * 1024;
constexpr const char* key_variable = "VORELIN_BENCH_KEY";

// A broken measurement: a round trip that did not give the plaintext back, a run that failed, a tool that
// died.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::string errno_text(const std::string& what, const fs::path& path) {
    return what + " " + path.string() + ": " + std::strerror(errno);
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

long proc_kib(const char* file, const std::string& field) {
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(field)) return std::strtol(line.c_str() + field.size(), nullptr, 10);
    return -1;
}

// Token length for `plain` bytes: version, time, IV, padded AES blocks and HMAC, in padded base64.
std::size_t token_size(std::size_t plain) {
    return (1 + 8 + 16 + (plain / 16 + 1) * 16 + 32 + 2) / 3 * 4;
}

struct TreeSpec {
    const char* name;
    std::size_t files;
    std::size_t file_size;
    std::size_t dirs;  // the files are spread evenly over this many folders
    [[nodiscard]] bool small_files() const { return file_size <= 4096; }
    [[nodiscard]] bool large_files() const { return file_size >= 256 * MiB; }
};

const TreeSpec trees[] = {
    {"10000x4K", 10'000, 4096, 50}, {"1000x100K", 1'000, 100 * 1024, 10}, {"4x256M", 4, 256 * MiB, 1},
    {"1x2G", 1, 2048 * MiB, 1},     {"100000x4K", 100'000, 4096, 500},
};

// ---- files

using File = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

File create_file(const fs::path& path) {
    File file(std::fopen(path.c_str(), "wbx"), &std::fclose);
    if (!file) throw Failure(errno_text("create", path));
    return file;
}

void put(const File& file, std::string_view bytes, const fs::path& path) {
    if (std::fwrite(bytes.data(), 1, bytes.size(), file.get()) != bytes.size())
        throw Failure(errno_text("write", path));
}

void close_file(File file, bool durable, const fs::path& path) {
    if (std::fflush(file.get()) != 0 || (durable && ::fsync(::fileno(file.get())) != 0) ||
        std::fclose(file.release()) != 0)
        throw Failure(errno_text("close", path));
}

std::string random_bytes(std::size_t size) {
    std::string bytes(size, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(size)) != 1)
        throw Failure("RAND_bytes failed");
    return bytes;
}

// Writes `size` bytes, `chunk` over and over.
void write_repeated(const fs::path& path, std::string_view chunk, std::size_t size, bool durable) {
    File file = create_file(path);
    for (std::size_t left = size; left > 0; left -= std::min(left, chunk.size()))
        put(file, chunk.substr(0, std::min(left, chunk.size())), path);
    close_file(std::move(file), durable, path);
}

// Flushes the whole file system that holds `dir`, so that no run inherits another's write-back.
void sync_fs(const fs::path& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool ok = fd >= 0 && ::syncfs(fd) == 0;
    if (fd >= 0) ::close(fd);
    if (!ok) throw Failure(errno_text("syncfs", dir));
}

using Digest = std::array<unsigned char, 32>;

// Reads the file as the run loop does and hashes it.
Digest digest_of(const fs::path& path, std::string& buffer) {
    RegularFile file(path);
    file.read_all(buffer);
    Digest digest{};
    if (EVP_Digest(buffer.data(), buffer.size(), digest.data(), nullptr, EVP_sha256(), nullptr) != 1)
        throw Failure("SHA-256 failed");
    return digest;
}

struct TreeFile {
    fs::path path;
    Digest digest;
};

// Writes the tree afresh below `root` (random content), syncs it and returns its files with their digests.
std::vector<TreeFile> make_tree(const TreeSpec& spec, const fs::path& root) {
    fs::remove_all(root);
    const std::size_t per_dir = (spec.files + spec.dirs - 1) / spec.dirs;
    std::vector<TreeFile> files;
    for (std::size_t i = 0; i < spec.files; ++i) {
        const fs::path dir = root / ("d" + std::to_string(i / per_dir));
        if (i % per_dir == 0) fs::create_directories(dir);
        files.push_back({dir / ("f" + std::to_string(i)), {}});
        File file = create_file(files.back().path);
        for (std::size_t left = spec.file_size; left > 0;) {
            const std::size_t n = std::min(left, 8 * MiB);
            put(file, random_bytes(n), files.back().path);
            left -= n;
        }
        close_file(std::move(file), false, files.back().path);
    }
    std::string buffer;
    for (auto& file : files) file.digest = digest_of(file.path, buffer);
    sync_fs(root);
    return files;
}

// Every run must leave exactly the tree's files: a temporary left behind is a failed run.
void check_no_strays(const std::vector<TreeFile>& files, const fs::path& root, const std::string& who) {
    std::set<fs::path> expected;
    for (const auto& file : files) expected.insert(file.path);
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (!entry.is_directory() && !expected.erase(entry.path()))
            throw Failure(who + " left a file that is not part of the tree: " + entry.path().string());
    if (!expected.empty()) throw Failure(who + " lost " + expected.begin()->string());
}

// After encryption every file holds a token of its plaintext's length ("gA" is base64 of the version byte).
void check_encrypted(const std::vector<TreeFile>& files, const TreeSpec& spec, const fs::path& root,
                     const std::string& who) {
    for (const auto& file : files) {
        char head[2] = {};
        std::ifstream(file.path, std::ios::binary).read(head, 2);
        if (fs::file_size(file.path) != token_size(spec.file_size) || head[0] != 'g' || head[1] != 'A')
            throw Failure(who + " did not encrypt " + file.path.string());
    }
    check_no_strays(files, root, who);
}

void check_restored(const std::vector<TreeFile>& files, const fs::path& root, const std::string& who) {
    std::string buffer;
    for (const auto& file : files)
        if (digest_of(file.path, buffer) != file.digest)
            throw Failure("ROUND TRIP FAILED after " + who + ": " + file.path.string());
    check_no_strays(files, root, who);
}

// ---- the measured processes

// Runs `argv` with the key in its environment and returns what it printed. Every measured run is a fresh
// process, so that its peak memory is its own and the benchmark's own buffers never count.
std::string run_process(const std::vector<std::string>& argv, const std::string& key_text) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw Failure("pipe failed");
    std::fflush(stdout);
    const pid_t pid = ::fork();
    if (pid < 0) throw Failure("fork failed");
    if (pid == 0) {
        ::dup2(fds[1], STDOUT_FILENO);
        ::setenv(key_variable, key_text.c_str(), 1);
        std::vector<char*> args;
        for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw Failure(argv[0] + " " + argv[1] + " failed (status " + std::to_string(status) + "): " + out);
    return out;
}

struct Run {
    double seconds = 0;
    double peak_mib = 0;
};

class NoObserver : public RunObserver {
    void progress(std::size_t, std::size_t) override {}
};

// The measured child (`folder --run MODE ROOT WORKERS BATCH_FILES`): the walk and the run loop, as the
// window's worker calls them.
int measured_run(const std::string& mode_name, const fs::path& root, std::size_t workers,
                 std::size_t batch_files) {
    const char* key_text = std::getenv(key_variable);
    if (!key_text) throw Failure(std::string(key_variable) + " is not set");
    const Fernet key(key_text);
    const RunMode mode = mode_name == "encrypt" ? RunMode::encrypt : RunMode::decrypt;
    NoObserver observer;
    const std::atomic<bool> stop{false};
    const auto start = Clock::now();
    RunOptions run_options;
    run_options.workers = workers;
    if (batch_files > 0) run_options.batch.max_files = batch_files;
    const RunResult result = run_folder(mode, key, collect_files(root), observer, stop, run_options);
    const double seconds = seconds_since(start);
    std::printf("%.6f %ld %zu %zu %zu %d\n", seconds, proc_kib("/proc/self/status", "VmHWM:"), result.done,
                result.passed_over.size(), result.failures.size(), static_cast<int>(result.end));
    if (!result.failures.empty())
        std::printf("%s: %s\n", result.failures.front().path.c_str(), result.failures.front().reason.c_str());
    return 0;
}

Run run_vorelin(const char* mode, const fs::path& root, const TreeSpec& spec, const std::string& key_text,
                std::size_t workers, std::size_t batch_files) {
    const std::string out = run_process({"/proc/self/exe", "folder", "--run", mode, root.string(),
                                         std::to_string(workers), std::to_string(batch_files)},
                                        key_text);
    std::istringstream in(out);
    Run run;
    long peak_kib = 0;
    std::size_t done = 0, skipped = 0, failures = 0;
    int end = -1;
    in >> run.seconds >> peak_kib >> done >> skipped >> failures >> end;
    if (!in || end != static_cast<int>(RunResult::End::completed) || done != spec.files || skipped ||
        failures)
        throw Failure(std::string("vorelin ") + mode + " did not handle the whole tree: " + out);
    run.peak_mib = static_cast<double>(peak_kib) / 1024;
    return run;
}

// Python's Fernet over the same tree (folder_reference.py); it times itself from its walk to its last file.
double run_python(const char* variant, const char* mode, const fs::path& root, const TreeSpec& spec,
                  const std::string& key_text) {
    const std::string script = (fs::path(VORELIN_BENCH_DIR) / "folder_reference.py").string();
    const std::string out = run_process({"/usr/bin/python3", script, variant, mode, root.string()}, key_text);
    std::istringstream in(out);
    std::size_t files = 0;
    double seconds = 0;
    in >> files >> seconds;
    if (!in || files != spec.files)
        throw Failure(std::string("python ") + variant + " did not see the tree: " + out);
    return seconds;
}

// ---- floors and limits

// The durable write floor: `count` files of `bytes` each written from memory in 8 MiB writes and fsynced one
// by one, into free space: no reading, no crypto, no freeing of old blocks.
double write_floor(const fs::path& dir, std::size_t count, std::size_t bytes) {
    const std::string chunk = random_bytes(8 * MiB);
    const auto start = Clock::now();
    for (std::size_t i = 0; i < count; ++i)
        write_repeated(dir / ("floor" + std::to_string(i)), chunk, bytes, true);
    const double seconds = seconds_since(start);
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
    const auto write_all = [&](const char* prefix) {
        for (std::size_t i = 0; i < count; ++i)
            write_repeated(dir / (prefix + std::to_string(i)), chunk, size, false);
    };
    fs::create_directory(dir);
    write_all("old");
    sync_fs(dir);
    auto start = Clock::now();
    for (std::size_t i = 0; i < count; ++i) fs::remove(dir / ("old" + std::to_string(i)));
    const double free_s = seconds_since(start);
    sync_fs(dir);
    start = Clock::now();
    write_all("new");
    sync_fs(dir);
    const double write_s = seconds_since(start);
    fs::remove_all(dir);
    sync_fs(work);
    return (free_s + write_s) * 1e3 / count;
}

struct Pair {
    double enc = 0;
    double dec = 0;
};

// One core's compute time for the tree: Fernet::encrypt and decrypt on each file's bytes in memory.
Pair compute_limit(const std::vector<TreeFile>& files, const std::string& key_text) {
    const Fernet key(key_text);
    std::string buffer;
    Pair seconds;
    for (const auto& file : files) {
        RegularFile(file.path).read_all(buffer);
        const auto t0 = Clock::now();
        const std::string token = key.encrypt(buffer);
        const auto t1 = Clock::now();
        const std::string plain = key.decrypt(token);
        seconds.enc += std::chrono::duration<double>(t1 - t0).count();
        seconds.dec += seconds_since(t1);
        if (plain != buffer) throw Failure("Fernet round trip in memory failed");
    }
    return seconds;
}

void check(int ok, const char* what) {
    if (ok != 1) throw Failure(what);
}

// One core's AES-128-CBC encryption and HMAC-SHA256 of `bytes` bytes, streamed through 1 MiB buffers that
// stay in cache: what the format's two serial stages cost with no memory or file traffic at all.
Pair cipher_limits(std::size_t bytes) {
    const std::string in = random_bytes(MiB);
    std::string out(MiB + 16, '\0');
    const auto* in_data = reinterpret_cast<const unsigned char*>(in.data());
    const unsigned char key[16] = {1}, iv[16] = {2};
    Pair seconds;

    const std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> cipher(EVP_CIPHER_CTX_new(),
                                                                                 EVP_CIPHER_CTX_free);
    check(cipher && EVP_EncryptInit_ex2(cipher.get(), EVP_aes_128_cbc(), key, iv, nullptr), "AES init");
    auto start = Clock::now();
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
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
                                 OSSL_PARAM_construct_end()};
    check(hmac && EVP_MAC_init(hmac.get(), key, sizeof key, params), "HMAC init");
    start = Clock::now();
    for (std::size_t left = bytes; left > 0; left -= std::min(left, MiB))
        check(EVP_MAC_update(hmac.get(), in_data, std::min(left, MiB)), "HMAC update");
    unsigned char tag[32];
    std::size_t tag_size = 0;
    check(EVP_MAC_final(hmac.get(), tag, &tag_size, sizeof tag), "HMAC final");
    seconds.dec = seconds_since(start);
    return seconds;
}

// ---- one tree on one file system

struct Options {
    std::vector<const TreeSpec*> trees;
    std::vector<std::pair<std::string, fs::path>> file_systems;
    int reps = 3;
    int ref_reps = 0;  // 0: 3 on trees of up to 10,000 files and 256 MiB, else 1
    bool reference = true;
    std::size_t workers = 0;      // the run's own choice
    std::size_t batch_files = 0;  // the run's own batches
};

struct Series {
    std::vector<double> enc, dec;
    double peak_mib = 0;  // the largest of every run
    void add(double e, double d) {
        enc.push_back(e);
        dec.push_back(d);
    }
};

struct TreeResult {
    std::string fs_label;
    const TreeSpec* spec = nullptr;
    std::string skipped;            // why the tree was not run
    std::string reference_skipped;  // why Python was not run
    Series vorelin, plain, safe, floor, compute, cipher;
    std::vector<double> per_file_ms;
};

std::string gib(double bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f GiB", bytes / (1024.0 * MiB));
    return text;
}

// Room for the plaintext and every token beside it (the floor's files, or the temporaries of a batch); on
// tmpfs also memory for that and for a whole-file run, which holds about 2.5 times the largest file.
std::string room_problem(const TreeSpec& spec, const fs::path& dir, bool tmpfs) {
    const double need =
        static_cast<double>(spec.files * (spec.file_size + token_size(spec.file_size)) + 64 * MiB);
    struct statvfs st {};
    if (::statvfs(dir.c_str(), &st) != 0) return errno_text("statvfs", dir);
    const double free_bytes = static_cast<double>(st.f_bavail) * static_cast<double>(st.f_frsize);
    if (free_bytes < need)
        return "needs " + gib(need) + " free in " + dir.string() + ", has " + gib(free_bytes);
    const double memory = need + 2.5 * static_cast<double>(spec.file_size);
    const double available = static_cast<double>(proc_kib("/proc/meminfo", "MemAvailable:")) * 1024;
    if (tmpfs && available < memory) return "needs " + gib(memory) + " of memory, has " + gib(available);
    return {};
}

TreeResult run_tree(const Options& options, const TreeSpec& spec, const fs::path& work,
                    const std::string& label, const std::string& key_text) {
    TreeResult r;
    r.fs_label = label;
    r.spec = &spec;
    const bool tmpfs = label == "tmpfs";
    r.skipped = room_problem(spec, work, tmpfs);
    if (!r.skipped.empty()) {
        std::printf("  %s %s skipped: %s\n", label.c_str(), spec.name, r.skipped.c_str());
        return r;
    }
    // Python's Fernet holds about 9 times the file in memory; on a shared machine it may take at most half of
    // what is free.
    const double python_memory = 10.0 * static_cast<double>(spec.file_size) +
                                 (tmpfs ? static_cast<double>(spec.files * spec.file_size) : 0);
    const double available = static_cast<double>(proc_kib("/proc/meminfo", "MemAvailable:")) * 1024;
    if (options.reference && available / 2 < python_memory) {
        r.reference_skipped =
            "needs " + gib(python_memory) + " of memory, more than half of the " + gib(available) + " free";
        std::printf("  %s %s: Python skipped: %s\n", label.c_str(), spec.name, r.reference_skipped.c_str());
    }
    const int ref_reps = !options.reference || !r.reference_skipped.empty()                 ? 0
                         : options.ref_reps                                                 ? options.ref_reps
                         : spec.files <= 10'000 && spec.files * spec.file_size <= 256 * MiB ? 3
                                                                                            : 1;
    const fs::path root = work / spec.name;

    enum class Who { vorelin, plain, safe };
    for (int rep = 0; rep < std::max(options.reps, ref_reps); ++rep) {
        std::vector<Who> order;
        if (rep < options.reps) order.push_back(Who::vorelin);
        if (rep < ref_reps) order.insert(order.end(), {Who::plain, Who::safe});
        // Who goes first rotates, so that no side always meets the machine in the same state.
        std::rotate(order.begin(), order.begin() + rep % static_cast<int>(order.size()), order.end());
        for (const Who who : order) {
            const auto files = make_tree(spec, root);
            const char* name = who == Who::vorelin ? "vorelin"
                               : who == Who::plain ? "python plain"
                                                   : "python safe";
            std::printf("  %s %s rep %d %-12s", label.c_str(), spec.name, rep + 1, name);
            if (who == Who::vorelin) {
                // The references are measured right before the run they are set against.
                if (!tmpfs && spec.large_files()) {
                    r.floor.add(write_floor(work, spec.files, token_size(spec.file_size)),
                                write_floor(work, spec.files, spec.file_size));
                    std::printf(" floor %.3f / %.3f s,", r.floor.enc.back(), r.floor.dec.back());
                }
                if (!tmpfs && spec.small_files()) {
                    r.per_file_ms.push_back(per_file_floor_ms(work, spec.file_size));
                    std::printf(" per-file floor %.3f ms,", r.per_file_ms.back());
                }
                if (tmpfs && spec.file_size <= 256 * MiB) {
                    const Pair c = compute_limit(files, key_text);
                    r.compute.add(c.enc, c.dec);
                    std::printf(" compute %.3f / %.3f s,", c.enc, c.dec);
                }
                if (tmpfs && spec.large_files()) {
                    const Pair c = cipher_limits(spec.files * spec.file_size);
                    r.cipher.add(c.enc, c.dec);
                    std::printf(" AES-CBC %.3f s, HMAC %.3f s,", c.enc, c.dec);
                }
                const Run enc =
                    run_vorelin("encrypt", root, spec, key_text, options.workers, options.batch_files);
                sync_fs(root);
                check_encrypted(files, spec, root, "vorelin encrypt");
                const Run dec =
                    run_vorelin("decrypt", root, spec, key_text, options.workers, options.batch_files);
                sync_fs(root);
                check_restored(files, root, "vorelin decrypt");
                r.vorelin.add(enc.seconds, dec.seconds);
                r.vorelin.peak_mib = std::max({r.vorelin.peak_mib, enc.peak_mib, dec.peak_mib});
                std::printf(" peak RSS %.1f / %.1f MiB,", enc.peak_mib, dec.peak_mib);
            } else {
                const char* variant = who == Who::plain ? "plain" : "safe";
                const double enc = run_python(variant, "encrypt", root, spec, key_text);
                sync_fs(root);
                check_encrypted(files, spec, root, name);
                const double dec = run_python(variant, "decrypt", root, spec, key_text);
                sync_fs(root);
                check_restored(files, root, name);
                (who == Who::plain ? r.plain : r.safe).add(enc, dec);
            }
            const Series& s = who == Who::vorelin ? r.vorelin : who == Who::plain ? r.plain : r.safe;
            std::printf(" encrypt %.3f s, decrypt %.3f s\n", s.enc.back(), s.dec.back());
            std::fflush(stdout);
        }
    }
    fs::remove_all(root);
    return r;
}

// ---- the report

// One figure: vorelin's median, its reference's median and their ratio as the figure's name says.
void row(const TreeResult& r, const std::string& figure, const std::string& vorelin,
         const std::string& reference, double ratio) {
    char ratio_text[32] = "-";
    if (ratio > 0) std::snprintf(ratio_text, sizeof ratio_text, "%.2f×", ratio);
    std::printf("| %s | %s | %s | %s | %s | %s |\n", r.fs_label.c_str(), r.spec->name, figure.c_str(),
                vorelin.c_str(), reference.c_str(), ratio_text);
}

std::string secs(double s) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f s", s);
    return text;
}

void print_table(const std::vector<TreeResult>& results) {
    std::printf(
        "\n| fs | tree | figure | vorelin | reference | ratio |\n"
        "|---|---|---|---|---|---|\n");
    for (const auto& r : results) {
        if (!r.skipped.empty()) {
            std::printf("| %s | %s | skipped: %s | | | |\n", r.fs_label.c_str(), r.spec->name,
                        r.skipped.c_str());
            continue;
        }
        const TreeSpec& spec = *r.spec;
        const double enc = median(r.vorelin.enc), dec = median(r.vorelin.dec);
        for (const auto& [series, name] :
             {std::pair{&r.plain, "python plain"}, std::pair{&r.safe, "python safe"}}) {
            if (series->enc.empty()) continue;
            row(r, std::string("encrypt: ") + name + " time / vorelin", secs(enc), secs(median(series->enc)),
                median(series->enc) / enc);
            row(r, std::string("decrypt: ") + name + " time / vorelin", secs(dec), secs(median(series->dec)),
                median(series->dec) / dec);
        }
        if (!r.floor.enc.empty()) {
            row(r, "encrypt: vorelin / durable write floor of the token bytes", secs(enc),
                secs(median(r.floor.enc)), enc / median(r.floor.enc));
            row(r, "decrypt: vorelin / durable write floor of the plaintext bytes", secs(dec),
                secs(median(r.floor.dec)), dec / median(r.floor.dec));
        }
        if (!r.per_file_ms.empty()) {
            const double floor = median(r.per_file_ms) * static_cast<double>(spec.files) / 1e3;
            char text[64];
            std::snprintf(text, sizeof text, "%.3f s (%.3f ms × %zu)", floor, median(r.per_file_ms),
                          spec.files);
            row(r, "encrypt: vorelin / (serial per-file cost × files)", secs(enc), text, enc / floor);
            row(r, "decrypt: vorelin / (serial per-file cost × files)", secs(dec), text, dec / floor);
        }
        if (!r.compute.enc.empty()) {
            row(r, "encrypt: one core's compute time / vorelin", secs(enc), secs(median(r.compute.enc)),
                median(r.compute.enc) / enc);
            row(r, "decrypt: one core's compute time / vorelin", secs(dec), secs(median(r.compute.dec)),
                median(r.compute.dec) / dec);
        }
        if (!r.cipher.enc.empty()) {
            row(r, "encrypt throughput / AES-128-CBC on one core", secs(enc), secs(median(r.cipher.enc)),
                median(r.cipher.enc) / enc);
            row(r, "decrypt throughput / HMAC-SHA256 on one core", secs(dec), secs(median(r.cipher.dec)),
                median(r.cipher.dec) / dec);
        }
        // Beside a small file the process's own size is all there is to see; the ratio means something only
        // for large files.
        char peak[32], largest[32];
        std::snprintf(peak, sizeof peak, "%.1f MiB", r.vorelin.peak_mib);
        if (spec.file_size < MiB)
            std::snprintf(largest, sizeof largest, "%zu KiB", spec.file_size / 1024);
        else
            std::snprintf(largest, sizeof largest, "%zu MiB", spec.file_size / MiB);
        row(r, "peak RSS / largest file", peak, largest,
            spec.large_files() ? r.vorelin.peak_mib * MiB / static_cast<double>(spec.file_size) : 0);
    }
    for (const auto& r : results)
        if (r.skipped.empty() && r.reference_skipped.size())
            std::printf("\n%s %s: Python skipped: %s\n", r.fs_label.c_str(), r.spec->name,
                        r.reference_skipped.c_str());
}

// ---- the machine

// The mount that holds `dir`, as findmnt would show it: type, device, options.
std::string mount_of(const fs::path& dir) {
    const std::string target = fs::canonical(dir).string();
    std::ifstream in("/proc/self/mounts");
    std::string best_point, best = "unknown";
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
            model = line.substr(line.find(':') + 2);
            break;
        }
    struct utsname names {};
    ::uname(&names);
    const std::time_t now = std::time(nullptr);
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M UTC", std::gmtime(&now));
    return std::string(date) + ", " + std::to_string(std::thread::hardware_concurrency()) + " CPUs (" +
           model + "), " + std::to_string(proc_kib("/proc/meminfo", "MemTotal:") / (1024 * 1024)) +
           " GiB RAM, Linux " + names.release;
}

// A work folder, removed however the benchmark ends.
struct WorkDir {
    explicit WorkDir(const fs::path& base) {
        std::string pattern = (base / "vorelin_bench_folder.XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw Failure(errno_text("mkdtemp in", base));
        path = pattern;
    }
    ~WorkDir() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    WorkDir(const WorkDir&) = delete;
    WorkDir& operator=(const WorkDir&) = delete;
    fs::path path;
};

constexpr const char* usage_text =
    "usage: vorelin_bench folder [--trees 10000x4K,1000x100K,4x256M,1x2G,100000x4K] [--fs disk,tmpfs]\n"
    "                            [--dir PATH] [--shm PATH] [--reps N] [--ref-reps N] [--no-ref]\n"
    "                            [--workers N] [--batch-files N]\n"
    "  --trees    trees to run (default all)\n"
    "  --fs       disk: a folder under --dir (default $TMPDIR, else /var/tmp); tmpfs: under --shm "
    "(/dev/shm)\n"
    "  --reps     runs of vorelin and of its floors and limits (default 3); medians reported\n"
    "  --ref-reps runs of each Python variant (default 3, 1 on the 4x256M, 1x2G and 100000x4K trees)\n"
    "  --no-ref   leave Python out\n"
    "  --workers  files a run reads and transforms at once (default: the run's own choice)\n"
    "  --batch-files  files made durable together at most (default: the run's own batches; 1: each file\n"
    "             committed alone, as large files and a run's last file are)\n";

std::vector<std::string> split_list(const std::string& text) {
    std::vector<std::string> items;
    std::stringstream in(text);
    for (std::string item; std::getline(in, item, ',');) items.push_back(item);
    return items;
}

Options parse_options(const std::vector<std::string>& args) {
    Options o;
    const char* tmpdir = std::getenv("TMPDIR");
    fs::path disk = tmpdir && *tmpdir ? tmpdir : "/var/tmp", shm = "/dev/shm";
    std::vector<std::string> tree_names, fs_names = {"disk", "tmpfs"};
    for (const auto& spec : trees) tree_names.push_back(spec.name);
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        const auto value = [&]() -> const std::string& {
            if (i + 1 >= args.size()) throw std::invalid_argument(arg + " needs a value");
            return args[++i];
        };
        if (arg == "--trees")
            tree_names = split_list(value());
        else if (arg == "--fs")
            fs_names = split_list(value());
        else if (arg == "--dir")
            disk = value();
        else if (arg == "--shm")
            shm = value();
        else if (arg == "--reps")
            o.reps = std::stoi(value());
        else if (arg == "--ref-reps")
            o.ref_reps = std::stoi(value());
        else if (arg == "--workers")
            o.workers = std::stoul(value());
        else if (arg == "--batch-files")
            o.batch_files = std::stoul(value());
        else if (arg == "--no-ref")
            o.reference = false;
        else
            throw std::invalid_argument("unknown option " + arg);
    }
    if (o.reps < 1 || o.ref_reps < 0) throw std::invalid_argument("repetitions must be at least 1");
    for (const auto& name : tree_names) {
        const auto* spec =
            std::find_if(std::begin(trees), std::end(trees), [&](auto& t) { return name == t.name; });
        if (spec == std::end(trees)) throw std::invalid_argument("unknown tree " + name);
        o.trees.push_back(spec);
    }
    for (const auto& name : fs_names) {
        if (name != "disk" && name != "tmpfs") throw std::invalid_argument("unknown file system " + name);
        o.file_systems.emplace_back(name, name == "disk" ? disk : shm);
    }
    return o;
}

int folder_main(const std::vector<std::string>& args) {
    try {
        if (args.size() == 5 && args[0] == "--run")
            return measured_run(args[1], args[2], std::stoul(args[3]), std::stoul(args[4]));
        Options options;
        try {
            options = parse_options(args);
        } catch (const std::invalid_argument& e) {
            std::fprintf(stderr, "%s\n%s", e.what(), usage_text);
            return 2;
        }
        const std::string key_text = Fernet::generate_key();
        std::printf("## Folder runs\n\n%s\n", machine_line().c_str());
        std::vector<std::unique_ptr<WorkDir>> work;
        for (const auto& [label, base] : options.file_systems) {
            work.push_back(std::make_unique<WorkDir>(base));
            struct statfs st {};
            const bool tmpfs = ::statfs(base.c_str(), &st) == 0 && st.f_type == 0x01021994;  // TMPFS_MAGIC
            std::printf("%s: %s: %s%s\n", label.c_str(), work.back()->path.c_str(), mount_of(base).c_str(),
                        tmpfs == (label == "tmpfs") ? "" : "  WARNING: not the kind of file system named");
        }
        std::printf("medians of %d vorelin run(s); every run starts from a freshly written, synced tree\n\n",
                    options.reps);
        std::vector<TreeResult> results;
        for (std::size_t i = 0; i < options.file_systems.size(); ++i)
            for (const TreeSpec* spec : options.trees)
                results.push_back(
                    run_tree(options, *spec, work[i]->path, options.file_systems[i].first, key_text));
        print_table(results);
        std::printf("\nEvery round trip gave the plaintext back (SHA-256 of every file).\n");
        return 0;
    } catch (const std::exception& e) {
        std::fflush(stdout);
        std::fprintf(stderr, "\nFOLDER BENCHMARK FAILED: %s\n", e.what());
        return 1;
    }
}

const BenchMode folder_mode("folder",
                            "folder runs vs Python, the disk's floors and one core's limits; --help",
                            [](const std::vector<std::string>& args) {
                                if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
                                    std::printf("%s", usage_text);
                                    return 0;
                                }
                                return folder_main(args);
                            });

}  // namespace
}  // namespace vorelin::bench
