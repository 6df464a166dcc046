// The run loop: progress only for durable files, the files it touches after a failure, stopping.
#include <sys/stat.h>

#include <QTemporaryDir>
#include <QtTest>
#include <filesystem>
#include <fstream>
#include <functional>

#include "core/support_files.h"
#include "runs/file_read.h"
#include "runs/folder_run.h"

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

    void progress(std::size_t current, std::size_t total) override {
        calls.push_back(current);
        Q_ASSERT(total > current);
        for (std::size_t j = 0; j < current; ++j)
            if (is_new && !is_new(j)) earlier_not_new = true;
        if (on_call) on_call(current);
    }
};

// Built by append: g++ 12 warns falsely on "f" + std::to_string(i).
fs::path numbered(const fs::path& dir, std::size_t i) {
    std::string name(1, 'f');
    name.append(std::to_string(i));
    return dir / name;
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

    static vorelin::RunOptions batches(int max_files) {
        vorelin::RunOptions options;
        if (max_files > 0) options.batch.max_files = static_cast<std::size_t>(max_files);
        return options;
    }

    static void add_batch_rows(const char* name, std::function<void(QTestData&)> row) {
        for (int max_files : {1, 2, 0}) {
            QString label = QString("%1, %2").arg(
                name, max_files == 0 ? QString("default batches") : QString("batches of %1").arg(max_files));
            QTestData& data = QTest::newRow(qPrintable(label)) << max_files;
            row(data);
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
        QTest::addColumn<int>("count");
        for (int count : {0, 3, 20})
            add_batch_rows(qPrintable(QString("%1 files").arg(count)),
                           [count](QTestData& row) { row << count; });
    }

    void round_trip() {
        QFETCH(int, max_files);
        QFETCH(int, count);
        QTemporaryDir dir;
        std::vector<fs::path> files;
        for (int i = 0; i < count; ++i) {
            files.push_back(numbered(dir.path().toStdString(), static_cast<std::size_t>(i)));
            write_file(files.back(), content_of(static_cast<std::size_t>(i)));
        }
        std::atomic<bool> stop{false};

        Recorder encrypting;
        encrypting.is_new = [&](std::size_t j) { return decrypts_to(files[j], content_of(j)); };
        vorelin::RunResult result =
            vorelin::run_folder(RunMode::encrypt, key_, files, encrypting, stop, batches(max_files));
        QCOMPARE(result.end, End::completed);
        QCOMPARE(result.total, files.size());
        QCOMPARE(result.done, files.size());
        QVERIFY(result.failures.empty());
        QCOMPARE(encrypting.calls, positions(files.size()));
        QVERIFY2(!encrypting.earlier_not_new, "progress reported a file whose new content was not in place");
        for (std::size_t j = 0; j < files.size(); ++j) QVERIFY(decrypts_to(files[j], content_of(j)));

        Recorder decrypting;
        decrypting.is_new = [&](std::size_t j) {
            return vorelin::read_whole_file(files[j]) == content_of(j);
        };
        result = vorelin::run_folder(RunMode::decrypt, key_, files, decrypting, stop, batches(max_files));
        QCOMPARE(result.end, End::completed);
        QCOMPARE(result.done, files.size());
        QCOMPARE(result.skipped, std::size_t{0});
        QCOMPARE(decrypting.calls, positions(files.size()));
        QVERIFY(!decrypting.earlier_not_new);
        for (std::size_t j = 0; j < files.size(); ++j)
            QCOMPARE(vorelin::read_whole_file(files[j]), content_of(j));
        QCOMPARE(entries(dir.path().toStdString()).size(), count);
    }

    void encryption_passes_failed_files_over_data() {
        QTest::addColumn<int>("max_files");
        add_batch_rows("missing file and FIFO", [](QTestData&) {});
    }

    void encryption_passes_failed_files_over() {
        QFETCH(int, max_files);
        QTemporaryDir dir;
        fs::path root = dir.path().toStdString();
        std::vector<fs::path> files{root / "a", root / "gone", root / "b", root / "fifo", root / "c"};
        for (const char* name : {"a", "b", "c"}) write_file(root / name, name);
        QCOMPARE(mkfifo((root / "fifo").c_str(), 0644), 0);
        std::atomic<bool> stop{false};
        Recorder recorder;
        vorelin::RunResult result =
            vorelin::run_folder(RunMode::encrypt, key_, files, recorder, stop, batches(max_files));
        QCOMPARE(result.end, End::completed);
        QCOMPARE(result.done, std::size_t{3});
        QCOMPARE(recorder.calls, positions(5));
        QCOMPARE(result.failures.size(), std::size_t{2});
        QCOMPARE(result.failures[0].path, root / "gone");
        QCOMPARE(QString::fromStdString(result.failures[0].reason), QString("No such file or directory"));
        QCOMPARE(result.failures[1].path, root / "fifo");
        QCOMPARE(QString::fromStdString(result.failures[1].reason), QString("not a regular file"));
        for (const char* name : {"a", "b", "c"}) QVERIFY(decrypts_to(root / name, name));
    }

    // Rows give each file's kind in list order: "t" a token of this key, "p" plain content (no token),
    // "w" a token of another key, "m" a file missing after listing.
    void decryption_ends_at_first_bad_file_data() {
        QTest::addColumn<int>("max_files");
        QTest::addColumn<QString>("kinds");
        QTest::addColumn<End>("end");
        QTest::addColumn<int>("ends_at");  // position of the file that ended the loop, -1 for none
        struct Case {
            const char* name;
            const char* kinds;
            End end;
            int ends_at;
        };
        for (Case c : {Case{"wrong key at third file", "ttwtt", End::key_error, 2},
                       Case{"wrong key at first file", "wttt", End::key_error, 0},
                       Case{"missing file", "ttmt", End::file_error, 2},
                       Case{"plain files are passed over", "ptptp", End::completed, -1},
                       Case{"plain file, then wrong key", "tpttwt", End::key_error, 4}}) {
            add_batch_rows(c.name, [&](QTestData& row) { row << QString(c.kinds) << c.end << c.ends_at; });
        }
    }

    void decryption_ends_at_first_bad_file() {
        QFETCH(int, max_files);
        QFETCH(QString, kinds);
        QFETCH(End, end);
        QFETCH(int, ends_at);
        QTemporaryDir dir;
        fs::path root = dir.path().toStdString();
        vorelin::Fernet other_key(other_key_text);
        std::vector<fs::path> files;
        std::vector<std::string> before;
        for (int i = 0; i < kinds.size(); ++i) {
            files.push_back(numbered(root, static_cast<std::size_t>(i)));
            std::string plain = content_of(static_cast<std::size_t>(i));
            char kind = kinds[i].toLatin1();
            std::string content = kind == 't'   ? key_.encrypt(plain)
                                  : kind == 'w' ? other_key.encrypt(plain)
                                                : std::string(100, 'p');
            before.push_back(content);
            if (kind != 'm') write_file(files.back(), content);
        }
        std::atomic<bool> stop{false};
        Recorder recorder;
        vorelin::RunResult result =
            vorelin::run_folder(RunMode::decrypt, key_, files, recorder, stop, batches(max_files));

        std::size_t last = ends_at < 0 ? files.size() : static_cast<std::size_t>(ends_at);
        QCOMPARE(result.end, end);
        QCOMPARE(recorder.calls, positions(ends_at < 0 ? files.size() : last + 1));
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
        QCOMPARE(result.skipped, plain);
        if (ends_at >= 0) {
            QCOMPARE(result.stopped_at, files[last]);
            QCOMPARE(result.failures.size(), end == End::file_error ? std::size_t{1} : std::size_t{0});
        }
    }

    void file_reached_twice_is_handled_twice_data() {
        QTest::addColumn<int>("max_files");
        add_batch_rows("file and link to it", [](QTestData&) {});
    }

    void file_reached_twice_is_handled_twice() {
        QFETCH(int, max_files);
        QTemporaryDir dir;
        fs::path root = dir.path().toStdString();
        write_file(root / "a", "content");
        fs::create_symlink("a", root / "link");
        std::vector<fs::path> files{root / "a", root / "link"};
        std::atomic<bool> stop{false};
        Recorder recorder;
        vorelin::RunResult result =
            vorelin::run_folder(RunMode::encrypt, key_, files, recorder, stop, batches(max_files));
        QCOMPARE(result.done, std::size_t{2});
        QVERIFY(fs::is_symlink(root / "link"));
        std::string once = key_.decrypt(vorelin::read_whole_file(root / "a"));
        QCOMPARE(key_.decrypt(once), std::string("content"));

        result = vorelin::run_folder(RunMode::decrypt, key_, files, recorder, stop, batches(max_files));
        QCOMPARE(result.done, std::size_t{2});
        QCOMPARE(vorelin::read_whole_file(root / "a"), std::string("content"));
    }

    // The stop is raised while the third file's progress is reported; the files committed by then keep their
    // new content, the rest their old.
    void stop_between_files_data() {
        QTest::addColumn<int>("max_files");
        QTest::addColumn<int>("done");
        QTest::newRow("batches of 1") << 1 << 2;
        QTest::newRow("batches of 2") << 2 << 2;
        QTest::newRow("batches of 4") << 4 << 4;
    }

    void stop_between_files() {
        QFETCH(int, max_files);
        QFETCH(int, done);
        QTemporaryDir dir;
        fs::path root = dir.path().toStdString();
        std::vector<fs::path> files;
        for (std::size_t i = 0; i < 10; ++i) {
            files.push_back(numbered(root, static_cast<std::size_t>(i)));
            write_file(files.back(), content_of(i));
        }
        std::atomic<bool> stop{false};
        Recorder recorder;
        recorder.on_call = [&](std::size_t current) {
            if (current == 2) stop = true;
        };
        vorelin::RunResult result =
            vorelin::run_folder(RunMode::encrypt, key_, files, recorder, stop, batches(max_files));
        QCOMPARE(result.end, End::cancelled);
        QCOMPARE(recorder.calls, positions(static_cast<std::size_t>(done) + 1));
        QCOMPARE(result.done, static_cast<std::size_t>(done));
        for (std::size_t i = 0; i < files.size(); ++i) {
            if (i < result.done)
                QVERIFY(decrypts_to(files[i], content_of(i)));
            else
                QCOMPARE(vorelin::read_whole_file(files[i]), content_of(i));
        }
        QCOMPARE(entries(root).size(), 10);
    }
};

QTEST_GUILESS_MAIN(TestFolderRun)
#include "test_folder_run.moc"
