// vorelin_bench folder: whole folder runs of the core beside Python's Fernet, the file system's own floors
// and one core's compute limits, all measured in one run and printed as ratios (see README.md for the
// method).
#include <sys/statvfs.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench.h"
#include "keys/fernet.h"
#include "trees.h"

namespace vorelin::bench {
namespace {

// The names are what --trees accepts and also become the directory names, and the order here is
// the default order of the runs. The second and third numbers are the file count and the bytes per
// file, so 4x256M holds 1 GiB in all. Options and results keep pointers into this array, which
// works because it lives as long as the program.
const TreeShape trees[] = {
    {"10000x4K", 10'000, 4096, 50}, {"1000x100K", 1'000, 100 * 1024, 10}, {"4x256M", 4, 256 * MiB, 1},
    {"1x2G", 1, 2048 * MiB, 1},     {"100000x4K", 100'000, 4096, 500},
};

// Python's Fernet over the same tree (folder_reference.py); it times itself from its walk to its last file.
double run_python(const char* variant, const char* mode, const fs::path& root, const TreeShape& shape,
                  const std::string& key_text) {
    const std::string script = (fs::path(VORELIN_BENCH_DIR) / "folder_reference.py").string();
    // Runs the script to its end and keeps its standard output. The key travels separately from
    // the argument list.
    const std::string out =
        run_process({"/usr/bin/python3", script, variant, mode, root.string()}, {{key_variable, key_text}})
            .out;
    std::istringstream in(out);
    std::size_t files = 0;
    double seconds = 0;
    in >> files >> seconds;
    // The script reports how many files it handled and its seconds. A different count means the
    // time belongs to other work, so the run fails instead of entering the medians.
    if (!in || files != shape.files)
        throw Failure(std::string("python ") + variant + " did not see the tree: " + out);
    return seconds;
}

// ---- one tree on one file system

struct Options {
    // Points into the static table above, so nothing here owns a shape.
    std::vector<const TreeShape*> trees;
    // The label, "disk" or "tmpfs", with the base directory for it. The label decides later which
    // references are measured.
    std::vector<std::pair<std::string, fs::path>> file_systems;
    int reps = 3;
    int ref_reps = 0;  // 0: 3 on trees of up to 10,000 files and 256 MiB, else 1
    bool reference = true;
    std::size_t workers = 0;      // the run's own choice
    std::size_t batch_files = 0;  // the run's own batches
};

// Encrypt and decrypt times of one contender. Both vectors grow together through add, so the same
// index is the same repetition, and an empty one means the contender did not run.
struct Series {
    std::vector<double> enc, dec;
    // Updated for vorelin only; the other series leave it at 0.
    double peak_mib = 0;  // the largest of every run
    void add(double e, double d) {
        enc.push_back(e);
        dec.push_back(d);
    }
};

// Everything known about one tree on one file system. If skipped is not empty, only the label and
// the shape are filled in beside it.
struct TreeResult {
    std::string fs_label;
    const TreeShape* shape = nullptr;
    std::string skipped;            // why the tree was not run
    std::string reference_skipped;  // why Python was not run
    // Which references have entries depends on the case: the write floor on disk with large files,
    // compute on tmpfs with files up to 256 MiB, the cipher limits on tmpfs with large files. The
    // report prints rows for the ones that are not empty.
    Series vorelin, plain, safe, floor, compute, cipher;
    // Milliseconds for a single small file, one entry per vorelin repetition on disk.
    std::vector<double> per_file_ms;
};

// tmpfs also memory for that and for a whole-file run, which holds about 2.5 times the largest file.
std::string room_problem(const TreeShape& shape, const fs::path& dir, bool tmpfs) {
    // Counts every plaintext and every token as if they stood side by side, plus 64 MiB of slack.
    // For 1x2G that is 2 GiB and about 2.67 GiB of token, some 4.7 GiB in all.
    const double need =
        static_cast<double>(shape.files * (shape.file_size + token_size(shape.file_size)) + 64 * MiB);
    // The struct keyword is needed because the function of the same name hides the type.
    struct statvfs st {};
    // A failed call is returned as the reason to skip, so the tree is left out and the rest of the
    // benchmark goes on.
    if (::statvfs(dir.c_str(), &st) != 0) return errno_text("statvfs", dir);
    // Counts the blocks open to unprivileged users, in units of the fragment size. Converting
    // before multiplying keeps large volumes from overflowing.
    const double free_bytes = static_cast<double>(st.f_bavail) * static_cast<double>(st.f_frsize);
    if (free_bytes < need)
        return "needs " + gib(need) + " free in " + dir.string() + ", has " + gib(free_bytes);
    // On tmpfs the files themselves occupy memory, so their space and the run's own use add up:
    // 1x2G asks for about 4.7 + 5 = 9.7 GiB.
    const double memory = need + 2.5 * static_cast<double>(shape.file_size);
    const double available = static_cast<double>(proc_kib("/proc/meminfo", "MemAvailable:")) * 1024;
    if (tmpfs && available < memory) return "needs " + gib(memory) + " of memory, has " + gib(available);
    // An empty string means there is room.
    return {};
}

// Runs one tree through all its repetitions. Each contender gets a freshly made tree, is timed on
// encrypt and decrypt, and has both results checked before its times are recorded.
TreeResult run_tree(const Options& options, const TreeShape& shape, const fs::path& work,
                    const std::string& label, const std::string& key_text) {
    TreeResult r;
    r.fs_label = label;
    r.shape = &shape;
    const bool tmpfs = label == "tmpfs";
    r.skipped = room_problem(shape, work, tmpfs);
    if (!r.skipped.empty()) {
        std::printf("  %s %s skipped: %s\n", label.c_str(), shape.name.c_str(), r.skipped.c_str());
        return r;
    }
    // Python's Fernet holds about 9 times the file in memory; on a shared machine it may take at most half of
    // what is free.
    const double python_memory = 10.0 * static_cast<double>(shape.file_size) +
                                 (tmpfs ? static_cast<double>(shape.files * shape.file_size) : 0);
    const double available = static_cast<double>(proc_kib("/proc/meminfo", "MemAvailable:")) * 1024;
    // For 4x256M on tmpfs the estimate is 2.5 GiB for one file plus 1 GiB for the tree, so Python
    // runs only if at least 7 GiB are available. Leaving it out does not stop the vorelin runs.
    if (options.reference && available / 2 < python_memory) {
        r.reference_skipped =
            "needs " + gib(python_memory) + " of memory, more than half of the " + gib(available) + " free";
        std::printf("  %s %s: Python skipped: %s\n", label.c_str(), shape.name.c_str(),
                    r.reference_skipped.c_str());
    }
    // No Python gives 0, an explicit --ref-reps wins next, and otherwise the size decides.
    // 1000x100K holds about 98 MiB and gets 3 repetitions; 4x256M holds 1 GiB and gets 1.
    const int ref_reps = !options.reference || !r.reference_skipped.empty() ? 0
                         : options.ref_reps                                 ? options.ref_reps
                         : shape.files <= 10'000 && shape.files * shape.file_size <= 256 * MiB ? 3
                                                                                               : 1;
    const fs::path root = work / shape.name;

    enum class Who { vorelin, plain, safe };
    // Vorelin and Python may have different counts, so the loop runs to the larger one and each
    // side drops out when its own is used up.
    for (int rep = 0; rep < std::max(options.reps, ref_reps); ++rep) {
        // At least one side still has repetitions left, so the list is not empty and the modulo
        // below is valid. With all three present the order is vorelin, plain, safe, then plain,
        // safe, vorelin, then safe, vorelin, plain.
        std::vector<Who> order;
        if (rep < options.reps) order.push_back(Who::vorelin);
        if (rep < ref_reps) order.insert(order.end(), {Who::plain, Who::safe});
        // Who goes first rotates, so that no side always meets the machine in the same state.
        std::rotate(order.begin(), order.begin() + rep % static_cast<int>(order.size()), order.end());
        for (const Who who : order) {
            // The previous contender has rewritten the tree, so each one starts from a new copy.
            // The returned list is what the checks below compare against.
            const auto files = make_tree(shape, root);
            const char* name = who == Who::vorelin ? "vorelin"
                               : who == Who::plain ? "python plain"
                                                   : "python safe";
            std::printf("  %s %s rep %d %-12s", label.c_str(), shape.name.c_str(), rep + 1, name);
            if (who == Who::vorelin) {
                // The references are measured right before the run they are set against.
                if (!tmpfs && shape.large_files()) {
                    // Encrypt has to write the tokens and decrypt the plaintext, so each direction
                    // gets a floor for its own number of bytes.
                    r.floor.add(write_floor(work, shape.files, token_size(shape.file_size)),
                                write_floor(work, shape.files, shape.file_size));
                    std::printf(" floor %.3f / %.3f s,", r.floor.enc.back(), r.floor.dec.back());
                }
                if (!tmpfs && shape.small_files()) {
                    r.per_file_ms.push_back(per_file_floor_ms(work, shape.file_size));
                    std::printf(" per-file floor %.3f ms,", r.per_file_ms.back());
                }
                if (tmpfs && shape.file_size <= 256 * MiB) {
                    // Measured on tmpfs, where no disk hides the cost of the computation.
                    const Pair c = compute_limit(files, key_text);
                    r.compute.add(c.enc, c.dec);
                    std::printf(" compute %.3f / %.3f s,", c.enc, c.dec);
                }
                if (tmpfs && shape.large_files()) {
                    // Takes the total bytes of the tree, not of one file, so it can be set against
                    // the time of the whole run.
                    const Pair c = cipher_limits(shape.files * shape.file_size);
                    r.cipher.add(c.enc, c.dec);
                    std::printf(" AES-CBC %.3f s, HMAC %.3f s,", c.enc, c.dec);
                }
                const Run enc =
                    run_vorelin("encrypt", root, shape, key_text, options.workers, options.batch_files);
                // Flushes what encrypt left behind before decrypt is timed, so that one does not
                // pay for the other's writes.
                sync_fs(root);
                // The checks sit between the timed runs and add nothing to either time.
                check_encrypted(files, shape, root, "vorelin encrypt");
                const Run dec =
                    run_vorelin("decrypt", root, shape, key_text, options.workers, options.batch_files);
                sync_fs(root);
                check_restored(files, root, "vorelin decrypt");
                // Reached only after both checks have passed, so the medians hold times of
                // verified runs.
                r.vorelin.add(enc.seconds, dec.seconds);
                // Keeps the highest peak over both directions and all repetitions; unlike the
                // times, it is not a median.
                r.vorelin.peak_mib = std::max({r.vorelin.peak_mib, enc.peak_mib, dec.peak_mib});
                std::printf(" peak RSS %.1f / %.1f MiB,", enc.peak_mib, dec.peak_mib);
            } else {
                const char* variant = who == Who::plain ? "plain" : "safe";
                // Same sequence as for vorelin: run, sync, check, for each direction.
                const double enc = run_python(variant, "encrypt", root, shape, key_text);
                sync_fs(root);
                check_encrypted(files, shape, root, name);
                const double dec = run_python(variant, "decrypt", root, shape, key_text);
                sync_fs(root);
                check_restored(files, root, name);
                (who == Who::plain ? r.plain : r.safe).add(enc, dec);
            }
            const Series& s = who == Who::vorelin ? r.vorelin : who == Who::plain ? r.plain : r.safe;
            std::printf(" encrypt %.3f s, decrypt %.3f s\n", s.enc.back(), s.dec.back());
            // The progress line was printed in parts; flushing shows it at once even when stdout
            // goes to a file or a pipe.
            std::fflush(stdout);
        }
    }
    // Clears the tree after its last repetition, so its space is free again for the next shape.
    fs::remove_all(root);
    return r;
}

// ---- the report

// One figure: vorelin's median, its reference's median and their ratio as the figure's name says.
void row(const TreeResult& r, const std::string& figure, const std::string& vorelin,
         const std::string& reference, double ratio) {
    // A ratio of 0 stands for "no meaningful ratio" and is printed as a dash.
    char ratio_text[32] = "-";
    if (ratio > 0) std::snprintf(ratio_text, sizeof ratio_text, "%.2f×", ratio);
    std::printf("| %s | %s | %s | %s | %s | %s |\n", r.fs_label.c_str(), r.shape->name.c_str(),
                figure.c_str(), vorelin.c_str(), reference.c_str(), ratio_text);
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
            // The three empty cells keep the row at six columns.
            std::printf("| %s | %s | skipped: %s | | | |\n", r.fs_label.c_str(), r.shape->name.c_str(),
                        r.skipped.c_str());
            continue;
        }
        const TreeShape& shape = *r.shape;
        // There is at least one sample behind each median, because parse_options rejects fewer
        // than one repetition.
        const double enc = median(r.vorelin.enc), dec = median(r.vorelin.dec);
        for (const auto& [series, name] :
             {std::pair{&r.plain, "python plain"}, std::pair{&r.safe, "python safe"}}) {
            if (series->enc.empty()) continue;
            // Reference over vorelin, so higher is better: 7.0 s against 0.7 s prints 10.00×.
            row(r, std::string("encrypt: ") + name + " time / vorelin", secs(enc), secs(median(series->enc)),
                median(series->enc) / enc);
            row(r, std::string("decrypt: ") + name + " time / vorelin", secs(dec), secs(median(series->dec)),
                median(series->dec) / dec);
        }
        if (!r.floor.enc.empty()) {
            // The other way round, vorelin over the floor: 1.00× means the run took no longer than
            // writing the same bytes durably, and higher is slower.
            row(r, "encrypt: vorelin / durable write floor of the token bytes", secs(enc),
                secs(median(r.floor.enc)), enc / median(r.floor.enc));
            row(r, "decrypt: vorelin / durable write floor of the plaintext bytes", secs(dec),
                secs(median(r.floor.dec)), dec / median(r.floor.dec));
        }
        if (!r.per_file_ms.empty()) {
            // Scales the cost of one file to the tree, in seconds: 2 ms × 10,000 files is 20 s. A
            // ratio below 1 then shows that the run beats handling the files one after another.
            const double floor = median(r.per_file_ms) * static_cast<double>(shape.files) / 1e3;
            char text[64];
            std::snprintf(text, sizeof text, "%.3f s (%.3f ms × %zu)", floor, median(r.per_file_ms),
                          shape.files);
            row(r, "encrypt: vorelin / (serial per-file cost × files)", secs(enc), text, enc / floor);
            row(r, "decrypt: vorelin / (serial per-file cost × files)", secs(dec), text, dec / floor);
        }
        if (!r.compute.enc.empty()) {
            // One core's time over the elapsed time: 1.80× means the run did as much work as 1.8
            // cores busy with computation alone.
            row(r, "encrypt: one core's compute time / vorelin", secs(enc), secs(median(r.compute.enc)),
                median(r.compute.enc) / enc);
            row(r, "decrypt: one core's compute time / vorelin", secs(dec), secs(median(r.compute.dec)),
                median(r.compute.dec) / dec);
        }
        if (!r.cipher.enc.empty()) {
            // Both sides handle the same number of bytes, so the inverse ratio of the times equals
            // the ratio of the throughputs.
            row(r, "encrypt throughput / AES-128-CBC on one core", secs(enc), secs(median(r.cipher.enc)),
                median(r.cipher.enc) / enc);
            row(r, "decrypt throughput / HMAC-SHA256 on one core", secs(dec), secs(median(r.cipher.dec)),
                median(r.cipher.dec) / dec);
        }
        // Beside a small file the process's own size is all there is to see; the ratio means something only
        // for large files.
        char peak[32], largest[32];
        std::snprintf(peak, sizeof peak, "%.1f MiB", r.vorelin.peak_mib);
        if (shape.file_size < MiB)
            std::snprintf(largest, sizeof largest, "%zu KiB", shape.file_size / 1024);
        else
            std::snprintf(largest, sizeof largest, "%zu MiB", shape.file_size / MiB);
        // The peak is in MiB and the file size in bytes, hence the factor: 640 MiB beside a 256
        // MiB file gives 2.50×. For trees without large files the 0 turns into a dash.
        row(r, "peak RSS / largest file", peak, largest,
            shape.large_files() ? r.vorelin.peak_mib * MiB / static_cast<double>(shape.file_size) : 0);
    }
    // Printed after the last row, because text between the rows would break the table.
    for (const auto& r : results)
        if (r.skipped.empty() && r.reference_skipped.size())
            std::printf("\n%s %s: Python skipped: %s\n", r.fs_label.c_str(), r.shape->name.c_str(),
                        r.reference_skipped.c_str());
}

// Shown on stdout for --help and on stderr after an argument error.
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

Options parse_options(const std::vector<std::string>& args) {
    Options o;
    const char* tmpdir = std::getenv("TMPDIR");
    // An unset TMPDIR and an empty one are treated alike.
    fs::path disk = tmpdir && *tmpdir ? tmpdir : "/var/tmp", shm = "/dev/shm";
    std::vector<std::string> tree_names, fs_names = {"disk", "tmpfs"};
    for (const auto& shape : trees) tree_names.push_back(shape.name);
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Fetches the value of the current option and moves the loop past it. The name in the
        // error stays right because arg was bound before the index moves. A missing value throws
        // invalid_argument, as does text that is not a number in the conversions below;
        // folder_main answers both with the usage text.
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
    // For the reference 0 is allowed and means that the tree's size decides; vorelin itself needs
    // at least one run.
    if (o.reps < 1 || o.ref_reps < 0) throw std::invalid_argument("repetitions must be at least 1");
    for (const auto& name : tree_names) {
        // Resolves each name against the table, so a misspelled tree stops the program before
        // anything is written.
        const auto* shape =
            std::find_if(std::begin(trees), std::end(trees), [&](auto& t) { return name == t.name; });
        if (shape == std::end(trees)) throw std::invalid_argument("unknown tree " + name);
        o.trees.push_back(shape);
    }
    for (const auto& name : fs_names) {
        if (name != "disk" && name != "tmpfs") throw std::invalid_argument("unknown file system " + name);
        o.file_systems.emplace_back(name, name == "disk" ? disk : shm);
    }
    return o;
}

// Returns 0 on success, 2 for arguments it cannot use and 1 when the benchmark itself fails.
int folder_main(const std::vector<std::string>& args) {
    try {
        // Handled before the normal options, since --run is not one of those parse_options knows;
        // the result becomes this mode's own return value.
        if (args.size() == 5 && args[0] == "--run")
            return measured_run(args[1], args[2], std::stoul(args[3]), std::stoul(args[4]));
        Options options;
        // An inner try of its own, so that bad arguments print the usage text while later errors
        // reach the outer handler.
        try {
            options = parse_options(args);
        } catch (const std::invalid_argument& e) {
            std::fprintf(stderr, "%s\n%s", e.what(), usage_text);
            return 2;
        }
        // One key serves every tree and every contender in this invocation.
        const std::string key_text = Fernet::generate_key();
        std::printf("## Folder runs\n\n%s\n", machine_line().c_str());
        // One working directory per file system, in the same order as the options, so the loop
        // below can use one index for both. They stay in place until the report has been printed.
        std::vector<std::unique_ptr<WorkDir>> work;
        for (const auto& [label, base] : options.file_systems) {
            work.push_back(std::make_unique<WorkDir>(base));
            // Compares the label with what the path really is. A mismatch only warns, and the runs
            // then still choose their references by the label.
            const bool tmpfs = on_tmpfs(base);
            std::printf("%s: %s: %s%s\n", label.c_str(), work.back()->path.c_str(), mount_of(base).c_str(),
                        tmpfs == (label == "tmpfs") ? "" : "  WARNING: not the kind of file system named");
        }
        std::printf("medians of %d vorelin run(s); every run starts from a freshly written, synced tree\n\n",
                    options.reps);
        // Finishes all trees on one file system before moving to the next.
        std::vector<TreeResult> results;
        for (std::size_t i = 0; i < options.file_systems.size(); ++i)
            for (const TreeShape* shape : options.trees)
                results.push_back(
                    run_tree(options, *shape, work[i]->path, options.file_systems[i].first, key_text));
        print_table(results);
        std::printf("\nEvery round trip gave the plaintext back (SHA-256 of every file).\n");
        return 0;
    } catch (const std::exception& e) {
        // Pushes out the buffered progress first, so that the error message appears after the step
        // that failed.
        std::fflush(stdout);
        std::fprintf(stderr, "\nFOLDER BENCHMARK FAILED: %s\n", e.what());
        return 1;
    }
}

const BenchMode folder_mode("folder",
                            "folder runs vs Python, the disk's floors and one core's limits; --help",
                            [](const std::vector<std::string>& args) {
                                // Help is recognized only as the first argument; anywhere else it
                                // is an unknown option.
                                if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
                                    std::printf("%s", usage_text);
                                    return 0;
                                }
                                return folder_main(args);
                            });

}  // namespace
}  // namespace vorelin::bench
