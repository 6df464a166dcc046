// The leftovers pass streams like the run itself: a leftover beside a large file is checked and removed in a
// few MiB, under an address-space limit that a pass holding the files whole would run out of.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QTemporaryDir>
#include <QtTest>
#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "keys/fernet.h"
#include "keys/token_stream.h"
#include "runs/leftovers.h"
#include "support/files.h"

namespace fs = std::filesystem;

namespace {

// Builds a folder with a 600 MiB file and, beside it, a temporary cut off after 1 MiB, then has
// the run tool work on that folder in a child process and measures it. The plaintext is generated
// from block numbers and passes through the encryptor once; the data row decides whether the token
// or the plaintext becomes the large file, while the other is cut short. The child's wait status,
// output and peak memory come back together. The final checks generate the same blocks again, so
// the test needs no whole copy to compare with.
const char* const key_text = "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=";
// Must stay a whole multiple of `block`: the loops run file_size / block times, here 600, and a
// remainder would never be written or compared.
constexpr std::uint64_t file_size = std::uint64_t{600} << 20;
constexpr std::size_t leftover_size = std::size_t{1} << 20;
constexpr std::size_t block = std::size_t{1} << 20;
// 1 GiB lies above the file alone but below file and token together: 600 MiB of plaintext becomes
// about 800 MiB of base64.
constexpr rlim_t address_limit = rlim_t{1} << 30;
constexpr long resident_limit_kib = 40 * 1024;

// Feeds the large file's plaintext to `take`, block by block.
template <typename Take>
void plaintext(Take take) {
    // One buffer is refilled for each block, so the view handed to `take` holds its bytes only
    // until that call returns.
    std::string data(block, '\0');
    for (std::uint64_t i = 0; i < file_size / block; ++i) {
        test::fill_block(i, data.data(), block);
        take(std::string_view(data));
    }
}

struct ChildRun {
    // A raw wait status, to be read with WIFEXITED. The initial -1 does not count as a normal
    // exit, so a wait4 that fails cannot look like success.
    int status = -1;
    long max_resident_kib = 0;
    std::string output;
};

// The run tool under an address-space limit, with its own peak resident set (wait4 reports the child's own,
// not the largest of every child so far).
ChildRun run_tool_limited(const std::vector<std::string>& args) {
    int out[2];
    if (pipe(out) != 0) qFatal("pipe");
    const pid_t pid = fork();
    if (pid == 0) {
        const rlimit limit{address_limit, address_limit};
        // Set between fork and exec: the limit carries over into the tool, while the test process
        // keeps its own.
        setrlimit(RLIMIT_AS, &limit);
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        std::vector<char*> argv{const_cast<char*>(VORELIN_RUN_TOOL)};
        for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        execv(VORELIN_RUN_TOOL, argv.data());
        // Reached only when execv fails. _exit skips the exit handlers and stdio buffers copied
        // from the parent, and 127 fails the caller's status check.
        _exit(127);
    }
    // The parent's copy of the write end has to go, or the read loop below would never see the end
    // of the output.
    close(out[1]);
    ChildRun run;
    char buffer[4096];
    // Drained before waiting: a child that filled the pipe would block in write while the parent
    // blocked in wait4.
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;)
        run.output.append(buffer, static_cast<std::size_t>(n));
    close(out[0]);
    rusage usage{};
    wait4(pid, &run.status, 0, &usage);
    run.max_resident_kib = usage.ru_maxrss;
    return run;
}

}  // namespace

class TestLeftoverMemory : public QObject {
    Q_OBJECT

private slots:
    void large_file_leftover_in_fixed_memory_data() {
        QTest::addColumn<bool>("decrypting");
        QTest::newRow("a decryption's leftover: its plaintext, cut short") << true;
        QTest::newRow("an encryption's leftover: its token, cut short") << false;
    }

    void large_file_leftover_in_fixed_memory() {
        QFETCH(bool, decrypting);
        const vorelin::Fernet key(key_text);
        QTemporaryDir scratch;
        QVERIFY(scratch.isValid());
        const fs::path folder = fs::path(scratch.path().toStdString()) / "F";
        fs::create_directory(folder);
        const fs::path file = folder / "big.img";
        const fs::path leftover = folder / vorelin::temporary_name("big.img", 7);

        // The file holds the token (decryption) or the plaintext (encryption); the leftover the first MiB of
        // the other, as a kill during the run would have left it.
        {
            std::ofstream out_file(file, std::ios::binary), out_leftover(leftover, std::ios::binary);
            std::size_t left = leftover_size;
            auto to_leftover = [&](std::string_view bytes) {
                // `left` carries over between calls. With 1 MiB plaintext blocks the first call
                // writes everything and brings it to 0; later calls write nothing while the
                // encryptor carries on.
                const std::size_t n = std::min(left, bytes.size());
                out_leftover.write(bytes.data(), static_cast<std::streamsize>(n));
                left -= n;
            };
            auto to_file = [&](std::string_view bytes) {
                out_file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
            };
            vorelin::FernetEncryptor encryptor(key);
            const std::array<std::uint8_t, 16> iv{1, 2, 3};
            // The two lambdas have different types, so one branch is wrapped explicitly to give
            // the conditional a common type.
            const vorelin::ByteSink token_to = decrypting ? vorelin::ByteSink(to_file) : to_leftover;
            const vorelin::ByteSink plain_to = decrypting ? vorelin::ByteSink(to_leftover) : to_file;
            encryptor.begin_at(token_to, 1'700'000'000, iv);
            plaintext([&](std::string_view bytes) {
                encryptor.update(bytes);
                plain_to(bytes);
            });
            // A Fernet token ends with its last cipher block and an HMAC over all that precedes
            // it, so the token is complete only after this.
            encryptor.finish();
            QVERIFY(out_file.good() && out_leftover.good());
        }
        QCOMPARE(fs::file_size(leftover), std::uintmax_t{leftover_size});

        const ChildRun run =
            run_tool_limited({decrypting ? "decrypt" : "encrypt", key_text, folder.string()});
        QVERIFY2(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0, run.output.c_str());
        QVERIFY2(run.output.find("end=0 done=1 skipped=0 failures=0") != std::string::npos,
                 run.output.c_str());
        QVERIFY2(!fs::exists(leftover), "the leftover stayed");
        qInfo("peak resident set: %ld KiB", run.max_resident_kib);
        QVERIFY2(run.max_resident_kib < resident_limit_kib,
                 qPrintable(QString("peak resident set %1 KiB").arg(run.max_resident_kib)));

        // The run itself went through: the file is its old content's new form.
        std::ifstream in(file, std::ios::binary);
        std::string data(block, '\0'), expected(block, '\0');
        if (decrypting) {
            QCOMPARE(fs::file_size(file), std::uintmax_t{file_size});
            for (std::uint64_t i = 0; i < file_size / block; ++i) {
                in.read(data.data(), static_cast<std::streamsize>(block));
                test::fill_block(i, expected.data(), block);
                if (!in || data != expected) QFAIL(qPrintable(QString("block %1 differs").arg(i)));
            }
        } else {
            vorelin::FernetDecryptor decryptor(key);
            std::uint64_t at = 0;
            bool same = true;
            decryptor.begin([&](std::string_view plain) {
                for (char c : plain) {
                    // The decryptor's pieces need not line up with blocks, so a running offset
                    // picks the expected byte: at 1048576 block 1 is generated and its index 0
                    // compared.
                    if (at % block == 0) test::fill_block(at / block, expected.data(), block);
                    same = same && c == expected[at % block];
                    ++at;
                }
            });
            // The last read usually comes up short and sets the fail state, yet gcount() still
            // tells how many bytes arrived; the read after it gets 0 and ends the loop.
            while (in.read(data.data(), static_cast<std::streamsize>(block)) || in.gcount() > 0)
                decryptor.update(std::string_view(data.data(), static_cast<std::size_t>(in.gcount())));
            decryptor.finish();
            QVERIFY(same);
            // Needed beside `same`, which stays true when the plaintext merely stops early.
            QCOMPARE(at, file_size);
        }
    }
};

QTEST_GUILESS_MAIN(TestLeftoverMemory)
#include "test_leftover_memory.moc"
