// Crash safety of folder runs: a run killed with SIGKILL at random moments, stopped, or ended by a failure
// leaves every file with its old or its complete new content, and no temporary beyond what is allowed.
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "keys/fernet.h"
#include "runs/file_read.h"
#include "runs/file_walk.h"

namespace fs = std::filesystem;

namespace {

const char* const key_text = "Ud2S5Lu8SO0kVXBCyN3ZJ6WfLpqm3bz8kJFfWZwQyxI=";
const char* const other_key_text = "7tP6mBGV7nVDoFtmQzXyVNT1tmtj4BAQRrxEU3LWTtw=";

bool is_temporary(const fs::path& path) {
    return path.filename().string().rfind(".vorelin-", 0) == 0;
}

void write_file(const fs::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

struct Outcome {
    bool finished = false;  // the tool ended by itself and reported
    int end = -1;
    std::size_t done = 0;
    std::size_t failures = 0;
};

struct State {
    std::size_t old_content = 0;
    std::size_t new_content = 0;
    std::size_t temporaries = 0;
};

}  // namespace

class TestCrashSafety : public QObject {
    Q_OBJECT

private:
    QTemporaryDir scratch_;
    fs::path folder_;
    vorelin::Fernet key_{key_text};
    std::map<fs::path, std::string> plain_;  // every file's original content
    std::map<fs::path, std::string> token_;  // and its encrypted form
    std::set<std::string> plain_contents_;
    QRandomGenerator random_;

    void reset(bool encrypted) {
        for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder_))
            if (entry.is_regular_file() && plain_.count(entry.path()) == 0) fs::remove(entry.path());
        for (const auto& [path, plain] : plain_) write_file(path, encrypted ? token_[path] : plain);
    }

    bool decrypts_to(const std::string& content, const std::string& plain) const {
        try {
            return key_.decrypt(content) == plain;
        } catch (const vorelin::InvalidToken&) {
            return false;
        }
    }

    bool decrypts_to_some_file(const std::string& content) const {
        try {
            return plain_contents_.count(key_.decrypt(content)) != 0;
        } catch (const vorelin::InvalidToken&) {
            return false;
        }
    }

    // Checks every file in the folder; `any_temporary` allows one named temporary of any content, which a
    // file system without unnamed temporaries can leave.
    State inspect(bool encrypting, bool any_temporary) {
        State state;
        for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder_)) {
            if (entry.is_directory()) continue;
            const fs::path& path = entry.path();
            std::string content = vorelin::read_whole_file(path);
            auto known = plain_.find(path);
            if (known != plain_.end()) {
                const std::string& before = encrypting ? known->second : token_[path];
                if (content == before) {
                    ++state.old_content;
                } else if (encrypting ? decrypts_to(content, known->second) : content == known->second) {
                    ++state.new_content;
                } else {
                    [&] {
                        QFAIL(qPrintable("partial content in " + QString::fromStdString(path.string())));
                    }();
                }
            } else if (is_temporary(path)) {
                ++state.temporaries;
                bool complete =
                    encrypting ? decrypts_to_some_file(content) : plain_contents_.count(content) != 0;
                if (!complete && !any_temporary)
                    [&] {
                        QFAIL(qPrintable("incomplete temporary " + QString::fromStdString(path.string())));
                    }();
            } else {
                [&] { QFAIL(qPrintable("unexpected file " + QString::fromStdString(path.string()))); }();
            }
        }
        [&] { QCOMPARE(state.old_content + state.new_content, plain_.size()); }();
        return state;
    }

    void start(QProcess& process, bool encrypting, const QString& fault, const char* key, int stop_after_ms,
               int batch_files = 0) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        if (!fault.isEmpty()) {
            env.insert("LD_PRELOAD", VORELIN_FAULT_SHIM);
            env.insert("VORELIN_FAULT", fault);
            env.insert("ASAN_OPTIONS", "detect_leaks=0:verify_asan_link_order=0");
        }
        process.setProcessEnvironment(env);
        QStringList args{encrypting ? "encrypt" : "decrypt", key, QString::fromStdString(folder_.string())};
        args << QString::number(stop_after_ms);
        if (batch_files > 0) args << QString::number(batch_files);
        process.start(VORELIN_RUN_TOOL, args);
        [&] {
            QVERIFY(process.waitForStarted());
            while (!process.canReadLine())
                QVERIFY2(process.waitForReadyRead(30000), "the run tool did not start");
            QCOMPARE(process.readLine().trimmed(), QByteArray("started"));
        }();
    }

    Outcome finish(QProcess& process) {
        Outcome outcome;
        [&] { QVERIFY2(process.waitForFinished(60000), "the run tool did not end"); }();
        QByteArray line = process.readAll().trimmed();
        unsigned long long done = 0, skipped = 0, failures = 0;
        if (process.exitStatus() == QProcess::NormalExit &&
            std::sscanf(line.constData(), "end=%d done=%llu skipped=%llu failures=%llu", &outcome.end, &done,
                        &skipped, &failures) == 4) {
            outcome.finished = true;
            outcome.done = done;
            outcome.failures = failures;
        }
        return outcome;
    }

private slots:
    void initTestCase() {
        QVERIFY(scratch_.isValid());
        folder_ = fs::path(scratch_.path().toStdString()) / "folder";
        for (const char* dir : {"", "a", "a/b", "c"}) fs::create_directories(folder_ / dir);
        quint32 seed = QRandomGenerator::global()->generate();
        qInfo("random seed %u", seed);
        random_.seed(seed);
        // Mostly small files, a few of some MiB, so that kills land in writes, syncs and renames alike.
        const char* dirs[] = {"", "a", "a/b", "c"};
        for (int i = 0; i < 28; ++i) {
            std::size_t size =
                i < 24 ? random_.bounded(65536) : (std::size_t{1} << 20) * static_cast<std::size_t>(i - 23);
            if (i == 0) size = 0;
            std::string content(size, '\0');
            for (char& c : content) c = static_cast<char>(random_.bounded(256));
            content.insert(0, std::to_string(i));  // every file different
            fs::path path = folder_ / dirs[i % 4] / ("file" + std::to_string(i));
            plain_[path] = content;
            token_[path] = key_.encrypt(content);
            plain_contents_.insert(content);
        }
    }

    void kill_at_random_moments_data() {
        QTest::addColumn<bool>("encrypting");
        QTest::addColumn<QString>("fault");
        QTest::addColumn<int>("batch_files");
        QTest::addColumn<int>("kills");
        QTest::newRow("encrypt") << true << "" << 0 << 20;
        QTest::newRow("decrypt") << false << "" << 0 << 20;
        QTest::newRow("encrypt, batches of 3 files") << true << "" << 3 << 15;
        QTest::newRow("decrypt, batches of 3 files") << false << "" << 3 << 15;
        QTest::newRow("encrypt, named temporaries") << true << "no-tmpfile" << 0 << 8;
        QTest::newRow("decrypt, named temporaries") << false << "no-tmpfile" << 0 << 8;
        // One folder without unnamed temporaries among folders with them.
        QTest::newRow("encrypt, named temporaries in one folder") << true << "no-tmpfile-in:b" << 0 << 8;
        QTest::newRow("decrypt, named temporaries in one folder") << false << "no-tmpfile-in:b" << 0 << 8;
    }

    void kill_at_random_moments() {
        QFETCH(bool, encrypting);
        QFETCH(QString, fault);
        QFETCH(int, batch_files);
        QFETCH(int, kills);
        bool named = !fault.isEmpty();

        // An undisturbed run first, for its duration and to see that it completes.
        reset(!encrypting);
        QProcess calibration;
        auto begin = std::chrono::steady_clock::now();
        start(calibration, encrypting, fault, key_text, -1, batch_files);
        Outcome outcome = finish(calibration);
        auto duration = std::chrono::steady_clock::now() - begin;
        QVERIFY(outcome.finished);
        QCOMPARE(outcome.end, 0);
        QCOMPARE(outcome.done, plain_.size());
        State state = inspect(encrypting, false);
        QCOMPARE(state.new_content, plain_.size());
        QCOMPARE(state.temporaries, std::size_t{0});

        auto span = std::chrono::duration_cast<std::chrono::microseconds>(duration).count();
        int midway = 0, untouched = 0, with_temporary = 0;
        for (int kill = 0; kill < kills; ++kill) {
            reset(!encrypting);
            QProcess process;
            start(process, encrypting, fault, key_text, -1, batch_files);
            std::this_thread::sleep_for(
                std::chrono::microseconds(random_.bounded(static_cast<quint32>(span))));
            process.kill();
            (void)finish(process);
            state = inspect(encrypting, named);
            if (QTest::currentTestFailed()) return;
            QVERIFY2(state.temporaries <= 1, "more than one temporary after a kill");
            if (state.new_content > 0 && state.old_content > 0) ++midway;
            if (state.new_content == 0) ++untouched;
            if (state.temporaries > 0) ++with_temporary;
        }
        qInfo("%d kills: %d before any file was replaced, %d amid the replacements, %d left a temporary",
              kills, untouched, midway, with_temporary);
        // One batch takes the whole folder by default, so that its kills mostly land before the renames;
        // small batches and named temporaries, one file at a time, must show kills amid them.
        if (batch_files > 0 || fault == "no-tmpfile")
            QVERIFY2(midway > 0, "no kill landed amid the replacements");
    }

    // Rows: stop after a random time, a failure injected in a run with named temporaries, a wrong key.
    void ordinary_end_leaves_no_temporary_data() {
        QTest::addColumn<bool>("encrypting");
        QTest::addColumn<QString>("fault");
        QTest::addColumn<bool>("stopped");
        QTest::addColumn<bool>("wrong_key");
        QTest::addColumn<int>("end");
        for (int repeat = 0; repeat < 4; ++repeat) {
            QTest::addRow("encrypt, stopped %d", repeat) << true << "" << true << false << -1;
            QTest::addRow("decrypt, stopped %d", repeat) << false << "" << true << false << -1;
            QTest::addRow("encrypt with named temporaries, stopped %d", repeat)
                << true << "no-tmpfile" << true << false << -1;
            QTest::addRow("decrypt with named temporaries, stopped %d", repeat)
                << false << "no-tmpfile" << true << false << -1;
        }
        QTest::newRow("encrypt with named temporaries, a write fails")
            << true << "no-tmpfile,write:7" << false << false << 0;
        QTest::newRow("encrypt, fsync fails") << true << "fsync" << false << false << 0;
        QTest::newRow("decrypt with named temporaries, a rename fails")
            << false << "no-tmpfile,rename" << false << false << 2;
        QTest::newRow("decrypt, wrong key") << false << "" << false << true << 1;
        QTest::newRow("decrypt with named temporaries in one folder, a rename fails")
            << false << "no-tmpfile-in:b,rename" << false << false << 2;
    }

    void ordinary_end_leaves_no_temporary() {
        QFETCH(bool, encrypting);
        QFETCH(QString, fault);
        QFETCH(bool, stopped);
        QFETCH(bool, wrong_key);
        QFETCH(int, end);
        reset(!encrypting);
        QProcess process;
        start(process, encrypting, fault, wrong_key ? other_key_text : key_text,
              stopped ? static_cast<int>(random_.bounded(60)) : -1);
        Outcome outcome = finish(process);
        QVERIFY(outcome.finished);
        if (stopped)
            QVERIFY(outcome.end == 0 || outcome.end == 3);
        else
            QCOMPARE(outcome.end, end);
        State state = inspect(encrypting, false);
        QCOMPARE(state.temporaries, std::size_t{0});
        QCOMPARE(state.new_content, outcome.done);
        if (!stopped && end != 0) QCOMPARE(outcome.done, std::size_t{0});  // the first file already failed
        if (end == 0 && !stopped) QCOMPARE(outcome.done + outcome.failures, plain_.size());
        // What was done is a prefix of the walk when nothing failed.
        if (stopped) {
            vorelin::FileList order = vorelin::collect_files(folder_);
            for (std::size_t i = 0; i < order.size(); ++i) {
                std::string content = vorelin::read_whole_file(order.path(i));
                bool is_new =
                    encrypting ? content != plain_[order.path(i)] : content == plain_[order.path(i)];
                QCOMPARE(is_new, i < outcome.done);
            }
        }
    }
};

QTEST_GUILESS_MAIN(TestCrashSafety)
#include "test_crash_safety.moc"
