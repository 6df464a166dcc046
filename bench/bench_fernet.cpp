// Mode "fernet": encrypt and decrypt throughput and peak memory, next to Python's Fernet and to OpenSSL's own
// single-core AES-128-CBC encryption and HMAC-SHA256 on the same buffers, measured in the same run.
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench.h"
#include "keys/fernet.h"
#include "keys/token_stream.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t KiB = 1024;
constexpr std::size_t MiB = 1024 * KiB;

// One line of the report. Fields that were not measured stay at zero, and the report relies on
// that: a zero Python rate prints as a ratio of 0.0 and drops the Python targets.
struct Row {
    std::size_t size = 0;
    double enc = 0, dec = 0, aes = 0, hmac = 0;  // MB/s of plaintext
    double py_enc = 0, py_dec = 0;
    // For encrypt the input is the plaintext, for decrypt it is the token, so the two ratios have
    // different denominators.
    double enc_peak = 0, dec_peak = 0;        // peak resident memory, input included, over the input's size
    double enc_added = 0, dec_added = 0;      // what the call adds to a process that holds its input
    double py_enc_peak = 0, py_dec_peak = 0;  // the same for Python
    // Set for sizes of 1 MiB and up; while it is false the table prints dashes instead of the
    // memory figures.
    bool memory = false;
};

// Rates are decimal while sizes are binary: 1 MiB handled in 1 ms gives 1048576 / 0.001 / 1e6 =
// 1048.6 MB/s.
double mb_per_s(std::size_t bytes, double seconds) {
    return static_cast<double>(bytes) / seconds / 1e6;
}

// Best time of one call of each operation. The operations take turns, round after round, so that a change
// in the load of the shared machine hits all of them alike; the fastest sample is the least disturbed one.
// Short calls are timed in batches of at least 20 ms.
std::vector<double> best_seconds(const std::vector<std::function<void()>>& operations, int rounds) {
    // Infinity lets the first real sample win every comparison. It would survive into the result
    // if rounds were 0, so callers pass at least 1.
    std::vector<double> best(operations.size(), std::numeric_limits<double>::infinity());
    std::vector<long> batch(operations.size(), 1);
    // Finds each operation's batch by doubling from one call until a batch lasts 20 ms. A call of
    // 3 ms gives 3, 6, 12 and then 24 ms, so it settles on 8 calls. These trial runs are not kept
    // as samples, but they do warm up caches and the allocator before the rounds begin.
    for (std::size_t i = 0; i < operations.size(); ++i) {
        for (;;) {
            const auto start = Clock::now();
            for (long k = 0; k < batch[i]; ++k) operations[i]();
            if (std::chrono::duration<double>(Clock::now() - start).count() >= 0.02) break;
            batch[i] *= 2;
        }
    }
    for (int round = 0; round < rounds; ++round) {
        for (std::size_t i = 0; i < operations.size(); ++i) {
            const auto start = Clock::now();
            for (long k = 0; k < batch[i]; ++k) operations[i]();
            const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
            // Dividing by the batch brings the sample back to one call, so operations with
            // different batch sizes can be compared.
            best[i] = std::min(best[i], elapsed / static_cast<double>(batch[i]));
        }
    }
    return best;
}

// OpenSSL reports success as 1 and failure as 0 or a negative number, so anything but 1 throws.
// The null checks below use it too, as a true comparison converts to 1.
void check(int ok, const char* what) {
    if (ok != 1) throw std::runtime_error(what);
}

// OpenSSL's single-core AES-128-CBC encryption into a buffer that is already mapped.
void aes_cbc_encrypt(const std::string& in, std::string& out) {
    // The smart pointer frees the context when one of the checks below throws.
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        EVP_CIPHER_CTX_free);
    // Fixed values are enough here: the ciphertext is thrown away and only the time counts.
    const unsigned char key[16] = {1}, iv[16] = {2};
    check(ctx != nullptr, "cipher context");
    check(EVP_EncryptInit_ex2(ctx.get(), EVP_aes_128_cbc(), key, iv, nullptr), "cipher init");
    // With padding off, whole blocks in give the same number of bytes out and nothing is held back
    // for a final call. That is why the loop can write at the offset it reads from and needs no
    // EVP_EncryptFinal.
    check(EVP_CIPHER_CTX_set_padding(ctx.get(), 0), "padding");
    // Rounds down to whole 16-byte blocks, so 1000 bytes become 992. The output must have room for
    // at least that much.
    const std::size_t n = in.size() / 16 * 16;
    for (std::size_t pos = 0; pos < n;) {
        // The update call takes its length as an int, so a large buffer goes in slices of at most
        // 2^30 bytes. That is a multiple of 16, so each slice ends on a block boundary, and the
        // context carries the CBC chain over to the next one.
        const std::size_t slice = std::min<std::size_t>(n - pos, std::size_t{1} << 30);
        int written = 0;
        check(EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data() + pos), &written,
                                reinterpret_cast<const unsigned char*>(in.data() + pos),
                                static_cast<int>(slice)),
              "cipher update");
        pos += slice;
    }
}

// Hands out consecutive views of the data without copying; the last one may be shorter. Empty data
// gives no call at all. The chunk is the loop's step, so it has to be above zero.
template <class Update>
void in_chunks(std::string_view data, std::size_t chunk, Update&& update) {
    for (std::size_t i = 0; i < data.size(); i += chunk) update(data.substr(i, chunk));
}

// OpenSSL's single-core HMAC-SHA256, fed `chunk` bytes at a time.
void hmac_chunks(std::string_view in, std::size_t chunk) {
    std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr),
                                                          EVP_MAC_free);
    check(mac != nullptr, "HMAC fetch");
    // Declared after the fetched algorithm and therefore destroyed before it.
    std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx(EVP_MAC_CTX_new(mac.get()),
                                                                  EVP_MAC_CTX_free);
    check(ctx != nullptr, "HMAC context");
    // A writable array, because the parameter constructor takes a non-const pointer. The length of
    // 0 passed with it makes OpenSSL measure the string itself.
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    // 16 bytes, the length of the signing half of a Fernet key.
    const unsigned char key[16] = {3};
    check(EVP_MAC_init(ctx.get(), key, sizeof key, params), "HMAC init");
    in_chunks(in, chunk, [&](std::string_view piece) {
        check(EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(piece.data()), piece.size()),
              "HMAC update");
    });
    // 32 bytes is the full SHA-256 output; the digest is dropped, since only the work of computing
    // it is wanted.
    unsigned char out[32];
    std::size_t written = 0;
    check(EVP_MAC_final(ctx.get(), out, &written, sizeof out), "HMAC final");
}

// Reads one memory field of this process. The kernel writes lines such as "VmRSS:    1234 kB"; the
// number parser skips the leading blanks and stops before the unit, so that line gives 1234 * 1024
// = 1263616 bytes. The colon in the prefix keeps a field from matching a longer name that starts
// the same way.
std::size_t status_bytes(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(status, line)) {
        if (line.starts_with(prefix)) return std::stoull(line.substr(prefix.size())) * KiB;
    }
    throw std::runtime_error(std::string(field) + " missing from /proc/self/status");
}

// Peak resident bytes that operation() adds to a process which already holds its input, measured in a forked
// child so that the parent's own history does not count.
template <class Operation>
double peak_extra(Operation&& operation) {
    // The child sends its figure back through this pipe as decimal text.
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        // The child only writes, so it drops its copy of the read end.
        close(fds[0]);
        long long extra = -1;
        {
            // Writing 5 resets the kernel's peak counter, VmHWM, to the current resident size;
            // otherwise the peak would include whatever the process reached before. The temporary
            // stream is closed at the end of the statement, so the reset has taken effect before
            // the next line reads the baseline.
            std::ofstream("/proc/self/clear_refs") << "5";
            const std::size_t before = status_bytes("VmRSS");
            // Holding the result in a variable keeps the operation's output from being freed
            // early; the peak read next covers it together with the working memory.
            const std::string result = operation();
            // Signed arithmetic, so that a peak slightly below the baseline gives a small negative
            // number rather than a huge unsigned one.
            extra = static_cast<long long>(status_bytes("VmHWM")) - static_cast<long long>(before);
        }
        const std::string text = std::to_string(extra);
        (void)!write(fds[1], text.data(), text.size());
        // Leaves without running exit handlers or flushing stdio. The child inherited the parent's
        // unflushed report text, and a normal exit would print it a second time.
        _exit(0);
    }
    // Without this the parent would hold a write end itself, and the read below would never see
    // end of file if the child died before writing.
    close(fds[1]);
    // The buffer starts zeroed and at most 63 bytes are read into it, so the text stays terminated
    // for the conversion at the end.
    char buffer[64] = {};
    const ssize_t got = read(fds[0], buffer, sizeof buffer - 1);
    close(fds[0]);
    int status = 0;
    // Reaps the child and fetches its status. A figure counts only if something was read and the
    // child exited normally with 0.
    waitpid(pid, &status, 0);
    if (got <= 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("memory child failed");
    return std::stod(buffer);
}

// The same size and seed give the same bytes, so repeated runs of the benchmark work on identical
// plaintext.
std::string random_bytes(std::size_t n, std::uint64_t seed) {
    std::string s(n, '\0');
    std::mt19937_64 rng(seed);
    for (std::size_t i = 0; i < n; i += 8) {
        const std::uint64_t v = rng();
        // Each draw fills 8 bytes and the last is cut to what remains: for n = 13 the second draw
        // copies 5.
        std::memcpy(s.data() + i, &v, std::min<std::size_t>(8, n - i));
    }
    return s;
}

// Runs the Python reference over all sizes at once: one line per size (see fernet_reference.py).
std::map<std::size_t, Row> python_reference(const std::vector<std::size_t>& sizes) {
    // The script directory is joined at compile time, so the macro has to expand to a string
    // literal.
    std::string command = "/usr/bin/python3 " VORELIN_BENCH_DIR "/fernet_reference.py";
    for (const auto size : sizes) {
        command += ' ';
        command += std::to_string(size);
    }
    // The pipe carries the script's standard output only; its error output still reaches the
    // terminal. Closing the pipe waits for the script to end, so Python is no longer running when
    // the measurements here begin.
    std::unique_ptr<FILE, decltype(&pclose)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe) throw std::runtime_error("cannot start the Python reference");
    std::map<std::size_t, Row> rows;
    char line[512];
    while (std::fgets(line, sizeof line, pipe.get())) {
        std::istringstream in(line);
        Row row;
        double enc_s = 0, dec_s = 0, enc_extra = 0, dec_extra = 0;
        // A line that does not start with five numbers is skipped. A size that never appears is
        // simply absent from the map, and the caller then leaves its Python figures at zero.
        if (!(in >> row.size >> enc_s >> dec_s >> enc_extra >> dec_extra)) continue;
        row.py_enc = mb_per_s(row.size, enc_s);
        row.py_dec = mb_per_s(row.size, dec_s);
        rows[row.size] = row;
        rows[row.size].py_enc_peak = enc_extra;  // bytes for now; turned into ratios by the caller
        rows[row.size].py_dec_peak = dec_extra;
    }
    return rows;
}

// Uses a larger unit only when the size divides evenly: 1572864 becomes "1536 KiB", 1000 stays
// "1000 B", and 2 GiB shows as "2048 MiB".
std::string size_name(std::size_t n) {
    if (n >= MiB && n % MiB == 0) return std::to_string(n / MiB) + " MiB";
    if (n >= KiB && n % KiB == 0) return std::to_string(n / KiB) + " KiB";
    return std::to_string(n) + " B";
}

std::string cpu_model() {
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    while (std::getline(cpuinfo, line)) {
        // The offset of 2 steps over the colon and the blank after it. Systems whose cpuinfo has
        // no such line report "unknown".
        if (line.starts_with("model name")) return line.substr(line.find(':') + 2);
    }
    return "unknown";
}

// A file that cannot be opened leaves the line empty, so a missing file and an empty one both come
// back as "unknown".
std::string first_line(const char* path) {
    std::ifstream f(path);
    std::string line;
    std::getline(f, line);
    return line.empty() ? "unknown" : line;
}

// Parses the options, runs the Python reference, measures each size in turn and prints the table
// and then the targets. Progress goes to stderr, so stdout holds only the report and can be
// redirected into a file.
int run(const std::vector<std::string>& args) {
    bool with_python = true;
    int rounds = 7;
    std::vector<std::size_t> sizes = {KiB, MiB, 64 * MiB, 256 * MiB};
    for (std::size_t i = 0; i < args.size(); ++i) {
        // An option that needs a value matches only when one follows; as the last argument it
        // falls through to the usage message.
        if (args[i] == "--no-python") {
            with_python = false;
        } else if (args[i] == "--rounds" && i + 1 < args.size()) {
            rounds = std::max(1, std::stoi(args[++i]));
        } else if (args[i] == "--sizes" && i + 1 < args.size()) {
            sizes.clear();
            std::istringstream list(args[++i]);
            std::string item;
            while (std::getline(list, item, ',')) {
                std::size_t unit = 1;
                if (item.ends_with('K')) unit = KiB;
                if (item.ends_with('M')) unit = MiB;
                // The number parser stops at the suffix, so "64M" is read as 64 and multiplied by
                // 1048576. An item without a suffix is a count of bytes.
                sizes.push_back(std::stoull(item) * unit);
            }
        } else {
            std::fprintf(stderr,
                         "usage: vorelin_bench fernet [--no-python] [--rounds 7] [--sizes 1K,1M,64M,256M]\n");
            return 2;
        }
    }

    std::map<std::size_t, Row> python;
    if (with_python) {
        std::fprintf(stderr, "running the Python reference...\n");
        python = python_reference(sizes);
    }

    const vorelin::Fernet fernet(vorelin::Fernet::generate_key());
    std::vector<Row> rows;
    for (const auto size : sizes) {
        std::fprintf(stderr, "measuring %s...\n", size_name(size).c_str());
        Row row;
        row.size = size;
        const std::string plain = random_bytes(size, size);
        const std::string token = fernet.encrypt(plain);
        // Checked once before any timing, so that no figure is reported for a key and size whose
        // round trip does not hold.
        if (fernet.decrypt(token) != plain) throw std::runtime_error("round trip failed");
        std::string cipher_out = plain;  // mapped already, so AES measures the cipher alone

        // The order of the four operations is what the indexes below refer to. HMAC gets the whole
        // plaintext as one piece, with a floor of 1 so that an empty plaintext still passes a
        // valid chunk.
        const std::vector<double> best =
            best_seconds({[&] { (void)fernet.encrypt(plain); }, [&] { (void)fernet.decrypt(token); },
                          [&] { aes_cbc_encrypt(plain, cipher_out); },
                          [&] { hmac_chunks(plain, std::max<std::size_t>(plain.size(), 1)); }},
                         rounds);
        row.enc = mb_per_s(size, best[0]);
        // Decrypt is rated by the plaintext it yields, not by the longer token it reads, which
        // keeps it comparable with the HMAC rate over the plaintext.
        row.dec = mb_per_s(size, best[1]);
        row.aes = mb_per_s(size, best[2]);
        row.hmac = mb_per_s(size, best[3]);
        // Below 1 MiB the memory fields stay unset, as a process's page-level noise would swamp
        // the ratio.
        if (size >= MiB) {
            row.memory = true;
            const double s = static_cast<double>(size);
            const double t = static_cast<double>(token.size());
            // Each call's extra bytes are divided by the size of its own input, the plaintext here
            // and the token on the next line.
            row.enc_added = peak_extra([&] { return fernet.encrypt(plain); }) / s;
            row.dec_added = peak_extra([&] { return fernet.decrypt(token); }) / t;
            // The input itself counts as 1: a call that adds 1.4 times its input peaks at 2.4.
            row.enc_peak = row.enc_added + 1;
            row.dec_peak = row.dec_added + 1;
            if (python.contains(size)) {
                // The reference delivered plain bytes; adding the input and dividing by it gives
                // the same kind of ratio as above. Extra memory of three times the plaintext
                // becomes 4.0.
                row.py_enc_peak = (python[size].py_enc_peak + s) / s;
                row.py_dec_peak = (python[size].py_dec_peak + t) / t;
            }
        }
        // The lookup comes first because indexing the map with an absent size would insert an
        // empty row.
        if (python.contains(size)) {
            row.py_enc = python[size].py_enc;
            row.py_dec = python[size].py_dec;
        }
        rows.push_back(row);
    }

    std::printf("CPU: %s; transparent huge pages: %s\n", cpu_model().c_str(),
                first_line("/sys/kernel/mm/transparent_hugepage/enabled").c_str());
    std::printf(
        "MB/s = 10^6 bytes of plaintext per second, best of %d rounds in which the four operations take "
        "turns; Python best of at least 3 runs. Peak = highest resident memory during one call, input "
        "included, over the input's size (plaintext for encrypt, token for decrypt); added = the part of it "
        "that the call itself allocates.\n\n",
        rounds);
    std::printf(
        "| size | encrypt | Python | ×Python | AES-CBC | ×AES | decrypt | Python | ×Python | HMAC | ×HMAC "
        "| peak enc (added) | peak dec (added) | Python peak enc / dec |\n");
    std::printf("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
    // Gives 0 instead of dividing by zero when Python was left out.
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    for (const auto& r : rows) {
        std::printf("| %s | %.0f | %.0f | %.1f | %.0f | %.2f | %.0f | %.0f | %.1f | %.0f | %.2f |",
                    size_name(r.size).c_str(), r.enc, r.py_enc, ratio(r.enc, r.py_enc), r.aes,
                    ratio(r.enc, r.aes), r.dec, r.py_dec, ratio(r.dec, r.py_dec), r.hmac,
                    ratio(r.dec, r.hmac));
        if (r.memory) {
            std::printf(" %.2f× (%.2f×) | %.2f× (%.2f×) | %.1f× / %.1f× |\n", r.enc_peak, r.enc_added,
                        r.dec_peak, r.dec_added, r.py_enc_peak, r.py_dec_peak);
        } else {
            // Three dashes, one for each memory column, keep the row as wide as the header.
            std::printf(" – | – | – |\n");
        }
    }

    std::printf("\nTargets on 64 MiB and 256 MiB:\n");
    int missed = 0;
    // Prints one target line. The last argument picks the direction: speed ratios must reach the
    // bound, memory ratios must stay at or under it.
    auto target = [&](const char* what, std::size_t size, double value, double bound, bool at_least) {
        const bool ok = at_least ? value >= bound : value <= bound;
        missed += ok ? 0 : 1;
        std::printf("  %-34s %-8s %6.2f %s %.2f  %s\n", what, size_name(size).c_str(), value,
                    at_least ? ">=" : "<=", bound, ok ? "met" : "MISSED");
    };
    for (const auto& r : rows) {
        if (r.size != 64 * MiB && r.size != 256 * MiB) continue;
        // Both Python targets are left out when there is no Python rate to divide by. With 1400
        // MB/s against 175 the value is 8.0, which meets the bound of 7.
        if (r.py_enc > 0) target("encrypt / Python encrypt", r.size, r.enc / r.py_enc, 7, true);
        target("encrypt / AES-128-CBC encrypt", r.size, r.enc / r.aes, 0.45, true);
        if (r.py_dec > 0) target("decrypt / Python decrypt", r.size, r.dec / r.py_dec, 10, true);
        target("decrypt / HMAC-SHA256", r.size, r.dec / r.hmac, 0.55, true);
        if (r.size == 256 * MiB) {
            target("encrypt peak / plaintext size", r.size, r.enc_peak, 2.5, false);
            target("decrypt peak / token size", r.size, r.dec_peak, 1.5, false);
            // The token stays with the caller while the plaintext (3/4 of it) is built, so a peak that counts
            // the input cannot fall below 1.75; the memory decrypt itself adds is the other measure.
            target("decrypt added memory / token size", r.size, r.dec_added, 1.5, false);
        }
    }
    return 0;
}

// Constructing this object during static initialization puts the mode in the table before main
// starts. The table is a function-local static, so the order in which source files are initialized
// does not matter. Names have to be unique, since a second entry under the same name replaces the
// first.
const vorelin::bench::BenchMode mode("fernet",
                                     "Fernet encrypt/decrypt speed and memory vs Python and OpenSSL", run);

// ---------------------------------------------------------------------------------------------------------
// Mode "fernet_stream": FernetEncryptor and FernetDecryptor fed from memory in fixed chunks, with and without
// a TokenPipeline, next to one core's AES-128-CBC encryption and HMAC-SHA256 fed the same way; the memory a
// stream adds at each size; and where splitting a token across two threads starts to pay.

namespace stream {

// A buffer of n bytes: one random MiB, repeated.
std::string pattern_buffer(std::size_t n) {
    // Generating a single block keeps the setup of a 2 GiB buffer short, and the cost of AES and
    // SHA-256 does not depend on the content. The last copy is cut to fit: 2.5 MiB is two whole
    // blocks and a half.
    const std::string block = random_bytes(MiB, 42);
    std::string s;
    s.reserve(n);
    while (s.size() < n) s.append(block, 0, std::min(MiB, n - s.size()));
    return s;
}

// Median time of each operation; the operations take turns, round after round.
std::vector<double> median_seconds(const std::vector<std::function<void()>>& operations, int rounds) {
    std::vector<std::vector<double>> samples(operations.size());
    for (int round = 0; round < rounds; ++round) {
        for (std::size_t i = 0; i < operations.size(); ++i) {
            const auto start = Clock::now();
            operations[i]();
            samples[i].push_back(std::chrono::duration<double>(Clock::now() - start).count());
        }
    }
    std::vector<double> medians;
    for (auto& s : samples) {
        std::sort(s.begin(), s.end());
        // The middle of the sorted samples; with an even count it is the upper of the two, so 4
        // samples give the third smallest. At least one round is required, or there would be
        // nothing to index.
        medians.push_back(s[s.size() / 2]);
    }
    return medians;
}

// The output buffer needs to hold only one chunk, because every piece overwrites the one before.
// Each piece is rounded down to whole blocks, so nothing is dropped in mid-stream when the chunk
// is a multiple of 16, as the default of 256 KiB is.
void aes_cbc_chunks(std::string_view in, std::size_t chunk, std::string& out) {
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        EVP_CIPHER_CTX_free);
    const unsigned char key[16] = {1}, iv[16] = {2};
    check(ctx != nullptr, "cipher context");
    check(EVP_EncryptInit_ex2(ctx.get(), EVP_aes_128_cbc(), key, iv, nullptr), "cipher init");
    check(EVP_CIPHER_CTX_set_padding(ctx.get(), 0), "padding");
    in_chunks(in, chunk, [&](std::string_view piece) {
        int written = 0;
        check(EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &written,
                                reinterpret_cast<const unsigned char*>(piece.data()),
                                static_cast<int>(piece.size() / 16 * 16)),
              "cipher update");
    });
}

// The sink of a timed run counts what it is given; a run's sink writes it to a file instead.
std::size_t encrypt_stream(vorelin::FernetEncryptor& enc, std::string_view plain, std::size_t chunk) {
    std::size_t total = 0;
    // The sink refers to a local variable, so the token has to be finished before this function
    // returns. The same object then starts its next token with a fresh begin.
    enc.begin([&](std::string_view text) { total += text.size(); });
    in_chunks(plain, chunk, [&](std::string_view piece) { enc.update(piece); });
    enc.finish();
    return total;
}

std::size_t decrypt_stream(vorelin::FernetDecryptor& dec, std::string_view token, std::size_t chunk) {
    // Counts plaintext bytes here, while the chunks that go in are token text.
    std::size_t total = 0;
    dec.begin([&](std::string_view plain) { total += plain.size(); });
    in_chunks(token, chunk, [&](std::string_view piece) { dec.update(piece); });
    dec.finish();
    return total;
}

// Results for one large size. The plain names are the runs through a pipeline, the serial ones the
// same work without it. The added memory is an absolute number of bytes, not a ratio as in Row,
// because the point is whether it stays constant as the token grows.
struct Big {
    std::size_t size = 0;
    double enc = 0, enc_serial = 0, aes = 0;  // MB/s of plaintext, medians
    double dec = 0, dec_serial = 0, hmac = 0;
    double enc_added = 0, dec_added = 0;  // bytes a stream adds to the process at its peak
};

int run(const std::vector<std::string>& args) {
    int rounds = 5;
    std::size_t chunk = 256 * KiB;
    std::vector<std::size_t> sizes = {256 * MiB, 2048 * MiB};
    // "2G" gives 2 * 1024 MiB = 2147483648; without a suffix the number is taken as bytes.
    auto parse_size = [](const std::string& item) {
        std::size_t unit = 1;
        if (item.ends_with('K')) unit = KiB;
        if (item.ends_with('M')) unit = MiB;
        if (item.ends_with('G')) unit = 1024 * MiB;
        return std::stoull(item) * unit;
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--rounds" && i + 1 < args.size()) {
            rounds = std::max(1, std::stoi(args[++i]));
        } else if (args[i] == "--chunk" && i + 1 < args.size()) {
            chunk = parse_size(args[++i]);
        } else if (args[i] == "--sizes" && i + 1 < args.size()) {
            sizes.clear();
            std::istringstream list(args[++i]);
            std::string item;
            while (std::getline(list, item, ',')) sizes.push_back(parse_size(item));
        } else {
            std::fprintf(
                stderr, "usage: vorelin_bench fernet_stream [--rounds 5] [--chunk 256K] [--sizes 256M,2G]\n");
            return 2;
        }
    }

    // Sampled before any work and printed beside the value at the end, which lets a reader judge
    // how busy the machine was.
    const std::string load_at_start = first_line("/proc/loadavg");
    const vorelin::Fernet fernet(vorelin::Fernet::generate_key());
    // Declared before the encryptor and decryptor that keep a pointer to it, so it is destroyed
    // after them. They share it in turn: each token is finished before the next one begins.
    vorelin::TokenPipeline pipeline;
    vorelin::FernetEncryptor enc(fernet, &pipeline), enc_serial(fernet);
    vorelin::FernetDecryptor dec(fernet, &pipeline), dec_serial(fernet);
    std::vector<Big> rows;
    for (const std::size_t size : sizes) {
        Big row;
        row.size = size;
        const double t = static_cast<double>(size);
        // Lives outside the block below, so that the plaintext is released before the decrypt
        // measurements and only the token is still held.
        std::string token;
        {
            std::fprintf(stderr, "encrypting %s...\n", size_name(size).c_str());
            const std::string plain = pattern_buffer(size);
            std::string aes_out(chunk, '\0');
            const auto m = median_seconds({[&] { (void)encrypt_stream(enc, plain, chunk); },
                                           [&] { (void)encrypt_stream(enc_serial, plain, chunk); },
                                           [&] { aes_cbc_chunks(plain, chunk, aes_out); }},
                                          rounds);
            row.enc = t / m[0] / 1e6;
            row.enc_serial = t / m[1] / 1e6;
            row.aes = t / m[2] / 1e6;
            // A forked child has none of the parent's threads, so it takes a pipeline of its own.
            row.enc_added = peak_extra([&] {
                // Built inside the measured operation, so the pipeline's own threads and buffers
                // are part of the added memory.
                vorelin::TokenPipeline own;
                vorelin::FernetEncryptor child(fernet, &own);
                (void)encrypt_stream(child, plain, chunk);
                // peak_extra expects a string back. A stream has no result to hold, and the peak
                // counter has already recorded what it used.
                return std::string();
            });
            // Reserving first spares the sink repeated regrowth, which would copy a token of
            // gigabytes several times over.
            token.reserve(static_cast<std::size_t>(vorelin::FernetEncryptor::token_size(size)));
            enc.begin([&](std::string_view text) { token.append(text); });
            in_chunks(plain, chunk, [&](std::string_view piece) { enc.update(piece); });
            enc.finish();
            // The round trip, outside the timing: every plaintext byte back in its place.
            std::size_t at = 0;
            // Stays false after the first mismatch. The position advances with each piece, so the
            // comparison also catches bytes that are right but in the wrong place, and the final
            // check of the position catches a missing tail.
            bool same = true;
            dec.begin([&](std::string_view piece) {
                same = same && std::string_view(plain).substr(at, piece.size()) == piece;
                at += piece.size();
            });
            in_chunks(token, chunk, [&](std::string_view piece) { dec.update(piece); });
            dec.finish();
            if (!same || at != size) throw std::runtime_error("stream round trip failed");
        }
        std::fprintf(stderr, "decrypting %s...\n", size_name(size).c_str());
        // The HMAC reference covers only the first size bytes of the token, which is about 4/3 as
        // long as the plaintext. Its time is thus for as many bytes as the plaintext has, and all
        // three rates below share one numerator.
        const auto m = median_seconds({[&] { (void)decrypt_stream(dec, token, chunk); },
                                       [&] { (void)decrypt_stream(dec_serial, token, chunk); },
                                       [&] { hmac_chunks(std::string_view(token).substr(0, size), chunk); }},
                                      rounds);
        row.dec = t / m[0] / 1e6;
        row.dec_serial = t / m[1] / 1e6;
        row.hmac = t / m[2] / 1e6;
        row.dec_added = peak_extra([&] {
            vorelin::TokenPipeline own;
            vorelin::FernetDecryptor child(fernet, &own);
            (void)decrypt_stream(child, token, chunk);
            return std::string();
        });
        rows.push_back(row);
    }

    // Where the second thread starts to pay: the same token split from its first byte, or not at all.
    std::fprintf(stderr, "small tokens...\n");
    vorelin::TokenPipeline eager(0);
    vorelin::FernetEncryptor enc_eager(fernet, &eager);
    vorelin::FernetDecryptor dec_eager(fernet, &eager);
    // A gain is the serial time over the split time: 40 µs against 25 µs gives 1.6, and a value
    // below 1 means the second thread costs more than it brings.
    struct Small {
        std::size_t size;
        double enc_gain, dec_gain;
    };
    std::vector<Small> small;
    for (const std::size_t size : {16 * KiB, 64 * KiB, 256 * KiB, 512 * KiB, MiB, 4 * MiB, 16 * MiB}) {
        const std::string plain = pattern_buffer(size);
        const std::string token = fernet.encrypt(plain);
        // Caps the chunk at the plaintext size, so a small plaintext goes in as one piece. Its
        // token is longer and still arrives in more than one: 16 KiB becomes 21944 characters, fed
        // as 16384 and 5560.
        const std::size_t c = std::min(chunk, size);
        // Uses the fastest sample with batching rather than the median of single calls, because
        // the smallest tokens take far less time than one call can be timed reliably.
        const auto best = best_seconds({[&] { (void)encrypt_stream(enc_serial, plain, c); },
                                        [&] { (void)encrypt_stream(enc_eager, plain, c); },
                                        [&] { (void)decrypt_stream(dec_serial, token, c); },
                                        [&] { (void)decrypt_stream(dec_eager, token, c); }},
                                       std::max(3, rounds));
        small.push_back({size, best[0] / best[1], best[2] / best[3]});
    }

    std::printf(
        "CPU: %s; load average at the start / end: %s / %s; %d rounds, chunks of %s; MB/s = 10^6 "
        "bytes of plaintext per second, medians.\n",
        cpu_model().c_str(), load_at_start.c_str(), first_line("/proc/loadavg").c_str(), rounds,
        size_name(chunk).c_str());
    std::printf(
        "Added = peak resident memory that one streamed token adds to a process holding its input.\n\n");
    std::printf(
        "| size | encrypt piped | serial | AES-CBC | ×AES | decrypt piped | serial | HMAC | ×HMAC "
        "| added enc | added dec |\n|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
    for (const auto& r : rows) {
        std::printf("| %s | %.0f | %.0f | %.0f | %.2f | %.0f | %.0f | %.0f | %.2f | %.2f MiB | %.2f MiB |\n",
                    size_name(r.size).c_str(), r.enc, r.enc_serial, r.aes, r.enc / r.aes, r.dec, r.dec_serial,
                    r.hmac, r.dec / r.hmac, r.enc_added / MiB, r.dec_added / MiB);
    }
    std::printf("\nSplit across two threads from the first byte, speed over one thread (best of %d):\n\n",
                std::max(3, rounds));
    std::printf("| size | encrypt | decrypt |\n|---|---:|---:|\n");
    for (const auto& s : small) {
        std::printf("| %s | %.2f | %.2f |\n", size_name(s.size).c_str(), s.enc_gain, s.dec_gain);
    }

    std::printf("\nTargets:\n");
    auto target = [&](const char* what, std::size_t size, double value, double bound, bool at_least) {
        const bool ok = at_least ? value >= bound : value <= bound;
        std::printf("  %-44s %-8s %7.2f %s %.2f  %s\n", what, size_name(size).c_str(), value,
                    at_least ? ">=" : "<=", bound, ok ? "met" : "MISSED");
    };
    for (const auto& r : rows) {
        target("streamed encrypt / AES-128-CBC encrypt", r.size, r.enc / r.aes, 0.85, true);
        target("streamed decrypt / HMAC-SHA256", r.size, r.dec / r.hmac, 0.85, true);
    }
    if (rows.size() >= 2) {
        // Fixed memory: the largest token adds no more than the smallest, give or take a MiB of noise.
        const auto& a = rows.front();
        // Rows keep the order given to --sizes, so first and last are the smallest and the largest
        // when the sizes are listed in ascending order, as the default ones are.
        const auto& b = rows.back();
        // The difference is in MiB: 3.40 at the largest size and 3.10 at the smallest give 0.30,
        // within the bound of 1. A negative difference meets it as well.
        target("added memory, largest - smallest (MiB), enc", b.size, (b.enc_added - a.enc_added) / MiB, 1,
               false);
        target("added memory, largest - smallest (MiB), dec", b.size, (b.dec_added - a.dec_added) / MiB, 1,
               false);
    }
    return 0;
}

}  // namespace stream

// Registers the second mode under its own name, with stream::run rather than the outer run as its
// entry point.
const vorelin::bench::BenchMode stream_mode("fernet_stream",
                                            "streamed Fernet tokens vs one core's AES-CBC and HMAC, memory",
                                            stream::run);

}  // namespace
