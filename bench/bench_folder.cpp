// vorelin_bench folder: whole folder runs of the core beside the Python reference, the disk's own floor and
// Fernet's compute limit, all measured in one run so that their ratios hold on a shared, noisy machine.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench.h"
#include "folder_tree.h"
#include "keys/fernet.h"
#include "runs/file_walk.h"
#include "runs/folder_run.h"

namespace vorelin::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t default_seed = 0x766f72656c696eULL;
constexpr double mib = 1024.0 * 1024.0;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct Options {
    std::vector<const TreeSpec*> trees;
    bool disk = true;
    bool tmpfs = true;
    fs::path disk_dir;
    fs::path tmpfs_dir = "/dev/shm";
    int reps = 3;
    std::optional<int> ref_reps;  // unset: 3 for the small trees, 1 for the large one
    bool reference = true;
    std::string python = "/usr/bin/python3";
    std::uint64_t seed = default_seed;
};

constexpr const char* usage_text =
    "usage: vorelin_bench folder [--trees small,medium,large] [--fs disk,tmpfs] [--dir PATH] [--shm PATH]\n"
    "                            [--reps N] [--ref-reps N] [--no-ref] [--python PATH] [--seed N]\n"
    "  --trees    trees to run (small: 10000 x 4 KiB, medium: 1000 x 100 KiB, large: 4 x 256 MiB)\n"
    "  --fs       file systems: disk (--dir, default $TMPDIR or /var/tmp) and tmpfs (--shm, default "
    "/dev/shm)\n"
    "  --reps     repetitions of each vorelin run, the floor and the compute limit (default 3); medians "
    "reported\n"
    "  --ref-reps repetitions of each Python variant (default 3 for small and medium, 1 for large)\n"
    "  --no-ref   leave the Python reference out (quick runs while tuning)\n";

std::vector<std::string> split_list(const std::string& text) {
    std::vector<std::string> items;
    std::stringstream in(text);
    for (std::string item; std::getline(in, item, ',');)
        if (!item.empty()) items.push_back(item);
    return items;
}

Options parse_options(const std::vector<std::string>& args) {
    Options options;
    const char* tmpdir = std::getenv("TMPDIR");
    options.disk_dir = tmpdir && *tmpdir ? tmpdir : "/var/tmp";
    std::vector<std::string> trees = {"small", "medium", "large"};
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        auto value = [&]() -> const std::string& {
            if (i + 1 >= args.size()) throw std::invalid_argument(arg + " needs a value");
            return args[++i];
        };
        if (arg == "--trees") {
            trees = split_list(value());
        } else if (arg == "--fs") {
            options.disk = options.tmpfs = false;
            for (const auto& name : split_list(value())) {
                if (name == "disk")
                    options.disk = true;
                else if (name == "tmpfs")
                    options.tmpfs = true;
                else
                    throw std::invalid_argument("unknown file system " + name);
            }
        } else if (arg == "--dir") {
            options.disk_dir = value();
        } else if (arg == "--shm") {
            options.tmpfs_dir = value();
        } else if (arg == "--reps") {
            options.reps = std::stoi(value());
        } else if (arg == "--ref-reps") {
            options.ref_reps = std::stoi(value());
        } else if (arg == "--no-ref") {
            options.reference = false;
        } else if (arg == "--python") {
            options.python = value();
        } else if (arg == "--seed") {
            options.seed = std::stoull(value(), nullptr, 0);
        } else {
            throw std::invalid_argument("unknown option " + arg);
        }
    }
    if (options.reps < 1 || (options.ref_reps && *options.ref_reps < 1))
        throw std::invalid_argument("repetitions must be at least 1");
    for (const auto& name : trees) {
        const auto& specs = tree_specs();
        const auto it =
            std::find_if(specs.begin(), specs.end(), [&](const TreeSpec& s) { return s.name == name; });
        if (it == specs.end()) throw std::invalid_argument("unknown tree " + name);
        options.trees.push_back(&*it);
    }
    return options;
}

// ---- the machine

long proc_kib(const std::string& file, const std::string& field) {
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field, 0) == 0) return std::strtol(line.c_str() + field.size(), nullptr, 10);
    return -1;
}

// The mount that holds `dir`: device, type and options, as findmnt would show them.
std::string mount_of(const fs::path& dir) {
    const std::string target = fs::canonical(dir).string();
    std::ifstream in("/proc/self/mounts");
    std::string best_point;
    std::string best;
    for (std::string device, point, type, opts, rest;
         in >> device >> point >> type >> opts && std::getline(in, rest);) {
        const bool covers =
            target == point || point == "/" ||
            (target.rfind(point, 0) == 0 && target.size() > point.size() && target[point.size()] == '/');
        if (covers && point.size() >= best_point.size()) {
            best_point = point;
            best = type + " (" + device + " on " + point + ", " + opts + ")";
        }
    }
    return best.empty() ? "unknown" : best;
}

bool is_tmpfs(const fs::path& dir) {
    struct statfs st {};
    return ::statfs(dir.c_str(), &st) == 0 && st.f_type == 0x01021994;  // TMPFS_MAGIC
}

std::string machine_line() {
    std::string model = "unknown CPU";
    std::ifstream cpuinfo("/proc/cpuinfo");
    for (std::string line; std::getline(cpuinfo, line);)
        if (line.rfind("model name", 0) == 0) {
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

// ---- measured pieces, each in a child process of its own so that its peak memory is its own

struct ChildReport {
    int finished = 0;
    double seconds = 0;
    double seconds2 = 0;
    double user_s = 0;  // CPU time of the measured work, in user space and in the kernel
    double sys_s = 0;
    long base_kib = 0;
    long peak_kib = 0;
    std::size_t total = 0;
    std::size_t done = 0;
    std::size_t skipped = 0;
    std::size_t failures = 0;
    std::size_t progress_calls = 0;
    int end = 0;
    char message[512] = {};
};

void copy_message(ChildReport& report, const std::string& text) {
    std::snprintf(report.message, sizeof report.message, "%s", text.c_str());
}

// Resets this process's peak RSS to its current RSS, so that the peak read later belongs to the work in
// between.
void reset_peak() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
}

// A child process's output on a pipe, how it ended and what it used.
struct ChildOutput {
    std::string bytes;
    int status = 0;
    struct rusage usage {};
};

// Forks; the child runs `child` with the write end of a pipe and must not return. The parent reads the pipe
// to its end and reaps the child.
ChildOutput fork_reading(const std::function<void(int write_fd)>& child) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw BenchFailure("pipe failed");
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = ::fork();
    if (pid < 0) throw BenchFailure("fork failed");
    if (pid == 0) {
        ::close(pipe_fds[0]);
        child(pipe_fds[1]);
        ::_exit(127);
    }
    ::close(pipe_fds[1]);
    ChildOutput output;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        output.bytes.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipe_fds[0]);
    ::wait4(pid, &output.status, 0, &output.usage);
    return output;
}

ChildReport in_child(const std::function<void(ChildReport&)>& body) {
    const ChildOutput output = fork_reading([&](int write_fd) {
        ChildReport report;
        try {
            body(report);
            report.finished = 1;
        } catch (const std::exception& e) {
            copy_message(report, e.what());
        }
        const char* out = reinterpret_cast<const char*>(&report);
        std::size_t left = sizeof report;
        while (left > 0) {
            const ssize_t n = ::write(write_fd, out, left);
            if (n <= 0) break;
            out += n;
            left -= static_cast<std::size_t>(n);
        }
        ::_exit(0);
    });
    const int status = output.status;
    if (!WIFEXITED(status) || output.bytes.size() != sizeof(ChildReport))
        throw BenchFailure(
            "the measuring child process died" +
            (WIFSIGNALED(status) ? " of signal " + std::to_string(WTERMSIG(status)) : std::string()));
    ChildReport report;
    std::memcpy(&report, output.bytes.data(), sizeof report);
    if (!report.finished) throw BenchFailure(report.message);
    if (report.peak_kib <= 0) report.peak_kib = output.usage.ru_maxrss;
    return report;
}

class CountingObserver : public RunObserver {
public:
    void progress(std::size_t, std::size_t) override { ++calls; }
    std::size_t calls = 0;
};

const char* end_name(int end) {
    switch (static_cast<RunResult::End>(end)) {
        case RunResult::End::completed:
            return "completed";
        case RunResult::End::key_error:
            return "key_error";
        case RunResult::End::file_error:
            return "file_error";
        case RunResult::End::cancelled:
            return "cancelled";
    }
    return "?";
}

// One run of the program's own core over the tree: walk, then the run loop, as the window's worker does it.
ChildReport run_vorelin(RunMode mode, const std::string& key_text, const fs::path& root,
                        std::size_t expected) {
    ChildReport report = in_child([&](ChildReport& r) {
        const Fernet key(key_text);
        CountingObserver observer;
        const std::atomic<bool> stop{false};
        r.base_kib = proc_kib("/proc/self/status", "VmRSS:");
        reset_peak();
        struct rusage before {};
        ::getrusage(RUSAGE_SELF, &before);
        const auto start = Clock::now();
        const auto files = collect_files(root);
        const RunResult result = run_folder(mode, key, files, observer, stop);
        r.seconds = seconds_since(start);
        struct rusage after {};
        ::getrusage(RUSAGE_SELF, &after);
        const auto cpu = [](const timeval& a, const timeval& b) {
            return static_cast<double>(b.tv_sec - a.tv_sec) +
                   static_cast<double>(b.tv_usec - a.tv_usec) / 1e6;
        };
        r.user_s = cpu(before.ru_utime, after.ru_utime);
        r.sys_s = cpu(before.ru_stime, after.ru_stime);
        r.peak_kib = proc_kib("/proc/self/status", "VmHWM:");
        r.total = result.total;
        r.done = result.done;
        r.skipped = result.passed_over.size();
        r.failures = result.failures.size();
        r.progress_calls = observer.calls;
        r.end = static_cast<int>(result.end);
        if (!result.failures.empty())
            copy_message(r, result.failures.front().path.string() + ": " + result.failures.front().reason);
    });
    const char* what = mode == RunMode::encrypt ? "vorelin encrypt" : "vorelin decrypt";
    if (report.end != static_cast<int>(RunResult::End::completed) || report.failures || report.skipped ||
        report.total != expected || report.done != expected || report.progress_calls != expected)
        throw BenchFailure(std::string(what) + " did not handle the whole tree: end " + end_name(report.end) +
                           ", total " + std::to_string(report.total) + ", done " +
                           std::to_string(report.done) + ", skipped " + std::to_string(report.skipped) +
                           ", failures " + std::to_string(report.failures) + ", progress calls " +
                           std::to_string(report.progress_calls) + ", expected " + std::to_string(expected) +
                           (report.message[0] ? std::string(" (") + report.message + ")" : std::string()));
    return report;
}

// The compute limit: Fernet on the tree's own bytes in memory, no file I/O, summed over the files.
ChildReport compute_limit(const TreeSpec& spec, std::uint64_t seed, const std::string& key_text) {
    return in_child([&](ChildReport& r) {
        const Fernet key(key_text);
        std::string plain(spec.file_size, '\0');
        r.base_kib = proc_kib("/proc/self/status", "VmRSS:");
        reset_peak();
        for (std::size_t i = 0; i < spec.files; ++i) {
            ContentStream(seed, i).fill(plain.data(), plain.size());
            const auto t0 = Clock::now();
            const std::string token = key.encrypt(plain);
            const auto t1 = Clock::now();
            const std::string back = key.decrypt(token);
            const auto t2 = Clock::now();
            r.seconds += std::chrono::duration<double>(t1 - t0).count();
            r.seconds2 += std::chrono::duration<double>(t2 - t1).count();
            if (token.size() != token_size(plain.size()) || back != plain)
                throw BenchFailure("Fernet round trip in memory failed");
        }
        r.peak_kib = proc_kib("/proc/self/status", "VmHWM:");
    });
}

struct PythonRun {
    double wall = 0;
    std::array<double, 5> split{};  // walk, read, crypt, write, fsync + replace
    long peak_kib = 0;
};

double json_number(const std::string& text, const std::string& key) {
    const auto at = text.find("\"" + key + "\":");
    if (at == std::string::npos) throw BenchFailure("the Python reference printed no " + key + ": " + text);
    return std::strtod(text.c_str() + at + key.size() + 3, nullptr);
}

PythonRun run_python(const Options& options, const char* variant, const char* mode, const fs::path& root,
                     const std::string& key_text, std::size_t expected) {
    const std::string script = (fs::path(VORELIN_BENCH_DIR) / "folder_reference.py").string();
    const ChildOutput output = fork_reading([&](int write_fd) {
        ::dup2(write_fd, STDOUT_FILENO);
        ::setenv("VORELIN_BENCH_KEY", key_text.c_str(), 1);
        ::execl(options.python.c_str(), options.python.c_str(), script.c_str(), "--variant", variant,
                "--mode", mode, root.c_str(), static_cast<char*>(nullptr));
    });
    const std::string& out = output.bytes;
    const int status = output.status;
    const std::string who = std::string("python ") + variant + " " + mode;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw BenchFailure(who + " failed (status " + std::to_string(status) + ")");
    if (static_cast<std::size_t>(json_number(out, "files")) != expected)
        throw BenchFailure(who + " did not see the whole tree: " + out);
    PythonRun run;
    run.wall = json_number(out, "wall_s");
    const char* parts[] = {"walk", "read", "crypt", "write", "sync"};
    for (std::size_t i = 0; i < run.split.size(); ++i) run.split[i] = json_number(out, parts[i]);
    run.peak_kib = output.usage.ru_maxrss;
    return run;
}

// What one small file costs this file system, whoever replaces it: freeing its old blocks (a discard round
// trip where the mount asks for one), and making new content durable file by file or all at once.
struct SmallFileCosts {
    double free_ms = 0;
    double fsync_ms = 0;
    double batch_ms = 0;
};

SmallFileCosts small_file_costs(const fs::path& work, std::size_t size, std::uint64_t seed) {
    constexpr std::size_t count = 2000;
    const fs::path dir = work / "costs";
    const ScratchBuffer buffer(size);
    ContentStream(seed, ~1ULL).fill(buffer.data(), size);
    const auto write_files = [&](const char* prefix, bool each_synced) {
        for (std::size_t i = 0; i < count; ++i) {
            const fs::path path = dir / (prefix + std::to_string(i));
            const Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
            if (fd.get() < 0) throw BenchFailure(errno_text("create", path));
            write_all(fd.get(), buffer.data(), size, path);
            if (each_synced && ::fsync(fd.get()) != 0) throw BenchFailure(errno_text("fsync", path));
        }
    };
    const auto remove_files = [&](const char* prefix) {
        for (std::size_t i = 0; i < count; ++i) fs::remove(dir / (prefix + std::to_string(i)));
    };
    const auto ms_per_file = [&](Clock::time_point start) { return seconds_since(start) * 1e3 / count; };
    SmallFileCosts costs;
    fs::create_directory(dir);
    write_files("a", false);
    sync_fs_of(dir);
    auto start = Clock::now();
    remove_files("a");
    costs.free_ms = ms_per_file(start);
    sync_fs_of(dir);
    start = Clock::now();
    write_files("b", true);
    costs.fsync_ms = ms_per_file(start);
    remove_files("b");
    sync_fs_of(dir);
    start = Clock::now();
    write_files("c", false);
    sync_fs_of(dir);
    costs.batch_ms = ms_per_file(start);
    remove_files("c");
    fs::remove(dir);
    sync_fs_of(work);
    return costs;
}

// The floor: what the file system needs to take `count` files of `bytes` each, written and fsynced one by
// one.
double floor_write(const fs::path& dir, std::size_t count, std::size_t bytes, std::uint64_t seed) {
    // Local, so that its pages are gone again before the next measured child is forked.
    const ScratchBuffer buffer(8 << 20);
    ContentStream(seed, ~0ULL).fill(buffer.data(), buffer.size());
    std::vector<fs::path> paths;
    const auto start = Clock::now();
    for (std::size_t i = 0; i < count; ++i) {
        paths.push_back(dir / ("floor." + std::to_string(i)));
        const Fd fd(::open(paths.back().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
        if (fd.get() < 0) throw BenchFailure(errno_text("create", paths.back()));
        for (std::size_t left = bytes; left > 0;) {
            const std::size_t n = std::min(left, buffer.size());
            write_all(fd.get(), buffer.data(), n, paths.back());
            left -= n;
        }
        if (::fsync(fd.get()) != 0) throw BenchFailure(errno_text("fsync", paths.back()));
    }
    const double seconds = seconds_since(start);
    for (const auto& path : paths) fs::remove(path);
    sync_fs_of(dir);
    return seconds;
}

// ---- one tree on one file system

struct Series {
    std::vector<double> enc;
    std::vector<double> dec;
    long peak_enc_kib = 0;
    long peak_dec_kib = 0;
    std::vector<std::array<double, 5>> split_enc;
    std::vector<std::array<double, 5>> split_dec;
    std::vector<std::array<double, 3>> cpu_enc;  // vorelin: user, kernel, off the CPU (waiting)
    std::vector<std::array<double, 3>> cpu_dec;
};

struct TreeResult {
    std::string fs_label;
    const TreeSpec* spec = nullptr;
    std::string skipped;  // why the tree was not run, when it was not
    Series vorelin;
    Series plain;
    Series safe;
    long vorelin_base_kib = 0;
    std::vector<double> floor_token;
    std::vector<double> floor_plain;
    std::vector<double> compute_enc;
    std::vector<double> compute_dec;
    std::vector<SmallFileCosts> small_costs;  // disk, small tree: what each file costs the file system alone
    int ref_reps = 0;
};

std::string gib_text(double bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f GiB", bytes / (mib * 1024));
    return text;
}

// Free space for the plaintext, a full set of tokens beside it (the floor's files, or temporaries of a
// batch), and on tmpfs the memory the Python reference takes for a large file (about 9 times its size).
std::string room_problem(const TreeSpec& spec, const fs::path& dir, bool tmpfs, bool reference) {
    const double plain = static_cast<double>(spec.files * spec.file_size);
    const double tokens = static_cast<double>(spec.files * token_size(spec.file_size));
    const double need = plain + tokens + 64 * mib;
    struct statvfs st {};
    if (::statvfs(dir.c_str(), &st) != 0) return "cannot read the free space of " + dir.string();
    const double free_bytes = static_cast<double>(st.f_bavail) * static_cast<double>(st.f_frsize);
    if (free_bytes < need)
        return "needs " + gib_text(need) + " free in " + dir.string() + ", has " + gib_text(free_bytes);
    if (tmpfs) {
        const double available = static_cast<double>(proc_kib("/proc/meminfo", "MemAvailable:")) * 1024;
        const double memory = need + (reference ? 10.0 * static_cast<double>(spec.file_size) : 4.0 * plain);
        if (available < memory) return "needs " + gib_text(memory) + " of memory, has " + gib_text(available);
    }
    return {};
}

enum class Runner { vorelin, plain, safe };

void print_run(const TreeResult& result, int rep, const char* who, double enc, double dec, long peak_kib) {
    std::printf("  [%s %s rep %d] %-13s encrypt %8.3f s  decrypt %8.3f s  peak RSS %7.1f MiB\n",
                result.fs_label.c_str(), result.spec->name.c_str(), rep + 1, who, enc, dec,
                static_cast<double>(peak_kib) / 1024);
    std::fflush(stdout);
}

TreeResult run_tree(const Options& options, const TreeSpec& spec, const fs::path& work,
                    const std::string& fs_label, bool tmpfs, const std::string& key_text) {
    TreeResult result;
    result.fs_label = fs_label;
    result.spec = &spec;
    result.skipped = room_problem(spec, work, tmpfs, options.reference);
    if (!result.skipped.empty()) {
        std::printf("  [%s %s] SKIPPED: %s\n", fs_label.c_str(), spec.name.c_str(), result.skipped.c_str());
        return result;
    }
    const bool large = spec.file_size >= 64 * 1024 * 1024;
    result.ref_reps = options.reference ? options.ref_reps.value_or(large ? 1 : 3) : 0;
    const fs::path root = work / spec.name;
    const std::size_t n = spec.files;

    const int rounds = std::max(options.reps, result.ref_reps);
    for (int rep = 0; rep < rounds; ++rep) {
        std::vector<Runner> order;
        if (rep < options.reps) order.push_back(Runner::vorelin);
        if (rep < result.ref_reps) {
            order.push_back(Runner::plain);
            order.push_back(Runner::safe);
        }
        // Rotate who goes first, so that no side always meets the machine in the same state.
        std::rotate(order.begin(), order.begin() + static_cast<long>(rep % order.size()), order.end());
        for (const Runner runner : order) {
            const auto files = make_tree(spec, root, options.seed);
            if (runner == Runner::vorelin) {
                if (!tmpfs && spec.file_size <= 4 * 1024) {
                    const SmallFileCosts costs = small_file_costs(work, spec.file_size, options.seed);
                    result.small_costs.push_back(costs);
                    std::printf(
                        "  [%s %s rep %d] per file alone: free %.3f ms, write+fsync %.3f ms, write with"
                        " one syncfs for 2000 %.3f ms\n",
                        fs_label.c_str(), spec.name.c_str(), rep + 1, costs.free_ms, costs.fsync_ms,
                        costs.batch_ms);
                }
                if (large && !tmpfs) {
                    result.floor_token.push_back(
                        floor_write(work, n, token_size(spec.file_size), options.seed));
                    result.floor_plain.push_back(floor_write(work, n, spec.file_size, options.seed));
                    std::printf("  [%s %s rep %d] floor         %zu x %zu B: %8.3f s; %zu x %zu B: %8.3f s\n",
                                fs_label.c_str(), spec.name.c_str(), rep + 1, n, token_size(spec.file_size),
                                result.floor_token.back(), n, spec.file_size, result.floor_plain.back());
                }
                if (tmpfs) {
                    const ChildReport compute = compute_limit(spec, options.seed, key_text);
                    result.compute_enc.push_back(compute.seconds);
                    result.compute_dec.push_back(compute.seconds2);
                    std::printf(
                        "  [%s %s rep %d] Fernet compute encrypt %8.3f s  decrypt %8.3f s (in memory)\n",
                        fs_label.c_str(), spec.name.c_str(), rep + 1, compute.seconds, compute.seconds2);
                }
                const ChildReport enc = run_vorelin(RunMode::encrypt, key_text, root, n);
                sync_fs_of(root);
                check_encrypted(files, root, "vorelin encrypt");
                const ChildReport dec = run_vorelin(RunMode::decrypt, key_text, root, n);
                sync_fs_of(root);
                check_restored(files, root, "vorelin decrypt");
                result.vorelin.enc.push_back(enc.seconds);
                result.vorelin.dec.push_back(dec.seconds);
                result.vorelin.cpu_enc.push_back(
                    {enc.user_s, enc.sys_s, std::max(0.0, enc.seconds - enc.user_s - enc.sys_s)});
                result.vorelin.cpu_dec.push_back(
                    {dec.user_s, dec.sys_s, std::max(0.0, dec.seconds - dec.user_s - dec.sys_s)});
                result.vorelin.peak_enc_kib = std::max(result.vorelin.peak_enc_kib, enc.peak_kib);
                result.vorelin.peak_dec_kib = std::max(result.vorelin.peak_dec_kib, dec.peak_kib);
                result.vorelin_base_kib = std::max(result.vorelin_base_kib, enc.base_kib);
                print_run(result, rep, "vorelin", enc.seconds, dec.seconds,
                          std::max(enc.peak_kib, dec.peak_kib));
            } else {
                const char* variant = runner == Runner::plain ? "plain" : "safe";
                Series& series = runner == Runner::plain ? result.plain : result.safe;
                const std::string who = std::string("python ") + variant;
                const PythonRun enc = run_python(options, variant, "encrypt", root, key_text, n);
                sync_fs_of(root);
                check_encrypted(files, root, who + " encrypt");
                const PythonRun dec = run_python(options, variant, "decrypt", root, key_text, n);
                sync_fs_of(root);
                check_restored(files, root, who + " decrypt");
                series.enc.push_back(enc.wall);
                series.dec.push_back(dec.wall);
                series.split_enc.push_back(enc.split);
                series.split_dec.push_back(dec.split);
                series.peak_enc_kib = std::max(series.peak_enc_kib, enc.peak_kib);
                series.peak_dec_kib = std::max(series.peak_dec_kib, dec.peak_kib);
                print_run(result, rep, who.c_str(), enc.wall, dec.wall, std::max(enc.peak_kib, dec.peak_kib));
            }
        }
    }
    fs::remove_all(root);
    return result;
}

// ---- the report

struct Verdicts {
    int met = 0;
    int missed = 0;
};

std::string fixed(double value, int digits) {
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", digits, value);
    return text;
}

std::string cell(const std::vector<double>& values) {
    return values.empty() ? "-" : fixed(median(values), 3);
}

// A ratio row: `ratio` is better when higher, unless `at_most`; `lower` is the earlier issue's weaker bar, if
// any.
void target_row(Verdicts& verdicts, const TreeResult& r, const std::string& figure, double ratio,
                bool at_most, std::optional<double> target, std::optional<double> lower = std::nullopt) {
    const auto meets = [&](double bar) { return at_most ? ratio <= bar : ratio >= bar; };
    const char* op = at_most ? "<=" : ">=";
    std::string target_text = "-";
    std::string verdict = "info";
    if (target) {
        target_text = std::string(op) + " " + fixed(*target, 1);
        if (lower) target_text += " (issue 4: " + std::string(op) + " " + fixed(*lower, 1) + ")";
        if (meets(*target)) {
            verdict = "PASS";
            ++verdicts.met;
        } else {
            verdict = lower ? (meets(*lower) ? "MISS (issue 4: PASS)" : "MISS (issue 4: MISS)") : "MISS";
            ++verdicts.missed;
        }
    }
    std::printf("| %s | %s | %s | %sx | %s | %s |\n", r.fs_label.c_str(), r.spec->name.c_str(),
                figure.c_str(), fixed(ratio, 2).c_str(), target_text.c_str(), verdict.c_str());
}

template <std::size_t parts>
std::string split_text(const std::vector<std::array<double, parts>>& splits) {
    if (splits.empty()) return "-";
    std::string text;
    for (std::size_t part = 0; part < parts; ++part) {
        std::vector<double> values;
        for (const auto& split : splits) values.push_back(split[part]);
        text += (part ? " / " : "") + fixed(median(values), 2);
    }
    return text;
}

Verdicts print_report(const std::vector<TreeResult>& results, const Options& options) {
    std::printf("\n### Wall time, seconds (medians; vorelin, floor and compute over %d rep(s))\n\n",
                options.reps);
    std::printf(
        "| fs | tree | run | vorelin | python plain | python safe | floor (write+fsync) | Fernet compute "
        "|\n");
    std::printf("|---|---|---|---|---|---|---|---|\n");
    for (const auto& r : results) {
        if (!r.skipped.empty()) {
            std::printf("| %s | %s | skipped: %s | | | | | |\n", r.fs_label.c_str(), r.spec->name.c_str(),
                        r.skipped.c_str());
            continue;
        }
        const char* name = r.spec->name.c_str();
        std::printf("| %s | %s | encrypt | %s | %s | %s | %s | %s |\n", r.fs_label.c_str(), name,
                    cell(r.vorelin.enc).c_str(), cell(r.plain.enc).c_str(), cell(r.safe.enc).c_str(),
                    cell(r.floor_token).c_str(), cell(r.compute_enc).c_str());
        std::printf("| %s | %s | decrypt | %s | %s | %s | %s | %s |\n", r.fs_label.c_str(), name,
                    cell(r.vorelin.dec).c_str(), cell(r.plain.dec).c_str(), cell(r.safe.dec).c_str(),
                    cell(r.floor_plain).c_str(), cell(r.compute_dec).c_str());
    }

    Verdicts verdicts;
    std::printf("\n### Targets (ratios of medians measured above)\n\n");
    std::printf("| fs | tree | figure | ratio | target | result |\n|---|---|---|---|---|---|\n");
    for (const auto& r : results) {
        if (!r.skipped.empty()) continue;
        const bool small = r.spec->file_size <= 4 * 1024;
        const bool medium = !small && r.spec->file_size <= 1024 * 1024;
        const bool large = !small && !medium;
        const double v_enc = median(r.vorelin.enc);
        const double v_dec = median(r.vorelin.dec);
        for (const bool enc : {true, false}) {
            const char* op = enc ? "encrypt" : "decrypt";
            const double v = enc ? v_enc : v_dec;
            if (!r.plain.enc.empty()) {
                const double p = median(enc ? r.plain.enc : r.plain.dec);
                target_row(verdicts, r, std::string(op) + ": python plain / vorelin", p / v, false,
                           small ? std::optional<double>(1.0) : std::nullopt);
            }
            if (!r.safe.enc.empty()) {
                const double s = median(enc ? r.safe.enc : r.safe.dec);
                if (large)
                    target_row(verdicts, r, std::string(op) + ": python safe / vorelin", s / v, false, 1.0);
                else
                    target_row(verdicts, r, std::string(op) + ": python safe / vorelin", s / v, false, 4.0,
                               1.0);
            }
            const auto& floor = enc ? r.floor_token : r.floor_plain;
            if (!floor.empty())
                target_row(
                    verdicts, r,
                    std::string(op) + ": vorelin / floor (" + (enc ? "token" : "plaintext") + " bytes)",
                    v / median(floor), true, 1.3);
            const auto& compute = enc ? r.compute_enc : r.compute_dec;
            if (!compute.empty())
                target_row(verdicts, r, std::string(op) + ": compute limit / vorelin (throughput share)",
                           median(compute) / v, false, enc ? std::optional<double>(0.8) : std::nullopt);
        }
        // For small files the process's own fixed size dwarfs the file; the Peak RSS table shows those.
        if (large) {
            const double largest = static_cast<double>(r.spec->file_size) / 1024;
            const long peak = std::max(r.vorelin.peak_enc_kib, r.vorelin.peak_dec_kib);
            target_row(verdicts, r,
                       "peak RSS / largest file (" + fixed(static_cast<double>(peak) / 1024, 1) + " MiB / " +
                           fixed(largest / 1024, 0) + " MiB)",
                       static_cast<double>(peak) / largest, true, 2.2, 2.5);
        }
    }

    for (const auto& r : results) {
        if (r.small_costs.empty()) continue;
        std::vector<double> free_ms, fsync_ms, batch_ms;
        for (const auto& c : r.small_costs) {
            free_ms.push_back(c.free_ms);
            fsync_ms.push_back(c.fsync_ms);
            batch_ms.push_back(c.batch_ms);
        }
        const double files = static_cast<double>(r.spec->files);
        std::printf(
            "\n### What one %zu-byte file costs the %s file system alone (2000 files, medians, ms per "
            "file)\n\n",
            r.spec->file_size, r.fs_label.c_str());
        std::printf(
            "| freeing a synced file (unlink) | create + write + fsync | create + write, one syncfs for all |"
            " vorelin encrypt | python plain encrypt | python safe encrypt |\n|---|---|---|---|---|---|\n");
        const auto per_file = [&](const std::vector<double>& v) {
            return v.empty() ? std::string("-") : fixed(median(v) * 1e3 / files, 3);
        };
        std::printf("| %s | %s | %s | %s | %s | %s |\n", fixed(median(free_ms), 3).c_str(),
                    fixed(median(fsync_ms), 3).c_str(), fixed(median(batch_ms), 3).c_str(),
                    per_file(r.vorelin.enc).c_str(), per_file(r.plain.enc).c_str(),
                    per_file(r.safe.enc).c_str());
    }

    std::printf("\n### Peak RSS, MiB (largest of all reps)\n\n");
    std::printf(
        "| fs | tree | vorelin encrypt | vorelin decrypt | vorelin at start | python plain | python safe "
        "|\n");
    std::printf("|---|---|---|---|---|---|---|\n");
    const auto mib_text = [](long kib) {
        return kib ? fixed(static_cast<double>(kib) / 1024, 1) : std::string("-");
    };
    for (const auto& r : results) {
        if (!r.skipped.empty()) continue;
        std::printf("| %s | %s | %s | %s | %s | %s | %s |\n", r.fs_label.c_str(), r.spec->name.c_str(),
                    mib_text(r.vorelin.peak_enc_kib).c_str(), mib_text(r.vorelin.peak_dec_kib).c_str(),
                    mib_text(r.vorelin_base_kib).c_str(),
                    mib_text(std::max(r.plain.peak_enc_kib, r.plain.peak_dec_kib)).c_str(),
                    mib_text(std::max(r.safe.peak_enc_kib, r.safe.peak_dec_kib)).c_str());
    }

    std::printf(
        "\n### vorelin's time, seconds: user / kernel / off the CPU (wall less CPU: waiting on the "
        "disk)\n\n");
    std::printf("| fs | tree | encrypt | decrypt |\n|---|---|---|---|\n");
    for (const auto& r : results) {
        if (!r.skipped.empty()) continue;
        std::printf("| %s | %s | %s | %s |\n", r.fs_label.c_str(), r.spec->name.c_str(),
                    split_text(r.vorelin.cpu_enc).c_str(), split_text(r.vorelin.cpu_dec).c_str());
    }

    if (options.reference) {
        std::printf(
            "\n### Python's time, seconds: walk / read / crypt / open+write / fsync+replace (medians)\n\n");
        std::printf("| fs | tree | plain encrypt | plain decrypt | safe encrypt | safe decrypt |\n");
        std::printf("|---|---|---|---|---|---|\n");
        for (const auto& r : results) {
            if (!r.skipped.empty()) continue;
            std::printf("| %s | %s | %s | %s | %s | %s |\n", r.fs_label.c_str(), r.spec->name.c_str(),
                        split_text(r.plain.split_enc).c_str(), split_text(r.plain.split_dec).c_str(),
                        split_text(r.safe.split_enc).c_str(), split_text(r.safe.split_dec).c_str());
        }
    }
    return verdicts;
}

// A work folder under `base`, removed however the benchmark ends.
class WorkDir {
public:
    explicit WorkDir(const fs::path& base) {
        std::string pattern = (base / "vorelin_bench_folder.XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw BenchFailure(errno_text("mkdtemp in", base));
        path_ = pattern;
    }
    ~WorkDir() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    WorkDir(const WorkDir&) = delete;
    WorkDir& operator=(const WorkDir&) = delete;
    [[nodiscard]] const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

int folder_main(const std::vector<std::string>& args) {
    Options options;
    try {
        options = parse_options(args);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n%s", e.what(), usage_text);
        return 2;
    }
    try {
        const std::string key_text = Fernet::generate_key();

        std::printf("## Folder runs\n\n%s\n", machine_line().c_str());
        std::vector<std::pair<std::string, fs::path>> file_systems;
        if (options.disk) file_systems.emplace_back("disk", options.disk_dir);
        if (options.tmpfs) file_systems.emplace_back("tmpfs", options.tmpfs_dir);
        std::vector<std::unique_ptr<WorkDir>> work_dirs;
        for (const auto& [label, base] : file_systems) {
            work_dirs.push_back(std::make_unique<WorkDir>(base));
            const bool on_tmpfs = is_tmpfs(base);
            std::printf("%s: %s: %s%s\n", label.c_str(), work_dirs.back()->path().c_str(),
                        mount_of(work_dirs.back()->path()).c_str(),
                        on_tmpfs == (label == "tmpfs") ? "" : "  WARNING: not the kind of file system named");
        }
        const std::string ref_reps = !options.reference ? "left out"
                                     : options.ref_reps ? std::to_string(*options.ref_reps)
                                                        : "3 (small, medium), 1 (large)";
        std::printf(
            "reps: vorelin, floor and compute %d; python %s; every run starts from a freshly written,"
            " synced tree\n\n",
            options.reps, ref_reps.c_str());
        std::fflush(stdout);

        std::vector<TreeResult> results;
        for (std::size_t i = 0; i < file_systems.size(); ++i)
            for (const TreeSpec* spec : options.trees)
                results.push_back(run_tree(options, *spec, work_dirs[i]->path(), file_systems[i].first,
                                           file_systems[i].first == "tmpfs", key_text));
        const Verdicts verdicts = print_report(results, options);
        std::printf(
            "\nEvery round trip gave the plaintext back (SHA-256 of every file). Targets met: %d of %d.\n",
            verdicts.met, verdicts.met + verdicts.missed);
        return 0;
    } catch (const std::exception& e) {
        std::fflush(stdout);
        std::fprintf(stderr, "\nFOLDER BENCHMARK FAILED: %s\n", e.what());
        return 1;
    }
}

int make_tree_main(const std::vector<std::string>& args) {
    if (args.empty() || args[0].rfind("--", 0) == 0) {
        std::fprintf(stderr, "usage: vorelin_bench make_tree DIR [--trees small,medium,large] [--seed N]\n");
        return 2;
    }
    try {
        const Options options = parse_options(std::vector<std::string>(args.begin() + 1, args.end()));
        for (const TreeSpec* spec : options.trees) {
            const fs::path root = fs::path(args[0]) / spec->name;
            const auto files = make_tree(*spec, root, options.seed);
            std::printf("%s: %zu files of %zu bytes\n", root.c_str(), files.size(), spec->file_size);
        }
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "make_tree failed: %s\n", e.what());
        return 1;
    }
}

const BenchMode folder_mode("folder",
                            "folder runs (collect_files + run_folder) vs Python, disk floor, Fernet compute; "
                            "--help for options",
                            [](const std::vector<std::string>& args) {
                                if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
                                    std::printf("%s", usage_text);
                                    return 0;
                                }
                                return folder_main(args);
                            });
const BenchMode make_tree_mode("make_tree", "writes the folder benchmark's trees of random files below DIR",
                               make_tree_main);

}  // namespace
}  // namespace vorelin::bench
