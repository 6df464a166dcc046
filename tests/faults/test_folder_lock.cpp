// One run per folder, whatever way a second run comes at it: through a bind mount, from another client of a
// share (which sees the lock file's byte-range lock and nothing of this machine's flocks), right after a run
// that was killed; and what another program's lock or a failing lock call does.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <thread>

#include "keys/fernet.h"
#include "runs/file_walk.h"
#include "support/bind_mount_linux.h"
#include "support/fault_process.h"
#include "support/files.h"

namespace fs = std::filesystem;

using test::write_file;

namespace {

using test::BindMount;

const char* const key_text = "Ud2S5Lu8SO0kVXBCyN3ZJ6WfLpqm3bz8kJFfWZwQyxI=";

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every entry below `dir` with its content, lock files too: equal snapshots mean an untouched tree.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
    std::map<std::string, std::string> files;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(dir))
        files[entry.path().lexically_relative(dir).string()] =
            entry.is_regular_file() ? read_file(entry.path()) : std::string("(folder)");
    return files;
}

bool is_token(const fs::path& file) {
    return read_file(file).rfind("gAAAAA", 0) == 0;
}

QString text(const fs::path& path) {
    return QString::fromStdString(path.string());
}

struct ToolRun {
    int exit_code = -1;
    QString first;  // the first line of output
    QString all;
};

QProcess* start_tool(QProcess& process, const fs::path& folder, const QString& fault = {}) {
    process.setProcessEnvironment(test::fault_environment(fault));
    process.start(VORELIN_RUN_TOOL, {"encrypt", key_text, text(folder)});
    return &process;
}

ToolRun finish(QProcess& process) {
    ToolRun run;
    if (!process.waitForFinished(60000)) return run;
    run.exit_code = process.exitCode();
    run.all = QString::fromUtf8(process.readAllStandardOutput());
    run.first = run.all.section('\n', 0, 0);
    return run;
}

ToolRun run_tool(const fs::path& folder, const QString& fault = {}) {
    QProcess process;
    start_tool(process, folder, fault);
    return finish(process);
}

// The byte-range lock a run on another machine holds on a folder's lock file, as this machine sees it
// through the share: no flock of that run reaches here.
class OtherClientsRun {
public:
    explicit OtherClientsRun(const fs::path& folder)
        : fd_(::open((folder / ".vorelin-lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
        struct flock range {};
        range.l_type = F_WRLCK;
        range.l_whence = SEEK_SET;
        range.l_len = 1;
        ok_ = fd_ >= 0 && fcntl(fd_, F_OFD_SETLK, &range) == 0;
    }
    ~OtherClientsRun() {
        if (fd_ >= 0) ::close(fd_);
    }
    OtherClientsRun(const OtherClientsRun&) = delete;
    OtherClientsRun& operator=(const OtherClientsRun&) = delete;
    [[nodiscard]] bool ok() const noexcept { return ok_; }

private:
    int fd_;
    bool ok_ = false;
};

}  // namespace

class TestFolderLock : public QObject {
    Q_OBJECT

    QTemporaryDir scratch_;
    int cases_ = 0;
    fs::path root_;    // the folder around
    fs::path folder_;  // the folder of the run in flight, with sub/ and sub/deeper/ in it

private slots:
    void init() {
        QVERIFY(scratch_.isValid());
        root_ = fs::path(scratch_.path().toStdString()) / ("case-" + std::to_string(++cases_));
        folder_ = root_ / "F";
        fs::create_directories(folder_ / "sub" / "deeper");
        write_file(folder_ / "a", "alpha");
        write_file(folder_ / "sub" / "b", "beta");
        write_file(folder_ / "sub" / "deeper" / "c", "gamma");
        write_file(root_ / "beside", "beside");
    }

    // A run in flight on the folder (or on a bind mount of a folder of it) refuses a second run that comes at
    // the folder, one inside it or one around it through a bind mount, and the second touches nothing.
    void through_bind_mounts_data() {
        QTest::addColumn<QString>("held");    // what the run in flight was started on
        QTest::addColumn<QString>("second");  // what the second run is started on
        QTest::addColumn<QString>("busy");    // the folder the refusal names
        // "B" is a bind mount of F/sub, "R" one of the folder around F.
        QTest::newRow("a bind mount of a folder inside") << "F"
                                                         << "B"
                                                         << "F";
        QTest::newRow("a folder inside the bind mount's own folder") << "B"
                                                                     << "F/sub/deeper"
                                                                     << "F/sub";
        QTest::newRow("the folder around, through its bind mount") << "B"
                                                                   << "R"
                                                                   << "R/F/sub";
    }
    void through_bind_mounts() {
        QFETCH(QString, held);
        QFETCH(QString, second);
        QFETCH(QString, busy);
        BindMount sub(folder_ / "sub", root_ / "B");
        if (!sub.ok()) QSKIP("bind mounts need root here");
        const fs::path other = root_.string() + "-R";
        BindMount around(root_, other);
        QVERIFY(around.ok());
        auto place = [&](const QString& name) {
            return name.startsWith('R') ? other / name.mid(2).toStdString() : root_ / name.toStdString();
        };
        const vorelin::FileList in_flight = vorelin::collect_files(place(held));
        const auto before = snapshot(root_);
        const ToolRun run = run_tool(place(second));
        QCOMPARE(run.exit_code, 1);
        QCOMPARE(run.first, "refused: " + text(place(busy)) + ": folder in use by another run");
        QCOMPARE(snapshot(root_), before);
    }

    // A run on another client of the share holds the folder, one inside it or one around it: its lock
    // file's lock refuses this run, though no flock of it is to be seen here.
    void another_clients_run_data() {
        QTest::addColumn<QString>("held");
        QTest::newRow("the same folder") << "F";
        QTest::newRow("a folder inside") << "F/sub";
        QTest::newRow("the folder around") << ".";
    }
    void another_clients_run() {
        QFETCH(QString, held);
        const fs::path at = held == "." ? root_ : root_ / held.toStdString();
        std::optional<OtherClientsRun> other(std::in_place, at);
        QVERIFY(other->ok());
        const auto before = snapshot(root_);
        ToolRun run = run_tool(folder_);
        QCOMPARE(run.exit_code, 1);
        QCOMPARE(run.first, "refused: " + text(at) + ": folder in use by another run");
        QCOMPARE(snapshot(root_), before);
        // Once that run is over, its lock file is nothing: this run takes the folder, clears it, and leaves
        // nothing of its own.
        other.reset();
        run = run_tool(folder_);
        QCOMPARE(run.exit_code, 0);
        QVERIFY(is_token(folder_ / "sub" / "deeper" / "c"));
        QVERIFY(!fs::exists(folder_ / ".vorelin-lock"));
        QVERIFY(!fs::exists(folder_ / "sub" / ".vorelin-lock"));
    }

    // The lock file changes between the run's open of it and its lock (the run that had it removed it and
    // another run made its own): the run holds the file the name holds, so another client is refused.
    void lock_file_replaced_before_its_lock() {
        QProcess process;
        start_tool(process, folder_, "swap-lock-file,stop-close:1:" + text(folder_ / "a"));
        QVERIFY(test::wait_until_stopped(process.processId(), 30000));  // in the run, the lock taken
        const bool other_got_it = OtherClientsRun(folder_).ok();
        ::kill(static_cast<pid_t>(process.processId()), SIGCONT);
        const ToolRun run = finish(process);
        QVERIFY2(!other_got_it, "another client locked the lock file while the run held the folder");
        QCOMPARE(run.exit_code, 0);
        QVERIFY(is_token(folder_ / "a"));
        QVERIFY(!fs::exists(folder_ / ".vorelin-lock"));
    }

    // Another program's flock on the folder or on one inside it is named as that program's, not as a run's.
    void another_programs_flock_data() {
        QTest::addColumn<QString>("locked");
        QTest::addColumn<bool>("shared");  // a reader's shared flock, else an exclusive one
        QTest::newRow("on the folder") << "F" << false;
        QTest::newRow("on a folder inside") << "F/sub" << false;
        QTest::newRow("a shared one on the folder") << "F" << true;
    }
    void another_programs_flock() {
        QFETCH(QString, locked);
        QFETCH(bool, shared);
        const fs::path at = root_ / locked.toStdString();
        const int fd = ::open(at.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        QVERIFY(fd >= 0);
        QCOMPARE(flock(fd, (shared ? LOCK_SH : LOCK_EX) | LOCK_NB), 0);
        const auto before = snapshot(root_);
        const ToolRun run = run_tool(folder_);
        ::close(fd);
        QCOMPARE(run.exit_code, 1);
        QCOMPARE(run.first, "refused: " + text(at) + ": folder locked by another program");
        QCOMPARE(snapshot(root_), before);
    }

    // A lock that cannot be taken at all refuses the run with the system's reason.
    void a_failing_lock_is_no_lock_data() {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("failed");  // what the refusal names, below the folder
        QTest::newRow("the folder's flock") << "flock"
                                            << "";
        QTest::newRow("the lock file's byte-range lock") << "ofd-lock"
                                                         << ".vorelin-lock";
    }
    void a_failing_lock_is_no_lock() {
        QFETCH(QString, fault);
        QFETCH(QString, failed);
        const auto before = snapshot(root_);
        const ToolRun run = run_tool(folder_, fault);
        QCOMPARE(run.exit_code, 1);
        const fs::path named = failed.isEmpty() ? folder_ : folder_ / failed.toStdString();
        QCOMPARE(run.first, "refused: " + text(named) + ": " + QString::fromStdString(std::strerror(ENOLCK)));
        QCOMPARE(snapshot(root_), before);
    }

    // A file of the lock file's name with content in it is someone's own: a run locks it but never removes
    // it.
    void a_file_of_that_name_with_content_stays() {
        write_file(folder_ / ".vorelin-lock", "mine");
        write_file(folder_ / "sub" / ".vorelin-lock", "mine too");
        const ToolRun run = run_tool(folder_);
        QCOMPARE(run.exit_code, 0);
        QCOMPARE(read_file(folder_ / ".vorelin-lock"), std::string("mine"));
        QCOMPARE(read_file(folder_ / "sub" / ".vorelin-lock"), std::string("mine too"));
        QVERIFY(is_token(folder_ / "sub" / "b"));
    }

    // A tree of more folders than the run may keep descriptors open is held all the same and runs through.
    void more_folders_than_descriptors() {
        constexpr int folders = 600;  // more than the 64 that an eighth of 512 descriptors can flock
        for (int i = 0; i < folders; ++i) write_file(folder_ / ("d" + std::to_string(i)) / "file", "plain");
        QProcess process;
        process.start(QStringLiteral("prlimit"), {QStringLiteral("--nofile=512:512"), VORELIN_RUN_TOOL,
                                                  "encrypt", key_text, text(folder_)});
        const ToolRun run = finish(process);
        QCOMPARE(run.exit_code, 0);
        QVERIFY2(run.all.contains("failures=0"), qPrintable(run.all));
        for (int i = 0; i < folders; ++i) QVERIFY(is_token(folder_ / ("d" + std::to_string(i)) / "file"));
        QVERIFY(!fs::exists(folder_ / ".vorelin-lock"));
    }

    // A run that finds the folder held tries again for a while: one started within a second of a run that
    // was killed, or while a run lets go of the folder, goes through; one held for longer is refused.
    void a_run_just_over_data() {
        QTest::addColumn<int>("held_ms");  // -1: a run killed the moment it holds the folder
        QTest::addColumn<bool>("through");
        QTest::newRow("a run killed just before") << -1 << true;
        QTest::newRow("a run that ends half a second later") << 500 << true;
        QTest::newRow("a run that goes on") << 4000 << false;
    }
    void a_run_just_over() {
        QFETCH(int, held_ms);
        QFETCH(bool, through);
        QProcess second;
        if (held_ms < 0) {
            write_file(folder_ / "big", std::string(std::size_t{64} << 20, 'x'));
            QProcess first;
            start_tool(first, folder_);
            QVERIFY(first.waitForStarted());
            while (!first.canReadLine()) QVERIFY(first.waitForReadyRead(30000));  // "started": it holds F
            ::kill(static_cast<pid_t>(first.processId()), SIGKILL);
            start_tool(second, folder_);  // not waiting for the killed run to be gone
            first.waitForFinished();
        } else {
            std::optional<vorelin::FileList> in_flight(vorelin::collect_files(folder_));
            start_tool(second, folder_);
            QVERIFY(second.waitForStarted());
            std::this_thread::sleep_for(std::chrono::milliseconds(held_ms));
            in_flight.reset();
        }
        const ToolRun run = finish(second);
        QCOMPARE(run.exit_code, through ? 0 : 1);
        if (!through) QCOMPARE(run.first, "refused: " + text(folder_) + ": folder in use by another run");
        QCOMPARE(is_token(folder_ / "sub" / "b"), through);
        if (through) QVERIFY(!fs::exists(folder_ / ".vorelin-lock"));
    }
};

QTEST_GUILESS_MAIN(TestFolderLock)
#include "test_folder_lock.moc"
