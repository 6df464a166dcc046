// vorelin_bench targets: the speed and memory targets of the folder run, each as a ratio of two medians
// measured in the same run: one large file against one core's cipher and against other encryption tools
// (whole processes), small files on one CPU against eight, small files on disk against the disk's own
// per-file floor, a large file on disk against dd, a deep tree against a flat one, the window's pauses
// against its idle loop (see README.md for the method).
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "bench.h"
#include "keys/fernet.h"
#include "trees.h"

namespace vorelin::bench {
namespace {

// The settings of one run. The defaults here hold unless parse_options replaces them; it also
// fills both folders, which have no default of their own.
struct Options {
    std::size_t big = 1024 * MiB;  // the large file; the targets name 2 GiB (--full)
    int reps = 3;
    fs::path disk, shm;
    std::vector<std::string> cases = {"files", "cores", "small-disk", "deep", "gui"};
    std::size_t gui_files = 100'000;
};

// One row of the table: two medians, their ratio, the target the ratio is held to.
struct Row {
    // Rows are built with positional braces all through the cases, so the order of these fields is
    // part of each add_row call: a field added in the middle would shift the targets and flags
    // that follow it.
    std::string where, figure;
    std::string measured, reference;
    double ratio = 0;  // 0: no ratio (a reference missing)
    double target = 0;
    // Takes precedence over `strict`: print_table looks at `strict` only when this is false.
    bool at_most = false;  // the target is a bound from above
    bool strict = false;   // "> target", not ">="
    // False for rows that only inform: print_table then shows "-" for target and verdict.
    bool has_target = true;
};

// The cases append to these two lists while they run and print_table reads them once at the end,
// so a case that fails later does not take away the rows already added.
std::vector<Row> rows;
std::vector<std::string> notes;
// The largest peak in MiB seen by note_peak, over all cases. It stays 0 when no tree was run, and
// print_table then leaves its row out.
double peak_of_all = 0;
std::string peak_where;

std::string secs(double s) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f s", s);
    return text;
}

std::string mib(double m) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MiB", m);
    return text;
}

void add_row(Row row) {
    rows.push_back(std::move(row));
}

// Keeps the maximum and the place it came from. On a tie the first place stays: 31.0 MiB from a
// second case does not replace an earlier 31.0 MiB.
void note_peak(double peak, const std::string& where) {
    if (peak <= peak_of_all) return;
    peak_of_all = peak;
    peak_where = where;
}

// ---- other tools, each one process (or two) per direction, as a user would run them

struct Tool {
    // Shown in the table and also compared as text: time_tool looks for "7-Zip" and file_case for
    // "age", so a name changed in find_tools must be changed there too.
    std::string name;
    // The commands that turn `in` into `out`; their times add up.
    std::function<std::vector<std::vector<std::string>>(const fs::path&in, const fs::path&out)> encrypt,
        decrypt;
};

// Filled once by find_tools before the first file_case. The position in this list is the tool's
// identity there: it indexes the times and the rotating order, so the list must not change while a
// case runs.
std::vector<Tool> tools;

// Adds an entry for each tool that is installed and a note for each that is not, so a missing tool
// costs its rows and not the run. The lambdas capture by value because they are called long after
// this function's locals are gone.
void find_tools(const fs::path& work) {
    // A throwaway passphrase for throwaway files: the tools are timed, not trusted with anything.
    const std::string password = "vorelin-bench";
    // Both programs are needed, one to make the key pair and one to encrypt, so age is left out if
    // either is absent.
    if (const std::string age = find_tool("age"), keygen = find_tool("age-keygen");
        !age.empty() && !keygen.empty()) {
        const fs::path key = work / "age.key";
        // The key file stays in the work folder because every later decryption reads it; only the
        // recipient is kept in memory.
        run_process({keygen, "-o", key.string()});
        std::string recipient = run_process({keygen, "-y", key.string()}).out;
        // The recipient becomes a command argument, where the line end printed after it would
        // count as part of the text.
        while (!recipient.empty() && (recipient.back() == '\n' || recipient.back() == '\r'))
            recipient.pop_back();
        tools.push_back({"age",
                         [=](const fs::path& in, const fs::path& out) {
                             return std::vector<std::vector<std::string>>{
                                 {age, "-r", recipient, "-o", out.string(), in.string()}};
                         },
                         [=](const fs::path& in, const fs::path& out) {
                             return std::vector<std::vector<std::string>>{
                                 {age, "-d", "-i", key.string(), "-o", out.string(), in.string()}};
                         }});
    } else {
        notes.push_back("age: not installed (scripts/setup-bench installs it)");
    }
    if (const std::string zip = find_tool("7zz"); !zip.empty()) {
        // Stored, not compressed: random content does not compress, and only the encryption is compared.
        tools.push_back(
            {"7-Zip",
             [=](const fs::path& in, const fs::path& out) {
                 return std::vector<std::vector<std::string>>{{zip, "a", "-t7z", "-mx=0", "-p" + password,
                                                               "-bso0", "-bsp0", out.string(), in.string()}};
             },
             [=](const fs::path& in, const fs::path& out) {
                 // The archive holds the file under its own name; it comes out in `out`'s folder.
                 return std::vector<std::vector<std::string>>{
                     {zip, "e", "-p" + password, "-y", "-bso0", "-bsp0", "-o" + out.string(), in.string()}};
             }});
    } else {
        notes.push_back("7-Zip: not installed (scripts/setup-bench installs it)");
    }
    if (const std::string gpg = find_tool("gpg"); !gpg.empty()) {
        // targets_main looks for this same folder name at the end to stop the agent, so the two
        // must agree.
        const fs::path home = work / "gnupg";
        fs::create_directory(home);
        // Owner-only access (0700), which gpg expects of its home folder; it warns about wider
        // permissions.
        fs::permissions(home, fs::perms::owner_all);
        // The part both directions share. Batch mode with loopback pinentry takes the passphrase
        // from the command line, so no prompt can stall a timed run, and without the symmetric key
        // cache decryption has to derive its key again instead of reusing the one from encryption.
        const std::vector<std::string> base = {
            gpg,       "--homedir",         home.string(),     "--batch",  "--yes",
            "--quiet", "--no-symkey-cache", "--pinentry-mode", "loopback", "--passphrase",
            password};
        tools.push_back({"gpg",
                         [=](const fs::path& in, const fs::path& out) {
                             // Works on a copy, so the arguments of one call do not pile up in
                             // `base` for the next. Compression is off for the same reason as with
                             // 7-Zip.
                             auto command = base;
                             command.insert(command.end(),
                                            {"--symmetric", "--cipher-algo", "AES128", "--compress-algo",
                                             "none", "-o", out.string(), in.string()});
                             return std::vector<std::vector<std::string>>{command};
                         },
                         [=](const fs::path& in, const fs::path& out) {
                             auto command = base;
                             command.insert(command.end(), {"-d", "-o", out.string(), in.string()});
                             return std::vector<std::vector<std::string>>{command};
                         }});
    } else {
        notes.push_back("gpg: not installed");
    }
    if (const std::string openssl = find_tool("openssl"); !openssl.empty()) {
        // AES-128-CBC and an HMAC-SHA256 of the ciphertext, what a Fernet token holds, as two processes:
        // decryption checks the HMAC first, as Fernet must.
        const std::string key = "000102030405060708090a0b0c0d0e0f", iv = "f0e0d0c0b0a090807060504030201000";
        // The 32 hex digits twice make a 32-byte MAC key; the cipher takes them once, as its 16
        // bytes.
        const std::string mac_key = "hexkey:" + key + key;
        tools.push_back({"openssl enc + HMAC",
                         [=](const fs::path& in, const fs::path& out) {
                             // The MAC is written beside the ciphertext as tool.enc.mac, and the
                             // "tool." prefix is what lets time_tool find and remove it.
                             return std::vector<std::vector<std::string>>{
                                 {openssl, "enc", "-aes-128-cbc", "-K", key, "-iv", iv, "-in", in.string(),
                                  "-out", out.string()},
                                 {openssl, "dgst", "-sha256", "-mac", "HMAC", "-macopt", mac_key, "-out",
                                  out.string() + ".mac", out.string()}};
                         },
                         [=](const fs::path& in, const fs::path& out) {
                             // Here `out` lies in the tool's output folder, so the .mac2 file goes
                             // away together with that folder.
                             return std::vector<std::vector<std::string>>{
                                 {openssl, "dgst", "-sha256", "-mac", "HMAC", "-macopt", mac_key, "-out",
                                  out.string() + ".mac2", in.string()},
                                 {openssl, "enc", "-d", "-aes-128-cbc", "-K", key, "-iv", iv, "-in",
                                  in.string(), "-out", out.string()}};
                         }});
    } else {
        notes.push_back("openssl: not installed");
    }
}

// Runs the commands one after the other and adds up their wall times, leaving out the gaps between
// them: 1.2 s of cipher and 0.8 s of HMAC count as 2.0 s.
double run_commands(const std::vector<std::vector<std::string>>& commands) {
    double seconds = 0;
    for (const auto& command : commands) seconds += run_process(command).wall_s;
    return seconds;
}

// One sample per repetition in each direction. The medians are taken separately, so the two
// reported times may come from different repetitions.
struct Pairs {
    std::vector<double> enc, dec;
};

// A tool's round trip over the plaintext `file`: its encrypted copy and the copy decrypted from it, both
// beside the file, must give the plaintext back; both are removed afterwards.
void time_tool(const Tool& tool, const TreeFile& file, const fs::path& dir, Pairs& times) {
    // All that a tool leaves in `dir` must start with "tool.", the prefix the cleanup below goes
    // by; the plaintext shares the folder and must not start with it.
    const fs::path encrypted = dir / "tool.enc", out_dir = dir / "tool.out";
    fs::create_directory(out_dir);
    // 7-Zip takes a folder and names the file itself, the others take the full path. Either way
    // the result lands at out_dir / the plaintext's name, so a single digest check serves them
    // all.
    const fs::path decrypted = tool.name == "7-Zip" ? out_dir : out_dir / file.path.filename();
    times.enc.push_back(run_commands(tool.encrypt(file.path, encrypted)));
    // The flush lies between the two timings and in neither, so decryption does not compete with
    // the write-back of the encrypted copy.
    sync_fs(dir);
    times.dec.push_back(run_commands(tool.decrypt(encrypted, decrypted)));
    sync_fs(dir);
    std::string buffer;
    // The times are already stored at this point, but the exception leaves file_case before it
    // adds any row, so times from a wrong result never reach the table.
    if (digest_of(out_dir / file.path.filename(), buffer) != file.digest)
        throw Failure(tool.name + " did not give the plaintext back");
    fs::remove_all(out_dir);
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.path().filename().string().starts_with("tool.")) fs::remove(entry.path());
    sync_fs(dir);
}

// One round trip of the run over the tree made for `files`, checked both ways, each direction followed by a
// flush of the file system so that neither inherits the other's write-back; its in-process times go into
// `seconds` and its peak into the benchmark's.
struct RoundTrip {
    // Whole runs are returned because callers need more than the in-process seconds: file_case
    // takes the wall times and deep_case the peaks.
    Run enc, dec;
};

// Needs `root` to hold the plaintext tree described by `files`, and leaves it as plaintext again,
// which deep_case relies on for its extra pass. `seconds` gets one sample per direction, and only
// after both checks, so a failed trip adds none.
RoundTrip round_trip(const std::vector<TreeFile>& files, const TreeShape& shape, const fs::path& root,
                     const std::string& key_text, Pairs& seconds, const std::string& where,
                     const std::vector<int>& cpus = {}) {
    const Run enc = run_vorelin("encrypt", root, shape, key_text, 0, 0, cpus);
    sync_fs(root);
    // The check sits outside both runs, so the reading it does is not part of any time.
    check_encrypted(files, shape, root, "vorelin encrypt");
    const Run dec = run_vorelin("decrypt", root, shape, key_text, 0, 0, cpus);
    sync_fs(root);
    check_restored(files, root, "vorelin decrypt");
    seconds.enc.push_back(enc.seconds);
    seconds.dec.push_back(dec.seconds);
    note_peak(std::max(enc.peak_mib, dec.peak_mib), where);
    return {enc, dec};
}

// Returns false and leaves a note when the case would not fit, so the caller skips it without
// failing. For a 256 MiB file the need is 3 × 256 + 64 = 832 MiB, for 1 GiB it is 3136 MiB.
bool room_for(const fs::path& dir, std::size_t bytes, bool tmpfs, const std::string& where) {
    // The plaintext, a tool's encrypted copy and its decrypted copy side by side, or the file and its token.
    const double need = 3.0 * static_cast<double>(bytes) + 64.0 * MiB;
    // `available` is what an unprivileged process may still use, which can be less than the free
    // space.
    const double free_bytes = static_cast<double>(fs::space(dir).available);
    // The figure is in KiB, hence the 1024. It matters for tmpfs alone: files there occupy memory,
    // and the file system's size limit can promise more than the machine has left.
    const double memory = static_cast<double>(proc_kib("/proc/meminfo", "MemAvailable:")) * 1024;
    if (free_bytes < need || (tmpfs && memory < need)) {
        notes.push_back(where + ": skipped, needs " + gib(need) + (tmpfs ? " of memory" : " free"));
        return false;
    }
    return true;
}

// One file of `size` on one file system: the run against every tool, on tmpfs against one core's cipher,
// on disk against dd.
void file_case(const Options& o, const std::string& fs_label, const fs::path& work, std::size_t size,
               const std::string& key_text) {
    // The label given by the caller decides which references are measured, not a look at the
    // mount.
    const bool tmpfs = fs_label == "tmpfs";
    const TreeShape shape{"1x" + size_text(size), 1, size, 1};
    const std::string where = fs_label + " " + shape.name;
    if (!room_for(work, size, tmpfs, where)) return;
    const fs::path root = work / "file";
    // Only the large file is held against the cipher, the memory writes and dd. For the other size
    // those vectors stay empty and their rows are left out below.
    const bool big = size == o.big;
    // The run is kept in two clocks: `vorelin` holds in-process seconds, to set against the cipher
    // measured inside this process, and `vorelin_wall` whole-process time, to set against dd and
    // the tools, which are whole processes too.
    Pairs vorelin, vorelin_wall, cipher, dd_times, write_times;
    std::vector<Pairs> tool_times(tools.size());
    const std::string dd = find_tool("dd");
    for (int rep = 0; rep < o.reps; ++rep) {
        const auto files = make_tree(shape, root);
        // Who goes first rotates, so that no side always meets the machine in the same state.
        std::vector<int> order;
        // -1 stands for vorelin itself, the other numbers are positions in `tools`.
        for (int t = -1; t < static_cast<int>(tools.size()); ++t) order.push_back(t);
        // With four tools the first repetition runs -1 0 1 2 3, the second 0 1 2 3 -1, the third 1
        // 2 3 -1 0. The remainder keeps the shift within the list when there are more repetitions
        // than sides.
        std::rotate(order.begin(), order.begin() + rep % static_cast<int>(order.size()), order.end());
        std::printf("  %s rep %d:", where.c_str(), rep + 1);
        for (int who : order) {
            if (who >= 0) {
                time_tool(tools[static_cast<std::size_t>(who)], files.front(),
                          files.front().path.parent_path(), tool_times[static_cast<std::size_t>(who)]);
                std::printf(" %s %.2f/%.2f", tools[static_cast<std::size_t>(who)].name.c_str(),
                            tool_times[static_cast<std::size_t>(who)].enc.back(),
                            tool_times[static_cast<std::size_t>(who)].dec.back());
                continue;
            }
            if (tmpfs && big) {
                // The limits are measured again in each repetition, right before the run, so that
                // both medians cover the same stretch of machine time.
                const Pair c = cipher_limits(size);
                cipher.enc.push_back(c.enc);
                cipher.dec.push_back(c.dec);
                // Only writing the result into tmpfs: the kernel's copy into fresh pages, which one thread
                // of the run (the content writer) pays for beside the cipher's.
                write_times.enc.push_back(write_floor(work, 1, token_size(size)));
                write_times.dec.push_back(write_floor(work, 1, size));
            }
            if (!tmpfs && big && !dd.empty()) {
                const fs::path out = work / "dd.out";
                // The amounts that encryption and decryption write. A Fernet token is longer than
                // its plaintext, so comparing with `size` is enough below to tell which direction
                // a time belongs to.
                for (const std::size_t bytes : {token_size(size), size}) {
                    const double s =
                        run_process({dd, "if=/dev/zero", "of=" + out.string(), "bs=8M", "iflag=count_bytes",
                                     "count=" + std::to_string(bytes), "conv=fsync", "status=none"})
                            .wall_s;
                    (bytes == size ? dd_times.dec : dd_times.enc).push_back(s);
                    // Frees the space and flushes before the next measurement, so it starts from
                    // an idle disk.
                    fs::remove(out);
                    sync_fs(work);
                }
            }
            const auto [enc, dec] = round_trip(files, shape, root, key_text, vorelin, where);
            vorelin_wall.enc.push_back(enc.wall_s);
            vorelin_wall.dec.push_back(dec.wall_s);
            std::printf(" vorelin %.2f/%.2f", enc.wall_s, dec.wall_s);
        }
        std::printf("\n");
        std::fflush(stdout);
    }
    // Gives the space back before the next size, whose room_for check reads what is free.
    fs::remove_all(root);

    // The medians always have a sample here, since parse_options refuses fewer than one repetition
    // and a failed one throws.
    const double enc = median(vorelin.enc), dec = median(vorelin.dec);
    const double enc_wall = median(vorelin_wall.enc), dec_wall = median(vorelin_wall.dec);
    if (!cipher.enc.empty()) {
        // The reference is divided by the run, so higher is better: 2.0 s of cipher against 2.2 s
        // of vorelin gives 0.91 and meets 0.85, while 2.5 s gives 0.80 and misses.
        add_row({where, "encrypt: one-core AES-128-CBC time / vorelin", secs(enc), secs(median(cipher.enc)),
                 median(cipher.enc) / enc, 0.85});
        add_row({where, "decrypt: one-core HMAC-SHA256 time / vorelin", secs(dec), secs(median(cipher.dec)),
                 median(cipher.dec) / dec, 0.8});
    }
    if (!write_times.enc.empty()) {
        // For information only: the last false turns the target off. It shows how much of the run
        // the bare memory writes could account for.
        add_row({where, "encrypt: writing the token's bytes from memory / vorelin", secs(enc),
                 secs(median(write_times.enc)), median(write_times.enc) / enc, 0, false, false, false});
        add_row({where, "decrypt: writing the plaintext's bytes from memory / vorelin", secs(dec),
                 secs(median(write_times.dec)), median(write_times.dec) / dec, 0, false, false, false});
    }
    if (!dd_times.enc.empty()) {
        // Turned the other way round, the run over dd, so lower is better: 2.4 s against 2.0 s
        // gives 1.20, within 1.3. The decryption row below has no target.
        add_row({where, "encrypt: vorelin / dd conv=fsync of the token's size", secs(enc_wall),
                 secs(median(dd_times.enc)), enc_wall / median(dd_times.enc), 1.3, true});
        add_row({where, "decrypt: vorelin / dd conv=fsync of the plaintext's size", secs(dec_wall),
                 secs(median(dd_times.dec)), dec_wall / median(dd_times.dec), 0, true, false, false});
    }
    for (std::size_t t = 0; t < tools.size(); ++t) {
        // A tool taking 3.0 s against 2.0 s for vorelin gives 1.50. The bound of 1 is strict, so a
        // draw does not meet it.
        const double tool_enc = median(tool_times[t].enc), tool_dec = median(tool_times[t].dec);
        // Against age both directions count; against the others, decryption (see README.md).
        add_row({where, "encrypt: " + tools[t].name + " time / vorelin", secs(enc_wall), secs(tool_enc),
                 tool_enc / enc_wall, 1, false, true, tools[t].name == "age"});
        add_row({where, "decrypt: " + tools[t].name + " time / vorelin", secs(dec_wall), secs(tool_dec),
                 tool_dec / dec_wall, 1, false, true});
    }
}

// 10,000 small files on tmpfs, the run on one CPU and on eight.
void cores_case(const Options& o, const fs::path& shm, const std::string& key_text) {
    const TreeShape shape{"10000x4K", 10'000, 4096, 50};
    const std::vector<int> cpus = allowed_cpus();
    // With fewer than eight CPUs the ratio would measure something else, so the case is skipped
    // with a note.
    if (cpus.size() < 8) {
        notes.push_back("cores: skipped, this process may use " + std::to_string(cpus.size()) +
                        " CPUs, not 8");
        return;
    }
    // Both sets come from the end of the list, so the single CPU is also one of the eight. For a
    // list of 0 to 15 they are {15} and {8 … 15}.
    const std::vector<int> one = {cpus.back()}, eight(cpus.end() - 8, cpus.end());
    const fs::path root = shm / shape.name;
    Pairs on_one, on_eight;
    for (int rep = 0; rep < o.reps; ++rep) {
        std::printf("  tmpfs %s rep %d:", shape.name.c_str(), rep + 1);
        for (int turn = 0; turn < 2; ++turn) {
            // The side that goes first alternates: one CPU in repetitions 0, 2 and so on, eight
            // CPUs in the others.
            const bool single = (turn + rep) % 2 == 0;
            const auto files = make_tree(shape, root);
            const auto [enc, dec] = round_trip(files, shape, root, key_text, single ? on_one : on_eight,
                                               "tmpfs " + shape.name, single ? one : eight);
            std::printf(" %s CPU%s %.3f/%.3f", single ? "1" : "8", single ? "" : "s", enc.seconds,
                        dec.seconds);
        }
        std::printf("\n");
        std::fflush(stdout);
    }
    fs::remove_all(root);
    for (const bool encrypting : {true, false}) {
        const double a = median(encrypting ? on_one.enc : on_one.dec);
        const double b = median(encrypting ? on_eight.enc : on_eight.dec);
        // The eight-CPU time is the measured column and the one-CPU time the reference: 1.8 s
        // against 0.5 s gives 3.60, which meets 3.
        add_row({"tmpfs " + shape.name,
                 std::string(encrypting ? "encrypt" : "decrypt") + ": time on 1 CPU / on 8", secs(b), secs(a),
                 a / b, 3});
    }
}

// 10,000 small files on disk against the disk's serial cost of replacing one file, times the files.
void small_disk_case(const Options& o, const fs::path& disk, const std::string& key_text) {
    const TreeShape shape{"10000x4K", 10'000, 4096, 50};
    const fs::path root = disk / shape.name;
    Pairs vorelin;
    std::vector<double> floor_ms;
    for (int rep = 0; rep < o.reps; ++rep) {
        const auto files = make_tree(shape, root);
        // The floor is taken in every repetition next to the runs it is compared with, because a
        // disk's speed can drift over the benchmark.
        floor_ms.push_back(per_file_floor_ms(disk, shape.file_size));
        const auto [enc, dec] = round_trip(files, shape, root, key_text, vorelin, "disk " + shape.name);
        std::printf("  disk %s rep %d: floor %.3f ms, vorelin %.3f/%.3f\n", shape.name.c_str(), rep + 1,
                    floor_ms.back(), enc.seconds, dec.seconds);
        std::fflush(stdout);
    }
    fs::remove_all(root);
    // Milliseconds per file times files, in seconds: 0.5 ms × 10,000 / 1000 = 5 s. The bound of
    // 0.8 then allows 4 s, so replacing the files strictly one by one at the floor's pace would
    // not meet it.
    const double floor = median(floor_ms) * static_cast<double>(shape.files) / 1e3;
    char text[64];
    std::snprintf(text, sizeof text, "%.3f s (%.3f ms × %zu)", floor, median(floor_ms), shape.files);
    add_row({"disk " + shape.name, "encrypt: vorelin / (serial per-file floor × files)",
             secs(median(vorelin.enc)), text, median(vorelin.enc) / floor, 0.8, true});
    add_row({"disk " + shape.name, "decrypt: vorelin / (serial per-file floor × files)",
             secs(median(vorelin.dec)), text, median(vorelin.dec) / floor, 0.8, true});
}

// The same 10,000 files 1,000 folders deep and in one folder, on tmpfs.
void deep_case(const Options& o, const fs::path& shm, const std::string& key_text) {
    // Same number and size of files in both shapes, so only the layout differs; the last `true`
    // asks for nested folders.
    const TreeShape deep{"deep", 10'000, 4096, 1000, true}, flat{"flat", 10'000, 4096, 1};
    Pairs deep_s, flat_s;
    // Peaks are kept as the maximum over the repetitions, not as a median, because a memory bound
    // has to hold in each run.
    double deep_peak = 0, passed_peak = 0;
    for (int rep = 0; rep < o.reps; ++rep) {
        std::printf("  tmpfs 10000x4K rep %d:", rep + 1);
        for (int turn = 0; turn < 2; ++turn) {
            // Alternates which shape goes first, as cores_case does with its CPU sets.
            const bool nested = (turn + rep) % 2 == 0;
            const TreeShape& shape = nested ? deep : flat;
            const fs::path root = shm / shape.name;
            const auto files = make_tree(shape, root);
            const auto [enc, dec] = round_trip(files, shape, root, key_text, nested ? deep_s : flat_s,
                                               "tmpfs 10000x4K " + shape.name);
            const double peak = std::max(enc.peak_mib, dec.peak_mib);
            if (nested) {
                // Every file passed over keeps its path for the closing box: decrypting the plain tree.
                const Run passed = pass_over("decrypt", root, shape, key_text);
                // This pass has to come after round_trip, which leaves the tree decrypted, and
                // before the tree is removed.
                note_peak(passed.peak_mib, "tmpfs 10000x4K deep, passed over");
                passed_peak = std::max(passed_peak, passed.peak_mib);
            }
            // Each turn removes its own tree, so the two shapes never occupy tmpfs memory at the
            // same time.
            fs::remove_all(root);
            // Only the deep tree has a row of its own. The flat tree's peak still counts towards
            // the overall maximum, through round_trip.
            if (nested) deep_peak = std::max(deep_peak, peak);
            std::printf(" %s %.3f/%.3f (%.1f MiB)", shape.name.c_str(), enc.seconds, dec.seconds, peak);
        }
        std::printf("\n");
        std::fflush(stdout);
    }
    const std::string where = "tmpfs 10000x4K, 1,000 levels";
    // For the two memory rows the ratio field holds the peak in MiB itself, held against 40 MiB,
    // and there is no reference.
    add_row({where, "peak RSS", mib(deep_peak), "-", deep_peak, 40, true});
    add_row({where, "peak RSS, every file passed over", mib(passed_peak), "-", passed_peak, 40, true});
    for (const bool encrypting : {true, false}) {
        const double a = median(encrypting ? deep_s.enc : deep_s.dec);
        const double b = median(encrypting ? flat_s.enc : flat_s.dec);
        // Both trees hold 10,000 files, so the ratio of total times is also the ratio per file:
        // 0.60 s against 0.55 s gives 1.09, within 1.2.
        add_row({where, std::string(encrypting ? "encrypt" : "decrypt") + ": time per file, deep / flat",
                 secs(a), secs(b), a / b, 1.2, true});
    }
}

// The window's own benchmark (gui mode) in a process of its own: its longest pause against the idle loop.
void gui_case(const Options& o) {
    // The modes register themselves, so a build without the window simply lacks this entry and the
    // case ends with a note.
    if (!modes().contains("gui")) {
        notes.push_back("gui: this build has no window (VORELIN_GUI=OFF)");
        return;
    }
    std::vector<double> enc, dec;
    for (int rep = 0; rep < o.reps; ++rep) {
        // In the system's temporary folder: the window refuses /dev/shm, which lies in a system folder.
        const Process process = run_process({"/proc/self/exe", "gui", std::to_string(o.gui_files)});
        std::istringstream in(process.out);
        for (std::string line; std::getline(in, line);) {
            std::istringstream fields(line);
            std::string loop;
            double wall = 0, longest = 0, p99 = 0, ticks = 0, ratio = 0;
            fields >> loop >> wall >> longest >> p99 >> ticks >> ratio;
            // A line with fewer than six fields, or with text where a number belongs, sets the
            // stream's fail state and is passed over. Reaching the end of the line right after the
            // last number does not.
            if (!fields) continue;
            // Only the ratio is kept. Lines for other loops parse as well but are ignored.
            if (loop == "encrypt") enc.push_back(ratio);
            if (loop == "decrypt") dec.push_back(ratio);
        }
        std::printf("  gui rep %d: encrypt %.2f, decrypt %.2f × idle\n", rep + 1,
                    enc.empty() ? 0 : enc.back(), dec.empty() ? 0 : dec.back());
        std::fflush(stdout);
    }
    // Catches output in which no line could be read, before a median is taken of an empty list.
    if (enc.empty() || dec.empty()) throw Failure("the gui benchmark printed no runs");
    const std::string where = "window, " + std::to_string(o.gui_files) + " files";
    // The ratio arrives ready-made from the window's process, so no times are shown and the median
    // is taken over ratios.
    add_row({where, "encrypt: longest pause / idle loop's", "-", "-", median(enc), 3, true});
    add_row({where, "decrypt: longest pause / idle loop's", "-", "-", median(dec), 3, true});
}

// Prints the collected rows as a Markdown table, then the overall peak, then the notes. A missed
// target is only shown here; it does not change the exit status.
void print_table() {
    std::printf(
        "\n| case | figure | vorelin | reference | ratio | target | |\n|---|---|---|---|---|---|---|\n");
    for (const Row& row : rows) {
        char ratio[32] = "-", target[32] = "-";
        // A ratio of 0 keeps the "-" already in the buffer.
        if (row.ratio > 0) std::snprintf(ratio, sizeof ratio, "%.2f", row.ratio);
        std::string verdict = "-";
        if (row.has_target && row.target > 0) {
            std::snprintf(target, sizeof target, "%s %.2f",
                          row.at_most  ? "<="
                          : row.strict ? ">"
                                       : ">=",
                          row.target);
            // The unrounded ratio is compared, not the printed one: 0.848 against ">= 0.85" prints
            // as 0.85 and is still MISSED.
            const bool met = row.at_most  ? row.ratio <= row.target
                             : row.strict ? row.ratio > row.target
                                          : row.ratio >= row.target;
            verdict = met ? "met" : "MISSED";
        }
        std::printf("| %s | %s | %s | %s | %s | %s | %s |\n", row.where.c_str(), row.figure.c_str(),
                    row.measured.c_str(), row.reference.c_str(), ratio, target, verdict.c_str());
    }
    // The same 40 MiB as in the deep case, applied here to the largest peak of all trees run.
    if (peak_of_all > 0)
        std::printf("| every tree above | largest peak RSS (%s) | %s | - | - | <= 40 MiB | %s |\n",
                    peak_where.c_str(), mib(peak_of_all).c_str(), peak_of_all <= 40 ? "met" : "MISSED");
    for (const auto& note : notes) std::printf("\n%s", note.c_str());
    std::printf("\n");
}

constexpr const char* usage_text =
    "usage: vorelin_bench targets [--big SIZE | --full] [--reps N] [--dir PATH] [--shm PATH]\n"
    "                             [--cases files,cores,small-disk,deep,gui] [--gui-files N]\n"
    "  --big        the large file's size (default 1G); --full: 2G, the size the targets name\n"
    "  --reps       runs of everything (default 3); medians reported\n"
    "  --dir        disk: a folder under PATH (default $TMPDIR, else /var/tmp); --shm: tmpfs (/dev/shm)\n"
    "  --cases      files: 256M and the large file on tmpfs and disk against the cipher, dd and other "
    "tools;\n"
    "               cores: 10000x4K on 1 CPU and on 8; small-disk: 10000x4K on disk against its per-file\n"
    "               floor; deep: 10,000 files 1,000 folders deep and flat; gui: the window's pauses\n"
    "  --gui-files  files of the window's run (default 100000)\n";

// Reads the leading number and takes the rest as the unit: "256M" gives n = 256 and "M", so 256
// MiB. Units are upper case, and a bare number means bytes. Text with no number makes stoul throw,
// which targets_main reports together with the usage.
std::size_t parse_size(const std::string& text) {
    std::size_t end = 0;
    const std::size_t n = std::stoul(text, &end);
    const std::string unit = text.substr(end);
    if (unit == "G") return n * 1024 * MiB;
    if (unit == "M") return n * MiB;
    if (unit == "K") return n * 1024;
    if (unit.empty()) return n;
    throw std::invalid_argument("unknown size " + text);
}

Options parse_options(const std::vector<std::string>& args) {
    Options o;
    const char* tmpdir = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset.
    o.disk = tmpdir && *tmpdir ? tmpdir : "/var/tmp";
    o.shm = "/dev/shm";
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Hands out the argument after the option and moves `i` onto it, so the loop's own step
        // goes past the value. `arg` refers to the list's element, not to `i`, and still names the
        // option in the error.
        const auto value = [&]() -> const std::string& {
            if (i + 1 >= args.size()) throw std::invalid_argument(arg + " needs a value");
            return args[++i];
        };
        if (arg == "--big")
            o.big = parse_size(value());
        else if (arg == "--full")
            o.big = 2048 * MiB;
        else if (arg == "--reps")
            o.reps = std::stoi(value());
        else if (arg == "--dir")
            o.disk = value();
        else if (arg == "--shm")
            o.shm = value();
        else if (arg == "--cases")
            o.cases = split_list(value());
        else if (arg == "--gui-files")
            o.gui_files = std::stoul(value());
        else
            throw std::invalid_argument("unknown option " + arg);
    }
    // Each case takes medians over the repetitions and needs at least one sample.
    if (o.reps < 1) throw std::invalid_argument("repetitions must be at least 1");
    return o;
}

// Returns 2 for bad arguments, 1 when a case or the setup fails and 0 otherwise, also when targets
// are missed.
int targets_main(const std::vector<std::string>& args) {
    Options o;
    try {
        o = parse_options(args);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n%s", e.what(), usage_text);
        return 2;
    }
    try {
        // Both folders are made before any case and live until the table is printed; the tools'
        // keys lie in the disk one even while files on tmpfs are timed.
        const WorkDir disk(o.disk), shm(o.shm);
        std::printf("## Targets\n\n%s\ndisk: %s\ntmpfs: %s%s\nmedians of %d runs; the large file: %s\n\n",
                    machine_line().c_str(), mount_of(o.disk).c_str(), mount_of(o.shm).c_str(),
                    on_tmpfs(o.shm) ? "" : "  WARNING: not tmpfs", o.reps, size_text(o.big).c_str());
        // One key serves all cases of the run.
        const std::string key_text = Fernet::generate_key();
        // A case that fails is reported and the others still run: the table shows what was measured.
        int status = 0;
        // Runs `body` only if its name was asked for. The order is that of the calls below, not of
        // the list, so "gui,files" still runs files first, and a listed name that matches no call
        // has no effect.
        const auto run_case = [&](const char* name, const std::function<void()>& body) {
            if (std::find(o.cases.begin(), o.cases.end(), name) == o.cases.end()) return;
            try {
                body();
            } catch (const std::exception& e) {
                // Pushes out the unfinished progress line first, so the error on the other stream
                // comes after it.
                std::fflush(stdout);
                std::fprintf(stderr, "\n%s FAILED: %s\n", name, e.what());
                // Repeated as a note so the failure also stands beneath the table, where a missing
                // row would otherwise go unexplained.
                notes.push_back(std::string(name) + ": FAILED: " + e.what());
                status = 1;
            }
        };
        // Both file systems and both sizes form one case: an exception in one of the four skips
        // those after it, while rows of the finished ones stay.
        run_case("files", [&] {
            // Called once here, outside the loops, because each call appends to `tools` and a
            // second would list every tool twice.
            find_tools(disk.path);
            for (const auto& [label, dir] : {std::pair{"tmpfs", shm.path}, std::pair{"disk", disk.path}})
                for (const std::size_t size : {256 * MiB, o.big}) file_case(o, label, dir, size, key_text);
        });
        run_case("cores", [&] { cores_case(o, shm.path, key_text); });
        run_case("small-disk", [&] { small_disk_case(o, disk.path, key_text); });
        run_case("deep", [&] { deep_case(o, shm.path, key_text); });
        run_case("gui", [&] { gui_case(o); });
        // gpg starts an agent for its home folder that outlives the commands, so it is told to
        // stop once the cases are done. The folder exists only if the files case ran and found
        // gpg.
        if (const std::string gpgconf = find_tool("gpgconf");
            !gpgconf.empty() && fs::exists(disk.path / "gnupg"))
            run_process({gpgconf, "--homedir", (disk.path / "gnupg").string(), "--kill", "gpg-agent"});
        print_table();
        return status;
    } catch (const std::exception& e) {
        std::fflush(stdout);
        std::fprintf(stderr, "\nTARGETS BENCHMARK FAILED: %s\n", e.what());
        return 1;
    }
}

// Registers the mode during static initialisation, before main runs.
const BenchMode targets_mode("targets", "the speed and memory targets, each as a ratio of medians; --help",
                             [](const std::vector<std::string>& args) {
                                 // Help is recognised only as the first argument and returns 0;
                                 // further back it is an unknown option, which prints the usage as
                                 // an error and returns 2.
                                 if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
                                     std::printf("%s", usage_text);
                                     return 0;
                                 }
                                 return targets_main(args);
                             });

}  // namespace
}  // namespace vorelin::bench
