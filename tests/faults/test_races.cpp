// What a run may touch while other programs change the folder under it: nothing outside the chosen folder,
// nothing another program wrote, nothing left behind without a word. Each race is made certain by stopping
// the run (SIGSTOP) the moment it closes a file it read, changing the folder, and letting it go on.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "keys/fernet.h"
#include "runs/file_walk.h"
#include "support/files.h"

namespace fs = std::filesystem;

using test::write_file;

namespace {

const char* const key_text = "Ud2S5Lu8SO0kVXBCyN3ZJ6WfLpqm3bz8kJFfWZwQyxI=";
constexpr uid_t nobody = 65534;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every file below `dir` (links not followed) with its content: equal snapshots mean an untouched tree.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
    std::map<std::string, std::string> files;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(dir)) {
        std::string name = entry.path().lexically_relative(dir).string();
        if (entry.is_symlink())
            files[name] = "-> " + fs::read_symlink(entry.path()).string();
        else if (entry.is_regular_file())
            files[name] = read_file(entry.path());
    }
    return files;
}

// Large enough that encrypting it takes milliseconds: the run is stopped well inside that time.
std::string big_content(char fill) {
    return std::string(std::size_t{24} << 20, fill);
}

struct ToolRun {
    int exit_code = -1;
    QStringList lines;   // the tool's output after "started"
    bool raced = false;  // the change was made while the run was stopped at the watched file

    [[nodiscard]] QString end_line() const {
        for (const QString& line : lines)
            if (line.startsWith("end=")) return line;
        return {};
    }
    [[nodiscard]] bool has(const QString& line) const { return lines.contains(line); }
    [[nodiscard]] std::size_t done() const {
        QString end = end_line();
        qsizetype at = end.indexOf("done=");
        return at < 0 ? std::size_t(-1) : end.mid(at + 5).section(' ', 0, 0).toULongLong();
    }
};

// Runs the run tool on `folder`. With `watched`, the run is stopped the moment it closes that file after
// reading it, `change` is made, and the run goes on; `still_early` tells, with the run stopped, whether it
// was stopped in time (else the case is run again).
ToolRun run_tool(const QString& mode, const fs::path& folder, const fs::path& watched = {},
                 const std::function<void()>& change = {}, const std::function<bool()>& still_early = {},
                 const QStringList& as_user = {}) {
    ToolRun run;
    int notify = -1;
    if (!watched.empty()) {
        notify = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        if (notify < 0 || inotify_add_watch(notify, watched.c_str(), IN_CLOSE_NOWRITE) < 0) return run;
    }
    QProcess process;
    QStringList args{mode, key_text, QString::fromStdString(folder.string())};
    if (as_user.isEmpty()) {
        process.start(VORELIN_RUN_TOOL, args);
    } else {
        // setpriv and its options, then a copy of the tool that the user can reach.
        process.start(as_user.first(), as_user.mid(1) + args);
    }
    if (!process.waitForStarted()) return run;
    while (notify >= 0 && process.state() == QProcess::Running) {
        pollfd wait{notify, POLLIN, 0};
        if (poll(&wait, 1, 5) <= 0) continue;
        char events[4096];
        if (read(notify, events, sizeof events) <= 0) continue;
        kill(static_cast<pid_t>(process.processId()), SIGSTOP);
        // The close that woke us may be one of the run's own closes before the read (a FIFO check, say):
        // only a run that is still before the replacement counts.
        if (!still_early || still_early()) {
            change();
            run.raced = true;
        }
        kill(static_cast<pid_t>(process.processId()), SIGCONT);
        break;
    }
    if (notify >= 0) close(notify);
    process.waitForFinished(120000);
    run.exit_code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    for (const QString& line :
         QString::fromUtf8(process.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts))
        if (line != "started") run.lines << line;
    return run;
}

// Removes `name` in `dir` with everything below it, through handles: a tree deeper than the path limit
// cannot be removed by path.
void remove_at(int dir, const char* name) {
    int fd = openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (fd >= 0) {
        std::vector<std::string> names;
        if (DIR* listing = fdopendir(dup(fd))) {
            while (const dirent* entry = readdir(listing))
                if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                    names.emplace_back(entry->d_name);
            closedir(listing);
        }
        for (const std::string& below : names)
            if (unlinkat(fd, below.c_str(), 0) != 0) remove_at(fd, below.c_str());
        close(fd);
    }
    unlinkat(dir, name, AT_REMOVEDIR);
}

ino_t inode_of(const fs::path& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

QString text(const fs::path& path) {
    return QString::fromStdString(path.string());
}

}  // namespace

class TestRaces : public QObject {
    Q_OBJECT

private:
    QTemporaryDir scratch_;
    QString tool_;  // a copy of the run tool that an unprivileged user can run
    vorelin::Fernet key_{key_text};

    bool decrypts_to(const fs::path& path, const std::string& plain) const {
        try {
            return key_.decrypt(read_file(path)) == plain;
        } catch (const std::exception&) {
            return false;
        }
    }

private slots:
    void initTestCase() {
        QVERIFY(scratch_.isValid());
        QCOMPARE(chmod(scratch_.path().toLocal8Bit().constData(), 0755), 0);
        tool_ = scratch_.filePath("vorelin_run_tool");
        QVERIFY(QFile::copy(VORELIN_RUN_TOOL, tool_));
        QCOMPARE(chmod(tool_.toLocal8Bit().constData(), 0755), 0);
    }

    // A link put in place of a file or a folder of the run, before the file's turn or between its read
    // and its replacement: nothing outside changes, and the swapped file is not reported done.
    void link_swapped_in_data() {
        QTest::addColumn<QString>("swap");
        QTest::newRow("file swapped for a link before its turn") << "file before";
        QTest::newRow("link renamed over the file after its read") << "file after read";
        QTest::newRow("folder swapped for a link during the run") << "folder";
    }

    void link_swapped_in() {
        QFETCH(QString, swap);
        for (int attempt = 0; attempt < 5; ++attempt) {
            QTemporaryDir dir(scratch_.filePath("case-XXXXXX"));
            const fs::path root = dir.path().toStdString();
            const fs::path folder = root / "F", outside = root / "O";
            fs::create_directories(folder / "sub");
            fs::create_directories(outside / "sub");
            // Files of a folder come before its subfolders: "first" is read before anything in "sub".
            write_file(folder / "first", big_content('f'));
            write_file(folder / "sub" / "victim", "inside victim");
            write_file(folder / "sub" / "other", "inside other");
            write_file(outside / "secret", "outside, must stay");
            write_file(outside / "sub" / "victim", "outside victim");
            write_file(outside / "sub" / "other", "outside other");
            const auto outside_before = snapshot(outside);
            const fs::path victim = folder / "sub" / "victim";
            const ino_t victim_inode = inode_of(victim);

            fs::path watched = swap == "file after read" ? victim : folder / "first";
            if (swap == "file after read") write_file(victim, big_content('v'));
            auto change = [&] {
                if (swap == "folder") {
                    fs::rename(folder / "sub", folder / ".moved");
                    fs::create_directory_symlink(outside / "sub", folder / "sub");
                } else {
                    fs::create_symlink(outside / "secret", folder / "sub" / ".link");
                    fs::rename(folder / "sub" / ".link", victim);
                }
            };
            // In time: the victim has not been replaced yet.
            auto early = [&] { return inode_of(victim) == victim_inode; };
            ToolRun run = run_tool("encrypt", folder, watched, change, early);
            if (!run.raced) continue;

            QCOMPARE(run.exit_code, 0);
            QCOMPARE(snapshot(outside), outside_before);
            // Changed under the run's eyes, or not reached at all, with the system's reason. Workers read
            // ahead, so the files of a folder swapped away may have been read through its own handle before
            // the swap: then they are done where they really are.
            const QString failed = "failed: " + text(victim) + ": ";
            if (swap == "folder" && run.done() == 3) {
                QVERIFY(decrypts_to(folder / ".moved" / "victim", "inside victim"));
                QVERIFY(decrypts_to(folder / ".moved" / "other", "inside other"));
                return;
            }
            QVERIFY2(swap == "file after read" ? run.has(failed + "changed by another program during the run")
                                               : !run.lines.filter(failed).isEmpty(),
                     qPrintable(run.lines.join('\n')));
            QCOMPARE(run.done(), std::size_t(swap == "folder" ? 1 : 2));
            if (swap == "folder")
                QCOMPARE(read_file(folder / ".moved" / "victim"), std::string("inside victim"));
            return;
        }
        QFAIL("the run was never stopped in time");
    }

    // Another program saves the file (a new file renamed over it), appends to it, writes in place without
    // changing its size (a database, a VM image, a download into a preallocated file), puts the old
    // modification time back after such a write, or changes its mode, between the run's read and its
    // replacement: the other program's content and mode stay, and the file is reported failed.
    void other_program_writes_meanwhile_data() {
        QTest::addColumn<QString>("writer");
        QTest::newRow("editor-style save") << "save";
        QTest::newRow("appending writer") << "append";
        QTest::newRow("same-size write in place") << "in place";
        QTest::newRow("same-size write in place, time put back") << "in place, time put back";
        QTest::newRow("mode changed") << "chmod";
    }

    void other_program_writes_meanwhile() {
        QFETCH(QString, writer);
        for (int attempt = 0; attempt < 5; ++attempt) {
            QTemporaryDir dir(scratch_.filePath("case-XXXXXX"));
            const fs::path folder = fs::path(dir.path().toStdString()) / "F";
            fs::create_directories(folder);
            const fs::path file = folder / "document";
            const std::string old_content = big_content('o');
            write_file(file, old_content);
            write_file(folder / "plain", "another file");
            QCOMPARE(chmod(file.c_str(), 0644), 0);
            const ino_t inode = inode_of(file);
            const std::string saved = "the editor's new version";
            std::string expected;
            mode_t expected_mode = 0644;
            auto change = [&] {
                if (writer == "save") {
                    write_file(folder / ".document.swp", saved);
                    fs::rename(folder / ".document.swp", file);
                    expected = saved;
                } else if (writer == "append") {
                    std::ofstream(file, std::ios::binary | std::ios::app) << "appended line\n";
                    expected = old_content + "appended line\n";
                } else if (writer == "chmod") {
                    QCOMPARE(chmod(file.c_str(), 0600), 0);
                    expected = old_content;
                    expected_mode = 0600;
                } else {
                    struct stat before {};
                    QCOMPARE(stat(file.c_str(), &before), 0);
                    const std::string record = "a record written in place";
                    int fd = open(file.c_str(), O_WRONLY);
                    QVERIFY(fd >= 0);
                    QCOMPARE(pwrite(fd, record.data(), record.size(), 4096), ssize_t(record.size()));
                    close(fd);
                    expected = old_content;
                    expected.replace(4096, record.size(), record);
                    if (writer == "in place, time put back") {
                        const timespec atime_mtime_as_read[2] = {before.st_atim, before.st_mtim};
                        QCOMPARE(utimensat(AT_FDCWD, file.c_str(), atime_mtime_as_read, 0), 0);
                    }
                }
            };
            auto early = [&] { return inode_of(file) == inode; };
            ToolRun run = run_tool("encrypt", folder, file, change, early);
            if (!run.raced) continue;

            QCOMPARE(run.exit_code, 0);
            QVERIFY2(read_file(file) == expected,
                     qPrintable(QString("replaced after another program changed it (%1 bytes now): %2")
                                    .arg(read_file(file).size())
                                    .arg(run.lines.join('\n'))));
            struct stat now {};
            QCOMPARE(stat(file.c_str(), &now), 0);
            QVERIFY2(
                (now.st_mode & 07777) == expected_mode,
                qPrintable(
                    QString("the other program's mode was put back to %1").arg(now.st_mode & 07777, 0, 8)));
            QVERIFY2(run.has("failed: " + text(file) + ": changed by another program during the run"),
                     qPrintable(run.lines.join('\n')));
            QCOMPARE(run.done(), std::size_t(1));
            QVERIFY(decrypts_to(folder / "plain", "another file"));
            return;
        }
        QFAIL("the run was never stopped in time");
    }

    // A folder mounted inside the chosen one (here a bind mount) is not entered: its files stay, and the
    // run names it.
    void mount_inside_is_not_entered() {
        QTemporaryDir dir(scratch_.filePath("case-XXXXXX"));
        const fs::path root = dir.path().toStdString();
        const fs::path folder = root / "F", other = root / "elsewhere";
        fs::create_directories(folder / "mnt");
        fs::create_directories(other);
        write_file(other / "mounted file", "must stay plain");
        write_file(folder / "own", "own file");
        if (mount(other.c_str(), (folder / "mnt").c_str(), nullptr, MS_BIND, nullptr) != 0)
            QSKIP(qPrintable(QString("cannot bind-mount here: ") + std::strerror(errno)));
        auto unmount = qScopeGuard([&] { umount2((folder / "mnt").c_str(), MNT_DETACH); });
        ToolRun run = run_tool("encrypt", folder);
        QCOMPARE(run.exit_code, 0);
        QCOMPARE(read_file(other / "mounted file"), std::string("must stay plain"));
        QVERIFY(decrypts_to(folder / "own", "own file"));
        QVERIFY2(run.has("passed over: " + text(folder / "mnt") + ": another file system"),
                 qPrintable(run.lines.join('\n')));
        QCOMPARE(run.done(), std::size_t(1));
    }

    // Paths of any depth are handled; what cannot be reached is named. Run as an unprivileged user, for
    // whom a folder without read permission is real.
    void nothing_left_without_a_word_data() {
        QTest::addColumn<QString>("tree");
        QTest::newRow("nested past the path limit") << "deep";
        QTest::newRow("folder without read permission") << "unreadable";
    }

    void nothing_left_without_a_word() {
        QFETCH(QString, tree);
        QTemporaryDir dir(scratch_.filePath("case-XXXXXX"));
        const fs::path folder = fs::path(dir.path().toStdString()) / "F";
        fs::create_directories(folder);
        write_file(folder / "top", "top file");
        for (const fs::path& path : {fs::path(dir.path().toStdString()), folder, folder / "top"})
            QCOMPARE(chown(path.c_str(), nobody, nobody), 0);
        const std::string name(200, 'd');
        if (tree == "deep") {
            int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
            QVERIFY(fd >= 0);
            for (int level = 0; level < 30; ++level) {  // about 6,000 bytes of path
                QCOMPARE(mkdirat(fd, name.c_str(), 0755), 0);
                int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
                close(fd);
                fd = next;
                QVERIFY(fd >= 0);
                QCOMPARE(fchown(fd, nobody, nobody), 0);
            }
            int file = openat(fd, "deep file", O_WRONLY | O_CREAT, 0644);
            close(fd);
            QVERIFY(file >= 0);
            QCOMPARE(write(file, "deep", 4), ssize_t(4));
            QCOMPARE(fchown(file, nobody, nobody), 0);
            close(file);
        } else {
            fs::create_directories(folder / "locked");
            write_file(folder / "locked" / "hidden", "cannot be listed");
            QCOMPARE(chown((folder / "locked").c_str(), nobody, nobody), 0);
            QCOMPARE(chmod((folder / "locked").c_str(), 0311), 0);
        }

        ToolRun run = run_tool("encrypt", folder, {}, {}, {},
                               {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", tool_});
        QCOMPARE(run.exit_code, 0);
        QVERIFY(decrypts_to(folder / "top", "top file"));
        if (tree == "deep") {
            QCOMPARE(run.done(), std::size_t(2));
            QVERIFY2(run.end_line().contains("failures=0"), qPrintable(run.lines.join('\n')));
            int at = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
            for (int level = 0; level < 30; ++level) {
                int next = openat(at, name.c_str(), O_RDONLY | O_DIRECTORY);
                close(at);
                at = next;
            }
            int file = openat(at, "deep file", O_RDONLY);
            close(at);
            QVERIFY(file >= 0);
            std::string token(4096, '\0');
            token.resize(static_cast<std::size_t>(read(file, token.data(), token.size())));
            close(file);
            QCOMPARE(key_.decrypt(token), std::string("deep"));
            int top = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
            remove_at(top, name.c_str());
            close(top);
        } else {
            QCOMPARE(chmod((folder / "locked").c_str(), 0755), 0);
            QCOMPARE(read_file(folder / "locked" / "hidden"), std::string("cannot be listed"));
            QVERIFY2(run.has("failed: " + text(folder / "locked") + ": Permission denied"),
                     qPrintable(run.lines.join('\n')));
            QCOMPARE(run.done(), std::size_t(1));
        }
    }

    // While one run holds a folder, a run on it, on a folder inside it or on one around it is refused and
    // touches nothing; a lock dies with its process.
    void one_run_per_folder_data() {
        QTest::addColumn<QString>("second");
        QTest::newRow("same folder") << "F";
        QTest::newRow("folder inside") << "F/sub";
        QTest::newRow("folder around") << ".";
    }

    void one_run_per_folder() {
        QFETCH(QString, second);
        QTemporaryDir dir(scratch_.filePath("case-XXXXXX"));
        const fs::path root = dir.path().toStdString();
        const fs::path folder = root / "F";
        fs::create_directories(folder / "sub");
        write_file(folder / "sub" / "file", "plain");
        write_file(root / "beside", "plain too");
        const fs::path target = (root / second.toStdString()).lexically_normal();
        {
            vorelin::FileList held = vorelin::collect_files(folder);  // as a run in flight holds it
            const auto before = snapshot(root);                       // with the run's lock file
            ToolRun run = run_tool("encrypt", target);
            QCOMPARE(run.exit_code, 1);
            QVERIFY2(!run.lines.isEmpty() && run.lines.first().startsWith("refused: "),
                     qPrintable(run.lines.join('\n')));
            QVERIFY2(run.lines.first().contains(text(second == "." ? root : folder)),
                     qPrintable(run.lines.first()));
            QCOMPARE(snapshot(root), before);
        }
        // A run killed while it holds the folder leaves no lock behind.
        QProcess killed;
        killed.start(VORELIN_RUN_TOOL, {"encrypt", key_text, text(folder), "-1"});
        QVERIFY(killed.waitForStarted());
        while (!killed.canReadLine()) QVERIFY(killed.waitForReadyRead(30000));  // "started": the lock is held
        killed.kill();
        killed.waitForFinished();
        ToolRun run = run_tool("encrypt", target);
        QCOMPARE(run.exit_code, 0);
        QVERIFY(decrypts_to(folder / "sub" / "file", "plain"));
    }
};

QTEST_GUILESS_MAIN(TestRaces)
#include "test_races.moc"
