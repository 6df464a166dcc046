// The run loop: progress only for durable files, the files it touches after a failure, stopping.
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>

#include <QTemporaryDir>
#include <QtTest>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "keys/token_stream.h"
#include "runs/file_read.h"
#include "runs/folder_run.h"
#include "support/files.h"

using test::entries;
using test::write_file;

namespace fs = std::filesystem;
using vorelin::RunMode;
using End = vorelin::RunResult::End;

Q_DECLARE_METATYPE(End)

namespace {

const std::string key_text = "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=";
const std::string other_key_text = "7tP6mBGV7nVDoFtmQzXyVNT1tmtj4BAQRrxEU3LWTtw=";

std::string content_of(std::size_t i) {
    static const std::size_t sizes[] = {0, 1, 15, 16, 17, 4096, 100000, 3};
    std::string text(sizes[i % 8], '\0');
    for (std::size_t j = 0; j < text.size(); ++j) text[j] = static_cast<char>((i * 131 + j * 7) & 0xff);
    return text;
}

// Records progress calls and checks, at each, that every earlier file already holds its new content.
struct Recorder : vorelin::RunObserver {
    std::vector<std::size_t> calls;
    std::function<bool(std::size_t)> is_new;  // file at a position holds its new content
    std::function<void(std::size_t)> on_call;
    bool earlier_not_new = false;
    bool beyond_total = false;  // a position at or past the total: checked on the test's thread

    void progress(std::size_t current, std::size_t total) override {
        calls.push_back(current);
        if (current >= total) beyond_total = true;
        for (std::size_t j = 0; j < current; ++j)
            if (is_new && !is_new(j)) earlier_not_new = true;
        if (on_call) on_call(current);
    }
};

fs::path numbered(const fs::path& dir, std::size_t i) {
    return dir / ("f" + std::to_string(i));
}

// The walk's list of `dir` and its paths in list order, which is the file system's: tests give content by
// position once the order is known.
struct Listed {
    vorelin::FileList list;
    std::vector<fs::path> files;
};

Listed listed(const fs::path& dir) {
    Listed out{vorelin::collect_files(dir), {}};
    for (std::size_t i = 0; i < out.list.size(); ++i) out.files.push_back(out.list.path(i));
    return out;
}

// `n` empty files in `dir`, listed.
Listed numbered_files(const fs::path& dir, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) write_file(numbered(dir, i), "");
    return listed(dir);
}

std::vector<std::size_t> positions(std::size_t n) {
    std::vector<std::size_t> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = i;
    return out;
}

}  // namespace

class TestFolderRun : public QObject {
    Q_OBJECT

private:
    vorelin::Fernet key_{key_text};

    // `workers` 0: as many as the machine offers.
    static vorelin::RunOptions batches(int max_files, int workers = 0) {
        vorelin::RunOptions options;
        if (max_files > 0) options.batch.max_files = static_cast<std::size_t>(max_files);
        options.workers = static_cast<std::size_t>(workers);
        return options;
    }

    // Rows for batches of 1, 2 and the default, each with one worker and with as many as the machine has
    // (never fewer than 4, so that results come in out of order on any machine). Columns "max_files" and
    // "workers" first.
    static void add_batch_rows(const char* name, std::function<void(QTestData&)> row) {
        const int many = std::max(4, static_cast<int>(std::min<unsigned>(std::thread::hardware_concurrency(),
                                                                         vorelin::RunOptions::max_workers)));
        for (int max_files : {1, 2, 0}) {
            for (int workers : {1, many}) {
                QString label = QString("%1, %2, %3 worker(s)")
                                    .arg(name, max_files == 0 ? QString("default batches")
                                                              : QString("batches of %1").arg(max_files))
                                    .arg(workers);
                QTestData& data = QTest::newRow(qPrintable(label)) << max_files << workers;
                row(data);
            }
        }
    }

    bool decrypts_to(const fs::path& path, const std::string& plain) const {
        try {
            return key_.decrypt(vorelin::read_whole_file(path)) == plain;
        } catch (const std::exception&) {
            return false;
        }
    }

private slots:
    void round_trip_data() {
        QTest::addColumn<int>("max_files");
        QTest::addColumn<int>("workers");
        QTest::addColumn<int>("count");
        for (int count : {0, 3, 20})
            add_batch_rows(qPrintable(QString("%1 files").arg(count)),
                           [count](QTestData& row) { row << count; });
    }

    void round_trip() {
        QFETCH(int, max_files);
        QFETCH(int, workers);
        QFETCH(int, count);
        QTemporaryDir dir;
        Listed walk = numbered_files(dir.path().toStdString(), static_cast<std::size_t>(count));
        const std::vector<fs::path>& files = walk.files;
        for (std::size_t i = 0; i < files.size(); ++i) write_file(files[i], content_of(i));
        std::atomic<bool> stop{false};

        Recorder encrypting;
        encrypting.is_new = [&](std::size_t j) { return decrypts_to(files[j], content_of(j)); };
        vorelin::RunResult result = vorelin::run_folder(RunMode::encrypt, key_, walk.list, encrypting, stop,
                                                        batches(max_files, workers));
        QCOMPARE(result.end, End::completed);
        QCOMPARE(result.total, files.size());
        QCOMPARE(result.done, files.size());
        QVERIFY(result.failures.empty());
        QCOMPARE(encrypting.calls, positions(files.size()));
        QVERIFY(!encrypting.beyond_total);
        QVERIFY2(!encrypting.earlier_not_new, "progress reported a file whose new content was not in place");
        for (std::size_t j = 0; j < files.size(); ++j) QVERIFY(decrypts_to(files[j], content_of(j)));

        Recorder decrypting;
        decrypting.is_new = [&](std::size_t j) {
            return vorelin::read_whole_file(files[j]) == content_of(j);
        };
        result = vorelin::run_folder(RunMode::decrypt, key_, walk.list, decrypting, stop,
                                     batches(max_files, workers));
        QCOMPARE(result.end, End::completed);
        QCOMPARE(result.done, files.size());
        QVERIFY(result.passed_over.empty());
        QCOMPARE(decrypting.calls, positions(files.size()));
        QVERIFY(!decrypting.beyond_total);
        QVERIFY(!decrypting.earlier_not_new);
        for (std::size_t j = 0; j < files.size(); ++j)
            QCOMPARE(vorelin::read_whole_file(files[j]), content_of(j));
        QCOMPARE(entries(dir.path().toStdString()).size(), count);
    }

    // Sizes around every boundary of the streams and of the run's reads: the AES block, base64's groups,
    // the streams' pieces, the run's read size, the size from which a token gets a helper thread. Tokens
    // with white space around them, and one behind more white space than one read gives, decrypt too.
    void sizes_round_trip_data() {
        QTest::addColumn<int>("workers");
        QTest::newRow("one worker") << 1;
        QTest::newRow("several workers") << 4;
    }

    void sizes_round_trip() {
        QFETCH(int, workers);
        const std::size_t piece = vorelin::token_piece_bytes, mib = std::size_t{1} << 20;
        std::vector<std::size_t> sizes;
        for (std::size_t base : {std::size_t{0}, std::size_t{16}, std::size_t{48}, piece, piece / 4 * 3,
                                 2 * piece, mib, 2 * mib, vorelin::TokenPipeline::pipeline_from_bytes})
            for (std::size_t delta : {0, 1, 2, 3})
                for (int sign : {-1, 1})
                    if (sign > 0 || base >= delta) sizes.push_back(sign > 0 ? base + delta : base - delta);
        std::sort(sizes.begin(), sizes.end());
        sizes.erase(std::unique(sizes.begin(), sizes.end()), sizes.end());

        QTemporaryDir dir;
        const fs::path root = dir.path().toStdString();
        auto content = [](std::size_t n, std::size_t seed) {
            std::string text(n, '\0');
            std::uint32_t x = static_cast<std::uint32_t>(seed * 2654435761u + 1);
            for (char& c : text) {
                x = x * 1664525u + 1013904223u;
                c = static_cast<char>(x >> 24);
            }
            return text;
        };
        Listed walk = numbered_files(root, sizes.size());
        for (std::size_t i = 0; i < sizes.size(); ++i) write_file(walk.files[i], content(sizes[i], i));
        std::atomic<bool> stop{false};
        Recorder recorder;
        vorelin::RunResult result =
            vorelin::run_folder(RunMode::encrypt, key_, walk.list, recorder, stop, batches(0, workers));
        QCOMPARE(result.done, sizes.size());
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            const std::string token = vorelin::read_whole_file(walk.files[i]);
            QCOMPARE(token.size(), static_cast<std::size_t>(vorelin::FernetEncryptor::token_size(sizes[i])));
            QVERIFY(key_.decrypt(token) == content(sizes[i], i));
            // White space around a token, as a text editor may leave it.
            if (i % 3 == 1) write_file(walk.files[i], "\n  " + token + "\r\n");
            if (i % 3 == 2)
                write_file(walk.files[i], std::string(vorelin::token_piece_bytes + 7, ' ') + token);
        }
        result = vorelin::run_folder(RunMode::decrypt, key_, walk.list, recorder, stop, batches(0, workers));
        QCOMPARE(result.end, End::completed);
        QCOMPARE(result.done, sizes.size());
        for (std::size_t i = 0; i < sizes.size(); ++i)
            QVERIFY2(vorelin::read_whole_file(walk.files[i]) == content(sizes[i], i),
                     qPrintable(QString("size %1").arg(sizes[i])));
        QCOMPARE(static_cast<std::size_t>(entries(root).size()), sizes.size());
    }

    // A large file moves the bar while it is under way: progress within it comes between its own progress
    // and the next file's, rising; a stop raised then ends the run soon, the file untouched and nothing left
    // beside it.
    void progress_within_a_large_file() {
        QTemporaryDir dir;
        const fs::path root = dir.path().toStdString();
        Listed walk = numbered_files(root, 3);
        // Sparse: a gibibyte that costs no disk to make and takes long enough to encrypt to be seen moving.
        const std::uintmax_t big = std::uintmax_t{1} << 30;
        fs::resize_file(walk.files[1], big);
        write_file(walk.files[2], "after");

        struct Events : vorelin::RunObserver {
            std::vector<std::pair<std::size_t, double>> seen;  // fraction -1 for progress()
            std::function<void()> on_within;
            std::function<void(std::size_t)> on_progress;
            void progress(std::size_t current, std::size_t) override {
                seen.emplace_back(current, -1.0);
                if (on_progress) on_progress(current);
            }
            void progress_within(std::size_t current, std::size_t, double fraction) override {
                seen.emplace_back(current, fraction);
                if (on_within) on_within();
            }
        };
        auto check_order = [](const Events& events) {
            std::size_t at = 0;
            double last = 0;
            for (auto [current, fraction] : events.seen) {
                if (fraction < 0) {
                    if (current != at++) return false;
                    last = 0;
                } else if (current + 1 != at || fraction <= last || fraction >= 1) {
                    return false;
                } else {
                    last = fraction;
                }
            }
            return true;
        };

        std::atomic<bool> stop{false};
        // Alone in its folder, the large file is the first: its progress comes at once, and progress within
        // it needs no earlier commit, whose sync can take longer than the whole file on a busy disk.
        {
            QTemporaryDir alone_dir;
            const fs::path alone = fs::path(alone_dir.path().toStdString()) / "large";
            write_file(alone, "");
            fs::resize_file(alone, big);
            Events encrypting;
            const vorelin::RunResult result = vorelin::run_folder(
                RunMode::encrypt, key_, listed(alone.parent_path()).list, encrypting, stop);
            QCOMPARE(result.done, std::size_t{1});
            QVERIFY(check_order(encrypting));
            QVERIFY2(std::count_if(encrypting.seen.begin(), encrypting.seen.end(),
                                   [](const auto& e) { return e.first == 0 && e.second >= 0; }) > 0,
                     "no progress within the large file");
        }
        // Behind a file of its own, progress within it comes, if at all, only between its own progress and
        // the next file's.
        Events encrypting;
        vorelin::RunResult result = vorelin::run_folder(RunMode::encrypt, key_, walk.list, encrypting, stop);
        QCOMPARE(result.done, std::size_t{3});
        QVERIFY(check_order(encrypting));

        // The stop comes once the first file is done, committed alone, while the large one is being worked
        // on ahead: a stop raised from its own progress would depend on how fast an idle machine gets
        // through it.
        Events decrypting;
        decrypting.on_progress = [&](std::size_t current) {
            if (current == 1) stop = true;
        };
        result = vorelin::run_folder(RunMode::decrypt, key_, walk.list, decrypting, stop, batches(1));
        QCOMPARE(result.end, End::cancelled);
        QVERIFY(check_order(decrypting));
        QCOMPARE(result.done, std::size_t{1});
        QCOMPARE(vorelin::read_whole_file(walk.files[0]), std::string());
        QCOMPARE(fs::file_size(walk.files[1]),
                 static_cast<std::uintmax_t>(vorelin::FernetEncryptor::token_size(big)));
        QVERIFY(decrypts_to(walk.files[2], "after"));
        QCOMPARE(entries(root).size(), 3);
    }

    void encryption_passes_failed_files_over_data() {
        QTest::addColumn<int>("max_files");
        QTest::addColumn<int>("workers");
        add_batch_rows("missing file and FIFO", [](QTestData&) {});
    }

    void encryption_passes_failed_files_over() {
        QFETCH(int, max_files);
        QFETCH(int, workers);
        QTemporaryDir dir;
        fs::path root = dir.path().toStdString();
        for (const char* name : {"a", "gone", "b", "fifo", "c"}) write_file(root / name, name);
        Listed walk = listed(root);
        // After the walk: one file goes, one is swapped for a FIFO.
        fs::remove(root / "gone");
        fs::remove(root / "fifo");
        QCOMPARE(mkfifo((root / "fifo").c_str(), 0644), 0);
        std::atomic<bool> stop{false};
        Recorder recorder;
        vorelin::RunResult result = vorelin::run_folder(RunMode::encrypt, key_, walk.list, recorder, stop,
                                                        batches(max_files, workers));
        QCOMPARE(result.end, End::completed);
        QCOMPARE(result.done, std::size_t{3});
        QCOMPARE(recorder.calls, positions(5));
        QVERIFY(!recorder.beyond_total);
        QCOMPARE(result.failures.size(), std::size_t{2});
        std::map<fs::path, vorelin::Reason> reasons;
        for (const vorelin::FileFailure& failure : result.failures) reasons[failure.path] = failure.reason;
        QVERIFY(reasons[root / "gone"] == vorelin::system_reason(ENOENT));
        QVERIFY(reasons[root / "fifo"] == vorelin::not_regular_reason);
        auto at = [&](const fs::path& path) { return std::find(walk.files.begin(), walk.files.end(), path); };
        QVERIFY2(at(result.failures[0].path) < at(result.failures[1].path), "failures out of list order");
        for (const char* name : {"a", "b", "c"}) QVERIFY(decrypts_to(root / name, name));
    }

    // Rows give each file's kind in list order: "t" a token of this key, "p" plain content (no token),
    // "w" a token of another key, "m" a file missing after listing, "d" a damaged token of this key.
    void decryption_ends_at_first_bad_file_data() {
        QTest::addColumn<int>("max_files");
        QTest::addColumn<int>("workers");
        QTest::addColumn<QString>("kinds");
        QTest::addColumn<End>("end");
        QTest::addColumn<int>("ends_at");  // position of the file that ended the loop, -1 for none
        struct Case {
            const char* name;
            const char* kinds;
            End end;
            int ends_at;
        };
        for (Case c :
             {Case{"wrong key at third file", "ttwtt", End::key_error, 2},
              Case{"wrong key at first file", "wttt", End::key_error, 0},
              Case{"missing file", "ttmt", End::file_error, 2},
              Case{"plain files are passed over", "ptptp", End::completed, -1},
              Case{"plain file, then wrong key", "tpttwt", End::key_error, 4},
              Case{"damaged token after plain files", "tpdtt", End::key_error, 2},
              Case{"wrong key amid many", "tttttttttttttttttttwtttttttttttttttttttt", End::key_error, 19}}) {
            add_batch_rows(c.name, [&](QTestData& row) { row << QString(c.kinds) << c.end << c.ends_at; });
        }
    }

    void decryption_ends_at_first_bad_file() {
        QFETCH(int, max_files);
        QFETCH(int, workers);
        QFETCH(QString, kinds);
        QFETCH(End, end);
        QFETCH(int, ends_at);
        QTemporaryDir dir;
        fs::path root = dir.path().toStdString();
        vorelin::Fernet other_key(other_key_text);
        Listed walk = numbered_files(root, static_cast<std::size_t>(kinds.size()));
        const std::vector<fs::path>& files = walk.files;
        std::vector<std::string> before;
        for (std::size_t i = 0; i < files.size(); ++i) {
            std::string plain = content_of(i);
            char kind = kinds[static_cast<qsizetype>(i)].toLatin1();
            std::string content = kind == 't'   ? key_.encrypt(plain)
                                  : kind == 'w' ? other_key.encrypt(plain)
                                  : kind == 'd' ? key_.encrypt(plain).substr(0, 60)
                                                : std::string(100, 'p');
            before.push_back(content);
            if (kind != 'm') write_file(files[i], content);
            if (kind == 'm') fs::remove(files[i]);
        }
        std::atomic<bool> stop{false};
        Recorder recorder;
        vorelin::RunResult result = vorelin::run_folder(RunMode::decrypt, key_, walk.list, recorder, stop,
                                                        batches(max_files, workers));

        std::size_t last = ends_at < 0 ? files.size() : static_cast<std::size_t>(ends_at);
        QCOMPARE(result.end, end);
        QCOMPARE(recorder.calls, positions(ends_at < 0 ? files.size() : last + 1));
        QVERIFY(!recorder.beyond_total);
        std::size_t decrypted = 0, plain = 0;
        for (std::size_t i = 0; i < files.size(); ++i) {
            char kind = kinds[static_cast<qsizetype>(i)].toLatin1();
            if (kind == 'm') continue;
            std::string now = vorelin::read_whole_file(files[i]);
            if (i < last && kind == 't') {
                QCOMPARE(now, content_of(i));
                ++decrypted;
            } else {
                QCOMPARE(now, before[i]);  // passed over, or at or after the file that ended the loop
                if (i < last && kind == 'p') ++plain;
            }
        }
        QCOMPARE(result.done, decrypted);
        QCOMPARE(result.count(vorelin::FileFailure::Cause::not_a_token), plain);
        QVERIFY(result.failures.empty());
        QCOMPARE(result.ended_at.has_value(), ends_at >= 0);
        if (ends_at >= 0) QCOMPARE(result.ended_at->path, files[last]);
        // Nothing that workers read ahead of the end was left behind.
        QCOMPARE(static_cast<std::size_t>(entries(root).size()),
                 files.size() - static_cast<std::size_t>(kinds.count('m')));
    }

    // However a token is damaged, a file that begins as one is a token: it ends the loop, untouched, and is
    // never counted as plain.
    void damaged_token_ends_decryption_data() {
        QTest::addColumn<QString>("damage");
        for (const char* damage : {"cut 1", "cut 2", "cut 3", "one character added", "line break inside",
                                   "stray character early", "stray character late", "body cut to 40"})
            QTest::newRow(damage) << QString(damage);
    }

    void damaged_token_ends_decryption() {
        QFETCH(QString, damage);
        QTemporaryDir dir;
        fs::path root = dir.path().toStdString();
        Listed walk = numbered_files(root, 3);
        std::string token = key_.encrypt(content_of(6));
        if (damage.startsWith("cut ")) token.resize(token.size() - damage.mid(4).toUInt());
        if (damage == "one character added") token += "A";
        if (damage == "line break inside") token.insert(50, "\n");
        if (damage == "stray character early") token[20] = '*';
        if (damage == "stray character late") token[token.size() - 10] = '*';
        if (damage == "body cut to 40") token.resize(40);
        write_file(walk.files[0], key_.encrypt("first"));
        write_file(walk.files[1], token);
        write_file(walk.files[2], key_.encrypt("third"));
        std::atomic<bool> stop{false};
        Recorder recorder;
        vorelin::RunResult result = vorelin::run_folder(RunMode::decrypt, key_, walk.list, recorder, stop);
        QCOMPARE(result.end, End::key_error);
        QVERIFY(result.ended_at);
        QCOMPARE(result.ended_at->path, walk.files[1]);
        QVERIFY(result.passed_over.empty());
        QCOMPARE(result.done, std::size_t{1});
        QCOMPARE(vorelin::read_whole_file(walk.files[0]), std::string("first"));
        QCOMPARE(vorelin::read_whole_file(walk.files[1]), token);
        QVERIFY(decrypts_to(walk.files[2], "third"));
    }

    // Encrypt stopped partway, then encrypt again: the files already done are passed over and counted, so
    // one decryption gives every file back.
    void repeated_encryption_finishes_the_job() {
        QTemporaryDir dir;
        fs::path root = dir.path().toStdString();
        Listed walk = numbered_files(root, 8);
        for (std::size_t i = 0; i < walk.files.size(); ++i) write_file(walk.files[i], content_of(i));
        std::atomic<bool> stop{false};
        Recorder first;
        first.on_call = [&](std::size_t current) {
            if (current == 3) stop = true;
        };
        vorelin::RunResult result =
            vorelin::run_folder(RunMode::encrypt, key_, walk.list, first, stop, batches(1));
        QCOMPARE(result.end, End::cancelled);
        QCOMPARE(result.done, std::size_t{3});

        stop = false;
        Recorder again;
        result = vorelin::run_folder(RunMode::encrypt, key_, walk.list, again, stop, batches(1));
        QCOMPARE(result.end, End::completed);
        QCOMPARE(result.done, std::size_t{5});
        QCOMPARE(result.count(vorelin::FileFailure::Cause::already_encrypted), std::size_t{3});
        QVERIFY(result.failures.empty());

        result = vorelin::run_folder(RunMode::decrypt, key_, walk.list, again, stop);
        QCOMPARE(result.done, std::size_t{8});
        for (std::size_t i = 0; i < walk.files.size(); ++i)
            QCOMPARE(vorelin::read_whole_file(walk.files[i]), content_of(i));
    }

    void file_reached_twice_data() {
        QTest::addColumn<int>("max_files");
        QTest::addColumn<int>("workers");
        add_batch_rows("file and link to it", [](QTestData&) {});
    }

    void file_reached_twice() {
        QFETCH(int, max_files);
        QFETCH(int, workers);
        QTemporaryDir dir;
        fs::path root = dir.path().toStdString();
        write_file(root / "a", "content");
        fs::create_symlink("a", root / "link");
        Listed walk = listed(root);
        QCOMPARE(walk.files.size(), std::size_t{2});
        std::atomic<bool> stop{false};
        Recorder recorder;
        // The second visit of the same file meets a token of the run's own key and passes it over; a token
        // under another key is wrapped like any content.
        vorelin::Fernet other_key(other_key_text);
        vorelin::RunResult result = vorelin::run_folder(RunMode::encrypt, key_, walk.list, recorder, stop,
                                                        batches(max_files, workers));
        QCOMPARE(result.done, std::size_t{1});
        QCOMPARE(result.count(vorelin::FileFailure::Cause::already_encrypted), std::size_t{1});
        QCOMPARE(key_.decrypt(vorelin::read_whole_file(root / "a")), std::string("content"));
        result = vorelin::run_folder(RunMode::decrypt, key_, walk.list, recorder, stop,
                                     batches(max_files, workers));
        QCOMPARE(result.done, std::size_t{1});
        QCOMPARE(vorelin::read_whole_file(root / "a"), std::string("content"));
        write_file(root / "a", other_key.encrypt("content"));
        result = vorelin::run_folder(RunMode::encrypt, key_, walk.list, recorder, stop,
                                     batches(max_files, workers));
        QCOMPARE(result.done, std::size_t{1});
        QVERIFY(fs::is_symlink(root / "link"));
        QCOMPARE(other_key.decrypt(key_.decrypt(vorelin::read_whole_file(root / "a"))),
                 std::string("content"));
    }

    // The stop is raised while the third file's progress is reported; the files committed by then keep their
    // new content, the rest their old.
    void stop_between_files_data() {
        QTest::addColumn<int>("max_files");
        QTest::addColumn<int>("workers");
        QTest::addColumn<int>("done");
        for (int workers : {1, 8}) {
            QTest::newRow(qPrintable(QString("batches of 1, %1 worker(s)").arg(workers)))
                << 1 << workers << 2;
            QTest::newRow(qPrintable(QString("batches of 2, %1 worker(s)").arg(workers)))
                << 2 << workers << 2;
            QTest::newRow(qPrintable(QString("batches of 4, %1 worker(s)").arg(workers)))
                << 4 << workers << 4;
        }
    }

    void stop_between_files() {
        QFETCH(int, max_files);
        QFETCH(int, workers);
        QFETCH(int, done);
        QTemporaryDir dir;
        fs::path root = dir.path().toStdString();
        Listed walk = numbered_files(root, 10);
        const std::vector<fs::path>& files = walk.files;
        for (std::size_t i = 0; i < files.size(); ++i) write_file(files[i], content_of(i));
        std::atomic<bool> stop{false};
        Recorder recorder;
        recorder.on_call = [&](std::size_t current) {
            if (current == 2) stop = true;
        };
        vorelin::RunResult result = vorelin::run_folder(RunMode::encrypt, key_, walk.list, recorder, stop,
                                                        batches(max_files, workers));
        QCOMPARE(result.end, End::cancelled);
        QCOMPARE(recorder.calls, positions(static_cast<std::size_t>(done) + 1));
        QVERIFY(!recorder.beyond_total);
        QCOMPARE(result.done, static_cast<std::size_t>(done));
        for (std::size_t i = 0; i < files.size(); ++i) {
            if (i < result.done)
                QVERIFY(decrypts_to(files[i], content_of(i)));
            else
                QCOMPARE(vorelin::read_whole_file(files[i]), content_of(i));
        }
        QCOMPARE(entries(root).size(), 10);
    }

    // The run's thread can be waiting for a file that no worker has taken yet: a loaded machine may leave a
    // worker without a processor for longer than the run's thread waits between its looks at the stop flag.
    // Here all of them share one processor; the run's thread and, from the moment the worker is started, a
    // busy thread take it first (real-time), so that the worker gets it only once the busy thread is done.
    void waits_for_a_worker_that_has_not_started() {
        cpu_set_t allowed;
        QCOMPARE(sched_getaffinity(0, sizeof allowed, &allowed), 0);
        int cpu = 0;
        while (!CPU_ISSET(cpu, &allowed)) ++cpu;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        const sched_param normal{}, first{2}, second{1};
        auto restore = qScopeGuard([&] {
            (void)sched_setscheduler(0, SCHED_OTHER, &normal);
            (void)sched_setaffinity(0, sizeof allowed, &allowed);
        });
        QTemporaryDir dir;
        const Listed walk = numbered_files(dir.path().toStdString(), 3);
        // The threads this one starts take its processor, and the normal class.
        QCOMPARE(sched_setaffinity(0, sizeof one, &one), 0);
        if (sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &first) != 0)
            QSKIP("holding a worker back needs real-time scheduling");

        bool busy_first = false;
        std::thread busy;
        Recorder recorder;
        recorder.on_call = [&](std::size_t current) {
            if (current != 0) return;
            busy = std::thread([] {
                const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
                while (std::chrono::steady_clock::now() < until) {
                }
            });
            busy_first = pthread_setschedparam(busy.native_handle(), SCHED_FIFO, &second) == 0;
        };
        std::atomic<bool> stop{false};
        const vorelin::RunResult result =
            vorelin::run_folder(RunMode::encrypt, key_, walk.list, recorder, stop, batches(0, 1));
        if (busy.joinable()) busy.join();
        QVERIFY(busy_first);
        QCOMPARE(result.end, End::completed);
        QCOMPARE(result.done, std::size_t{3});
        for (const fs::path& file : walk.files) QVERIFY(decrypts_to(file, ""));
    }
};

QTEST_GUILESS_MAIN(TestFolderRun)
#include "test_folder_run.moc"
