// Crash safety of folder runs: a run killed with SIGKILL at random moments or right after any one of its
// system calls, stopped, or ended by a failure leaves every file with its old or its complete new content,
// and whatever temporary a kill leaves is cleared by the next run and never handled as a file.
#include <sys/stat.h>

#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "keys/fernet.h"
#include "runs/file_read.h"
#include "runs/file_walk.h"
#include "runs/leftovers.h"
#include "support/fault_process.h"
#include "support/files.h"

namespace fs = std::filesystem;

using test::write_file;

namespace {

const char* const key_text = "Ud2S5Lu8SO0kVXBCyN3ZJ6WfLpqm3bz8kJFfWZwQyxI=";
const char* const other_key_text = "7tP6mBGV7nVDoFtmQzXyVNT1tmtj4BAQRrxEU3LWTtw=";

bool is_temporary(const fs::path& path) {
    return path.filename().string().rfind(".vorelin-", 0) == 0;
}

struct Outcome {
    bool finished = false;  // the tool ended by itself and reported
    int end = -1;
    std::size_t done = 0;
    std::size_t failures = 0;
    QStringList lines;  // everything the tool printed after "started"
};

struct State {
    std::size_t old_content = 0;
    std::size_t new_content = 0;
    std::size_t temporaries = 0;
};

// A folder of files whose original and encrypted contents are known.
struct Tree {
    fs::path folder;
    std::map<fs::path, std::string> plain;  // every file's original content
    std::map<fs::path, std::string> token;  // and its encrypted form
    std::set<std::string> plain_contents;
};

// How often the run made each call that the shim can kill at, from the shim's count file.
std::map<QString, int> read_counts(const QString& path) {
    std::map<QString, int> counts;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return counts;
    for (const QByteArray& line : file.readAll().split('\n')) {
        QList<QByteArray> words = line.split(' ');
        if (words.size() == 2) counts[QString::fromLatin1(words[0])] = words[1].toInt();
    }
    return counts;
}

}  // namespace

class TestCrashSafety : public QObject {
    Q_OBJECT

private:
    QTemporaryDir scratch_;
    vorelin::Fernet key_{key_text};
    Tree mixed_;  // for the random kills and the ordinary ends
    Tree small_;  // for the kills at every call: few files, so that every call can be tried
    QRandomGenerator random_;

    void add_file(Tree& tree, const fs::path& path, std::string content) {
        tree.plain[path] = content;
        tree.token[path] = key_.encrypt(content);
        tree.plain_contents.insert(std::move(content));
    }

    std::string random_bytes(std::size_t size) {
        std::string content(size, '\0');
        for (char& c : content) c = static_cast<char>(random_.bounded(256));
        return content;
    }

    static void reset(const Tree& tree, bool encrypted) {
        for (const fs::directory_entry& entry : fs::recursive_directory_iterator(tree.folder))
            if (entry.is_regular_file() && tree.plain.count(entry.path()) == 0) fs::remove(entry.path());
        for (const auto& [path, plain] : tree.plain)
            write_file(path, encrypted ? tree.token.at(path) : plain);
    }

    bool decrypts_to(const std::string& content, const std::string& plain) const {
        try {
            return key_.decrypt(content) == plain;
        } catch (const vorelin::InvalidToken&) {
            return false;
        }
    }

    // Checks every file in the folder: each holds its old or its complete new content. Temporaries are
    // counted; the next run must clear them (see recover).
    State inspect(const Tree& tree, bool encrypting) {
        State state;
        for (const fs::directory_entry& entry : fs::recursive_directory_iterator(tree.folder)) {
            if (entry.is_directory()) continue;
            const fs::path& path = entry.path();
            std::string content = vorelin::read_whole_file(path);
            auto known = tree.plain.find(path);
            if (known != tree.plain.end()) {
                const std::string& before = encrypting ? known->second : tree.token.at(path);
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
            } else {
                [&] { QFAIL(qPrintable("unexpected file " + QString::fromStdString(path.string()))); }();
            }
        }
        [&] { QCOMPARE(state.old_content + state.new_content, tree.plain.size()); }();
        return state;
    }

    // The next run after a kill: a decryption to the end, which must clear every temporary the kill left
    // before it walks the folder and handle none of them as a file. Afterwards every file is plain again and
    // nothing else is in the folder.
    void recover(const Tree& tree) {
        QProcess process;
        start(process, tree, false, "", key_text, -1);
        Outcome outcome = finish(process);
        [&] {
            QVERIFY(outcome.finished);
            QCOMPARE(outcome.end, 0);
            QCOMPARE(outcome.failures, std::size_t{0});
            State state = inspect(tree, false);
            QCOMPARE(state.temporaries, std::size_t{0});
            QCOMPARE(state.new_content, tree.plain.size());
        }();
    }

    void start(QProcess& process, const Tree& tree, bool encrypting, const QString& fault, const char* key,
               int stop_after_ms, int batch_files = 0) {
        process.setProcessEnvironment(test::fault_environment(fault));
        QStringList args{encrypting ? "encrypt" : "decrypt", key,
                         QString::fromStdString(tree.folder.string())};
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
        if (process.exitStatus() != QProcess::NormalExit) return outcome;
        for (const QByteArray& line : process.readAll().split('\n')) {
            if (!line.isEmpty()) outcome.lines << QString::fromUtf8(line);
            unsigned long long done = 0, skipped = 0, failures = 0;
            if (std::sscanf(line.constData(), "end=%d done=%llu skipped=%llu failures=%llu", &outcome.end,
                            &done, &skipped, &failures) == 4) {
                outcome.finished = true;
                outcome.done = done;
                outcome.failures = failures;
            }
        }
        return outcome;
    }

private slots:
    void initTestCase() {
        QVERIFY(scratch_.isValid());
        // VORELIN_CRASH_SEED replays the random sizes and kill moments of an earlier run.
        bool seeded = false;
        quint32 seed = qEnvironmentVariable("VORELIN_CRASH_SEED").toUInt(&seeded);
        if (!seeded) seed = QRandomGenerator::global()->generate();
        qInfo("random seed %u (set VORELIN_CRASH_SEED=%u to replay)", seed, seed);
        random_.seed(seed);
        const char* dirs[] = {"", "a", "a/b", "c"};

        // Mostly small files, a few of some MiB. In one batch for the whole folder most random kills land
        // while files are read and written, before the renames; small batches spread them over syncs and
        // renames.
        mixed_.folder = fs::path(scratch_.path().toStdString()) / "mixed";
        for (const char* dir : dirs) fs::create_directories(mixed_.folder / dir);
        for (int i = 0; i < 28; ++i) {
            std::size_t size =
                i < 24 ? random_.bounded(65536) : (std::size_t{1} << 20) * static_cast<std::size_t>(i - 23);
            if (i == 0) size = 0;
            std::string content = random_bytes(size);
            content.insert(0, std::to_string(i));  // every file different
            add_file(mixed_, mixed_.folder / dirs[i % 4] / ("file" + std::to_string(i)), std::move(content));
        }

        // An empty file, small ones, and one that is read in two pieces, in four folders.
        small_.folder = fs::path(scratch_.path().toStdString()) / "small";
        for (const char* dir : dirs) fs::create_directories(small_.folder / dir);
        const std::size_t sizes[] = {0, 100, 5000, 70000, 300000, (1u << 20) + 100000};
        for (std::size_t i = 0; i < std::size(sizes); ++i) {
            std::string content = std::to_string(i) + random_bytes(sizes[i]);
            add_file(small_, small_.folder / dirs[i % 4] / ("f" + std::to_string(i)), std::move(content));
        }
    }

    // Kills the run right after each call of each kind that it makes, one kill a run: with the default
    // batches, with batches of one file (the path of large files and a run's last file), with named
    // temporaries, with syncfs refused, so that each file and folder is synced by itself, and by the chain.
    void kill_after_every_call_data() {
        QTest::addColumn<bool>("encrypting");
        QTest::addColumn<QString>("fault");
        QTest::addColumn<int>("batch_files");
        for (bool encrypting : {true, false}) {
            const char* mode = encrypting ? "encrypt" : "decrypt";
            QTest::addRow("%s", mode) << encrypting << "" << 0;
            QTest::addRow("%s, batches of 1 file", mode) << encrypting << "" << 1;
            QTest::addRow("%s, batches of 2 files", mode) << encrypting << "" << 2;
            QTest::addRow("%s, named temporaries", mode) << encrypting << "no-tmpfile" << 0;
            QTest::addRow("%s, synced file by file", mode) << encrypting << "syncfs" << 0;
            // Where a rename over a file is not atomic (FUSE here): the file moved aside, the new one moved
            // in.
            QTest::addRow("%s, by the move-aside chain", mode) << encrypting << "statfs:65735546" << 0;
            // As on a share (NFS here): each folder's files in flight under their names, moved aside
            // together, then in.
            QTest::addRow("%s, named temporaries by the move-aside chain", mode)
                << encrypting << "no-tmpfile,statfs:6969" << 0;
        }
    }

    void kill_after_every_call() {
        QFETCH(bool, encrypting);
        QFETCH(QString, fault);
        QFETCH(int, batch_files);

        // A run to the end under the shim counts the calls.
        QString count_file = scratch_.filePath("counts");
        QString counting = "count:" + count_file + (fault.isEmpty() ? "" : "," + fault);
        reset(small_, !encrypting);
        QProcess counted;
        start(counted, small_, encrypting, counting, key_text, -1, batch_files);
        Outcome outcome = finish(counted);
        QVERIFY(outcome.finished);
        QCOMPARE(outcome.done, small_.plain.size());
        std::map<QString, int> counts = read_counts(count_file);
        QVERIFY2(counts["renameat"] >= static_cast<int>(small_.plain.size()), "the shim counted no renames");

        int kills = 0, with_temporary = 0, outlived = 0;
        const bool by_chain = fault.contains("statfs:");
        for (const auto& [call, count] : counts) {
            for (int n = 1; n <= count; ++n) {
                reset(small_, !encrypting);
                QString kill = QString("kill:%1:%2").arg(call).arg(n) + (fault.isEmpty() ? "" : "," + fault);
                QProcess process;
                start(process, small_, encrypting, kill, key_text, -1, batch_files);
                outcome = finish(process);
                // By the chain, a kill between its renames leaves a file under its aside name: only the next
                // run puts it back.
                State state;
                if (!by_chain || outcome.finished) {
                    state = inspect(small_, encrypting);
                } else {
                    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(small_.folder))
                        state.temporaries += is_temporary(entry.path()) ? 1 : 0;
                }
                if (outcome.finished) {
                    // Batches close by age too, so a run may make fewer calls than the counted one; then it
                    // must simply have done everything.
                    ++outlived;
                    QCOMPARE(outcome.done, small_.plain.size());
                    QCOMPARE(state.new_content, small_.plain.size());
                    QCOMPARE(state.temporaries, std::size_t{0});
                    continue;
                }
                if (QTest::currentTestFailed()) return qWarning("after %s", qPrintable(kill));
                if (state.temporaries > 0) ++with_temporary;
                recover(small_);
                if (QTest::currentTestFailed()) return qWarning("in the run after %s", qPrintable(kill));
                ++kills;
            }
        }
        qInfo(
            "%d kills (linkat %d, renameat %d, fsync %d, syncfs %d, write %d); %d left a temporary; %d runs "
            "ended before their call came",
            kills, counts["linkat"], counts["renameat"], counts["fsync"], counts["syncfs"], counts["write"],
            with_temporary, outlived);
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
        QTest::newRow("encrypt, named temporaries, batches of 3 files") << true << "no-tmpfile" << 3 << 15;
        QTest::newRow("decrypt, named temporaries, batches of 3 files") << false << "no-tmpfile" << 3 << 15;
        // One folder without unnamed temporaries among folders with them.
        QTest::newRow("encrypt, named temporaries in one folder") << true << "no-tmpfile-in:b" << 0 << 8;
        QTest::newRow("decrypt, named temporaries in one folder") << false << "no-tmpfile-in:b" << 0 << 8;
    }

    void kill_at_random_moments() {
        QFETCH(bool, encrypting);
        QFETCH(QString, fault);
        QFETCH(int, batch_files);
        QFETCH(int, kills);

        // An undisturbed run first, for its duration and to see that it completes.
        reset(mixed_, !encrypting);
        QProcess calibration;
        auto begin = std::chrono::steady_clock::now();
        start(calibration, mixed_, encrypting, fault, key_text, -1, batch_files);
        Outcome outcome = finish(calibration);
        auto duration = std::chrono::steady_clock::now() - begin;
        QVERIFY(outcome.finished);
        QCOMPARE(outcome.end, 0);
        QCOMPARE(outcome.done, mixed_.plain.size());
        State state = inspect(mixed_, encrypting);
        QCOMPARE(state.new_content, mixed_.plain.size());
        QCOMPARE(state.temporaries, std::size_t{0});

        auto span = std::chrono::duration_cast<std::chrono::microseconds>(duration).count();
        int midway = 0, untouched = 0, with_temporary = 0;
        for (int kill = 0; kill < kills; ++kill) {
            reset(mixed_, !encrypting);
            QProcess process;
            start(process, mixed_, encrypting, fault, key_text, -1, batch_files);
            std::this_thread::sleep_for(
                std::chrono::microseconds(random_.bounded(static_cast<quint32>(span))));
            process.kill();
            // A run that ended before its kill was faster than the undisturbed one (the machine is shared):
            // later kills come sooner.
            if (finish(process).finished) span = span * 3 / 4;
            state = inspect(mixed_, encrypting);
            if (QTest::currentTestFailed()) return;
            if (state.new_content > 0 && state.old_content > 0) ++midway;
            if (state.new_content == 0) ++untouched;
            if (state.temporaries > 0) ++with_temporary;
            recover(mixed_);
            if (QTest::currentTestFailed()) return;
        }
        qInfo("%d kills: %d before any file was replaced, %d amid the replacements, %d left a temporary",
              kills, untouched, midway, with_temporary);
        // One batch takes the whole folder by default, so that its kills mostly land before the renames;
        // small batches must show kills amid them.
        if (batch_files > 0) QVERIFY2(midway > 0, "no kill landed amid the replacements");
    }

    // A rename is durable only once its folder is synced: when that sync fails, no file of the batch may be
    // reported done, although each already holds its new content for the running system.
    void failed_folder_sync_reports_nothing_done_data() {
        QTest::addColumn<bool>("encrypting");
        QTest::addColumn<int>("batch_files");
        QTest::newRow("encrypt, one batch") << true << 0;
        QTest::newRow("encrypt, batches of 1 file") << true << 1;
        QTest::newRow("decrypt, batches of 3 files") << false << 3;
    }

    void failed_folder_sync_reports_nothing_done() {
        QFETCH(bool, encrypting);
        QFETCH(int, batch_files);
        reset(mixed_, !encrypting);
        QProcess process;
        start(process, mixed_, encrypting, "fsync-dir", key_text, -1, batch_files);
        Outcome outcome = finish(process);
        QVERIFY(outcome.finished);
        QCOMPARE(outcome.done, std::size_t{0});
        if (encrypting) {
            QCOMPARE(outcome.end, 0);
            QCOMPARE(outcome.failures, mixed_.plain.size());
        } else {
            QCOMPARE(outcome.end, 2);
        }
        State state = inspect(mixed_, encrypting);
        QCOMPARE(state.temporaries, std::size_t{0});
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
            // As on a share (NFS here), the later files' named temporaries in flight when it stops.
            QTest::addRow("encrypt with named temporaries in flight, stopped %d", repeat)
                << true << "no-tmpfile,statfs:6969" << true << false << -1;
            QTest::addRow("decrypt with named temporaries in flight, stopped %d", repeat)
                << false << "no-tmpfile,statfs:6969" << true << false << -1;
        }
        QTest::newRow("decrypt with named temporaries in flight, a rename fails")
            << false << "no-tmpfile,statfs:6969,rename" << false << false << 2;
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
        reset(mixed_, !encrypting);
        QProcess process;
        start(process, mixed_, encrypting, fault, wrong_key ? other_key_text : key_text,
              stopped ? static_cast<int>(random_.bounded(60)) : -1);
        Outcome outcome = finish(process);
        QVERIFY(outcome.finished);
        if (stopped)
            QVERIFY(outcome.end == 0 || outcome.end == 3);
        else
            QCOMPARE(outcome.end, end);
        State state = inspect(mixed_, encrypting);
        QCOMPARE(state.temporaries, std::size_t{0});
        QCOMPARE(state.new_content, outcome.done);
        if (!stopped && end != 0) QCOMPARE(outcome.done, std::size_t{0});  // the first file already failed
        if (end == 0 && !stopped) QCOMPARE(outcome.done + outcome.failures, mixed_.plain.size());
        // What was done is a prefix of the walk when nothing failed.
        if (stopped) {
            vorelin::FileList order = vorelin::collect_files(mixed_.folder);
            for (std::size_t i = 0; i < order.size(); ++i) {
                std::string content = vorelin::read_whole_file(order.path(i));
                const std::string& plain = mixed_.plain.at(order.path(i));
                bool is_new = encrypting ? content != plain : content == plain;
                QCOMPARE(is_new, i < outcome.done);
            }
        }
    }
    // A decryption ends at the first file that cannot be moved in, also amid a batch: the files after it keep
    // their tokens, and the report counts only the files before it and names the one it ended at.
    void decryption_batch_stops_at_failed_file_data() {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<int>("ends_at");  // the file's place in the list; -1: the one whose call failed
        QTest::newRow("the second link fails") << "fail:linkat:2" << 1;
        QTest::newRow("the second rename fails") << "fail:renameat:2" << 1;
        // As on a share (NFS here), the chain's steps go for the whole folder at once, each step's calls in
        // no set order: the failed call may be any file's, and the run ends at that file all the same.
        const QString share = "no-tmpfile,statfs:6969,";
        QTest::newRow("by the chain, a move aside fails") << share + "fail:renameat:2" << -1;
        QTest::newRow("by the chain, a move in fails") << share + "fail:renameat:5" << -1;
        QTest::newRow("by the chain, the moves aside not made durable") << share + "fail-dir-sync:2" << 0;
    }

    void decryption_batch_stops_at_failed_file() {
        QFETCH(QString, fault);
        QFETCH(int, ends_at);
        QTemporaryDir dir(scratch_.filePath("batch-XXXXXX"));
        Tree tree;
        tree.folder = dir.path().toStdString();
        for (const char* name : {"a", "b", "c"})
            write_file(tree.folder / name, key_.encrypt(std::string("plain ") + name));
        std::vector<fs::path> order;  // the run's, which is the file system's
        {
            vorelin::FileList list = vorelin::collect_files(tree.folder);
            for (std::size_t i = 0; i < list.size(); ++i) order.push_back(list.path(i));
        }
        QCOMPARE(order.size(), std::size_t{3});
        std::vector<std::string> before;
        for (const fs::path& file : order) before.push_back(vorelin::read_whole_file(file));

        QProcess process;
        start(process, tree, false, fault, key_text, -1);  // one batch holds all three
        Outcome outcome = finish(process);
        QVERIFY(outcome.finished);
        const QString report = outcome.lines.join('\n');
        // The system's reason, then the step it failed at.
        int failed_at = -1;
        for (std::size_t i = 0; i < order.size(); ++i) {
            const QString failed =
                "failed: " + QString::fromStdString(order[i].string()) + ": Input/output error (";
            if (std::any_of(outcome.lines.begin(), outcome.lines.end(),
                            [&](const QString& line) { return line.startsWith(failed); }))
                failed_at = static_cast<int>(i);
        }
        QVERIFY2(failed_at >= 0 && (ends_at < 0 || failed_at == ends_at),
                 qPrintable("the file the run ended at is not named: " + report));
        QVERIFY2(outcome.end == 2 && outcome.done == static_cast<std::size_t>(failed_at),
                 qPrintable("the run did not end at the file that failed: " + report));
        for (std::size_t i = 0; i < order.size(); ++i) {
            QVERIFY2(fs::exists(order[i]), qPrintable(QString::fromStdString(order[i].string()) +
                                                      " is gone after the run: " + report));
            const std::string now = vorelin::read_whole_file(order[i]);
            if (static_cast<int>(i) < failed_at)
                QCOMPARE(now, key_.decrypt(before[i]));
            else
                QVERIFY2(now == before[i],
                         qPrintable(QString::fromStdString(order[i].string()) +
                                    " does not hold its token after the run ended: " + report));
        }
        QCOMPARE(test::entries(tree.folder), (QStringList{"a", "b", "c"}));
    }

    // The chain's steps for a whole folder at once, as on a share (NFS here): where the folder's sync after a
    // step fails, no file counts as done. Before the new contents are in, each file keeps its old content and
    // nothing stays; after, each holds its new content, its old copy and record stay for the next run, named,
    // and the next run finishes the chain.
    void chain_step_not_made_durable_data() {
        QTest::addColumn<int>("sync");  // the folder sync that fails: of the new names, the moves aside, in
        QTest::addColumn<bool>("moved_in");
        QTest::newRow("the new contents' names") << 1 << false;
        QTest::newRow("the moves aside") << 2 << false;
        QTest::newRow("the moves in") << 3 << true;
    }

    void chain_step_not_made_durable() {
        QFETCH(int, sync);
        QFETCH(bool, moved_in);
        QTemporaryDir dir(scratch_.filePath("chain-XXXXXX"));
        Tree tree;
        tree.folder = dir.path().toStdString();
        for (const char* name : {"a", "b", "c"}) add_file(tree, tree.folder / name, std::string(3000, *name));
        reset(tree, false);
        QProcess process;
        start(process, tree, true, "no-tmpfile,statfs:6969,fail-dir-sync:" + QString::number(sync), key_text,
              -1);
        Outcome outcome = finish(process);
        QVERIFY(outcome.finished);
        const QString report = outcome.lines.join('\n');
        QVERIFY2(outcome.done == 0 && outcome.failures == 3, qPrintable(report));
        const qsizetype left = std::count_if(outcome.lines.begin(), outcome.lines.end(),
                                             [](const QString& line) { return line.startsWith("left: "); });
        QCOMPARE(left, moved_in ? 6 : 0);
        QCOMPARE(test::entries(tree.folder).size(), 3 + left);
        for (const auto& [path, plain] : tree.plain) {
            const std::string now = vorelin::read_whole_file(path);
            QVERIFY2(moved_in ? decrypts_to(now, plain) : now == plain, path.c_str());
        }
        // The next run finishes the chains before it walks: the files keep their tokens.
        QProcess next;
        start(next, tree, true, "", key_text, -1);
        outcome = finish(next);
        QVERIFY(outcome.finished);
        QCOMPARE(test::entries(tree.folder), (QStringList{"a", "b", "c"}));
        for (const auto& [path, plain] : tree.plain)
            QVERIFY(decrypts_to(vorelin::read_whole_file(path), plain));
    }

    // A temporary that gets a name, in the folder or outside it, may be opened by no one but its owner from
    // the moment it is created: a handle opened then would read the plaintext whatever mode it gets later.
    // The run stops at each one it creates.
    void named_temporaries_are_private() {
        QTemporaryDir dir(scratch_.filePath("private-XXXXXX")), outside(scratch_.filePath("outside-XXXXXX"));
        Tree tree;
        tree.folder = dir.path().toStdString();
        for (const char* name : {"a", "b"}) {
            write_file(tree.folder / name, key_.encrypt(std::string(100000, *name)));
            QCOMPARE(chmod((tree.folder / name).c_str(), 0600), 0);
        }
        // The usual umask, which leaves a file created with a wider mode open to others.
        const mode_t umask_before = umask(022);
        auto restore = qScopeGuard([&] { umask(umask_before); });
        QProcess process;
        QProcessEnvironment env = test::fault_environment("no-tmpfile,stop-create");
        for (const char* variable : {"TMPDIR", "XDG_RUNTIME_DIR"}) env.insert(variable, outside.path());
        process.setProcessEnvironment(env);
        process.start(VORELIN_RUN_TOOL, {"decrypt", key_text, dir.path()});
        QVERIFY(process.waitForStarted());
        int stops = 0;
        QStringList open_to_others;
        while (test::wait_until_stopped(process.processId(), 30000)) {
            ++stops;
            for (const QString& where : {dir.path(), outside.path()}) {
                for (const fs::directory_entry& entry : fs::directory_iterator(where.toStdString())) {
                    struct stat st {};
                    if (!vorelin::is_temporary_name(entry.path().filename().string()) ||
                        lstat(entry.path().c_str(), &st) != 0)
                        continue;
                    if ((st.st_mode & 077) != 0)
                        open_to_others << QString("%1 (mode %2)")
                                              .arg(QString::fromStdString(entry.path().string()))
                                              .arg(st.st_mode & 07777, 0, 8);
                }
            }
            kill(static_cast<pid_t>(process.processId()), SIGCONT);
        }
        Outcome outcome = finish(process);
        QVERIFY2(stops > 0, "no temporary was created under a name");
        QVERIFY2(open_to_others.isEmpty(),
                 qPrintable("a named temporary was open to others: " + open_to_others.join(", ")));
        QVERIFY(outcome.finished);
        QCOMPARE(outcome.done, std::size_t{2});
    }

    // Where there is no unnamed temporary, decrypted content gets a name only once its token has checked out:
    // the plaintext of a token with a valid head and a wrong HMAC, or of one swapped for such a token after
    // it was checked, is never under a name in the folder. The run is killed at its first write to a file
    // with a name, so that whatever it had written there stays to be seen.
    void forged_token_plaintext_never_named_data() {
        QTest::addColumn<bool>("swapped");
        QTest::newRow("forged token") << false;
        QTest::newRow("token swapped for a forged one after its check") << true;
    }

    void forged_token_plaintext_never_named() {
        QFETCH(bool, swapped);
        QTemporaryDir dir(scratch_.filePath("forged-XXXXXX"));
        Tree tree;
        tree.folder = dir.path().toStdString();
        const fs::path file = tree.folder / "document";
        std::string plain;
        while (plain.size() < 100000) plain += "the plaintext of a forged token ";
        std::string forged = key_.encrypt(plain);
        char& in_hmac = forged[forged.size() - 10];
        in_hmac = in_hmac == 'A' ? 'B' : 'A';
        // The genuine token is as long as the forged one, so that the swap is a write in place.
        const std::string genuine = key_.encrypt(std::string(plain.size(), 'g'));
        write_file(file, swapped ? genuine : forged);

        QProcess process;
        start(process, tree, false,
              QString("no-tmpfile,kill-named-write") + (swapped ? ",stop-rewind:1" : ""), key_text, -1);
        bool raced = false;
        if (swapped && test::wait_until_stopped(process.processId(), 30000)) {
            // Stopped as it reads the file again after checking it.
            std::fstream out(file, std::ios::binary | std::ios::in | std::ios::out);
            out.write(forged.data(), static_cast<std::streamsize>(forged.size()));
            out.close();
            raced = static_cast<bool>(out);
            kill(static_cast<pid_t>(process.processId()), SIGCONT);
        }
        Outcome outcome = finish(process);
        if (swapped && !raced) qInfo("the run did not read the file twice: nothing to swap in between");
        QStringList named;  // the files beside it that hold the forged plaintext's beginning
        for (const fs::directory_entry& entry : fs::directory_iterator(tree.folder)) {
            if (entry.path() == file) continue;
            const std::string content = vorelin::read_whole_file(entry.path());
            if (content.size() >= 64 && plain.compare(0, 64, content, 0, 64) == 0)
                named << QString("%1 (%2 bytes)")
                             .arg(QString::fromStdString(entry.path().filename().string()))
                             .arg(content.size());
        }
        QVERIFY2(named.isEmpty(),
                 qPrintable("the forged token's plaintext was under a name: " + named.join(", ")));
        if (!swapped) {
            QVERIFY2(outcome.finished, "the run wrote to a named file before the token checked out");
            QCOMPARE(outcome.end, 1);  // a token that cannot be decrypted
            QCOMPARE(outcome.done, std::size_t{0});
            QVERIFY(vorelin::read_whole_file(file) == forged);
        }
    }
};

QTEST_GUILESS_MAIN(TestCrashSafety)
#include "test_crash_safety.moc"
