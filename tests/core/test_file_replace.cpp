// Whole-file replacement: new content lands whole, and every fault leaves the old content and no temporary.
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

#include "runs/file_read.h"
#include "runs/file_replace.h"
#include "support/fault_process.h"
#include "support/files.h"

using test::entries;
using test::write_file;

namespace fs = std::filesystem;

namespace {

constexpr uid_t nobody = 65534;

struct ToolRun {
    int exit_code = -1;
    QString output;
};

// Every extended attribute of a file, ACLs included (they are the system.posix_acl_* attributes).
std::map<std::string, std::string> attributes(const fs::path& path) {
    std::map<std::string, std::string> found;
    char names[65536];
    ssize_t listed = llistxattr(path.c_str(), names, sizeof names);
    for (ssize_t at = 0; at < listed; at += static_cast<ssize_t>(std::strlen(names + at)) + 1) {
        char value[65536];
        ssize_t size = lgetxattr(path.c_str(), names + at, value, sizeof value);
        if (size >= 0) found[names + at] = std::string(value, static_cast<std::size_t>(size));
    }
    return found;
}

// Runs a command of the acl or attr package; the reason when it fails.
QString run_command(const QString& program, const QStringList& args) {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, args);
    if (!process.waitForFinished(30000)) return program + ": " + process.errorString();
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return QString::fromLocal8Bit(process.readAll()).trimmed();
    return {};
}

}  // namespace

class TestFileReplace : public QObject {
    Q_OBJECT

private:
    QTemporaryDir scratch_;
    QString tool_;

    // Runs the replacement in a process of its own: under the fault shim, or `as_nobody` as an unprivileged
    // user, for whom permission checks are real (as root the tests run it as nobody, else as themselves).
    ToolRun run_tool(const fs::path& path, qint64 size, const QString& fault, bool as_nobody,
                     bool secret = false) {
        QProcess process;
        process.setProcessEnvironment(test::fault_environment(fault));
        QStringList args{QString::fromStdString(path.string()), QString::number(size), "n"};
        if (secret) args << "secret";
        if (as_nobody && geteuid() == 0) {
            process.start("setpriv",
                          QStringList{"--reuid=65534", "--regid=65534", "--clear-groups", tool_} + args);
        } else {
            process.start(tool_, args);
        }
        [&] { QVERIFY2(process.waitForFinished(60000), "the replace tool did not finish"); }();
        ToolRun run;
        run.exit_code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        run.output =
            QString::fromUtf8(process.readAllStandardOutput() + process.readAllStandardError()).trimmed();
        return run;
    }

private slots:
    void initTestCase() {
        QVERIFY(scratch_.isValid());
        // The unprivileged runs need to reach the tool and the fixtures.
        QVERIFY(chmod(scratch_.path().toLocal8Bit().constData(), 0755) == 0);
        tool_ = scratch_.filePath("vorelin_replace_tool");
        QVERIFY(QFile::copy(VORELIN_REPLACE_TOOL, tool_));
        QVERIFY(chmod(tool_.toLocal8Bit().constData(), 0755) == 0);
    }

    void replaces_whole_content_data() {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<QString>("fault");
        QTest::addColumn<bool>("through_link");
        QTest::addColumn<int>("mode");
        QTest::addColumn<bool>("as_nobody");
        QTest::newRow("small") << qint64(5000) << "" << false << 0644 << false;
        QTest::newRow("empty") << qint64(0) << "" << false << 0644 << false;
        QTest::newRow("several chunks") << qint64(20 << 20) << "" << false << 0644 << false;
        QTest::newRow("short writes") << qint64(10000) << "short-writes" << false << 0644 << false;
        QTest::newRow("named temporary") << qint64(5000) << "no-tmpfile" << false << 0644 << false;
        QTest::newRow("link target") << qint64(5000) << "" << true << 0644 << false;
        QTest::newRow("kept permission bits") << qint64(5000) << "" << false << 02741 << false;
        QTest::newRow("unprivileged owner") << qint64(5000) << "" << false << 0600 << true;
        QTest::newRow("unprivileged, named temporary")
            << qint64(5000) << "no-tmpfile" << false << 0600 << true;
    }

    void replaces_whole_content() {
        QFETCH(qint64, size);
        QFETCH(QString, fault);
        QFETCH(bool, through_link);
        QFETCH(int, mode);
        QFETCH(bool, as_nobody);

        QTemporaryDir dir(scratch_.filePath("case-XXXXXX"));
        fs::path root = dir.path().toStdString();
        fs::create_directory(root / "sub");
        fs::path file = root / "sub" / "file";
        write_file(file, "old content");
        // Owned by someone else than the caller, so that a lost owner would show (root can give files away).
        QCOMPARE(chown(file.c_str(), nobody, nobody), 0);
        QCOMPARE(chmod(file.c_str(), static_cast<mode_t>(mode)), 0);
        if (as_nobody) {
            QCOMPARE(chown(root.c_str(), nobody, nobody), 0);
            QCOMPARE(chown((root / "sub").c_str(), nobody, nobody), 0);
        }
        fs::path named = file;
        if (through_link) {
            named = root / "link";
            fs::create_symlink("sub/file", named);
        }

        ToolRun run = run_tool(named, size, fault, as_nobody);
        QCOMPARE(run.output, QString("replaced"));
        QCOMPARE(run.exit_code, 0);
        QCOMPARE(vorelin::read_whole_file(file), std::string(static_cast<std::size_t>(size), 'n'));
        struct stat st {};
        QCOMPARE(stat(file.c_str(), &st), 0);
        QCOMPARE(st.st_mode & 07777, static_cast<mode_t>(mode));
        QCOMPARE(st.st_uid, nobody);
        QCOMPARE(st.st_gid, static_cast<gid_t>(nobody));
        QCOMPARE(entries(root / "sub"), QStringList{"file"});
        if (through_link) {
            QVERIFY(fs::is_symlink(named));
            QCOMPARE(entries(root), (QStringList{"link", "sub"}));
        }
    }

    // ACLs and extended attributes come along, the folder's default ACL does not slip in, and the
    // modification time is the new content's.
    void keeps_acl_and_attributes_data() {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<bool>("own_acl");
        QTest::addColumn<bool>("folder_default_acl");
        QTest::newRow("ACL and attributes") << "" << true << false;
        QTest::newRow("ACL and attributes, named temporary") << "no-tmpfile" << true << false;
        QTest::newRow("no ACL in a folder with a default ACL") << "" << false << true;
        QTest::newRow("no ACL in a folder with a default ACL, named temporary")
            << "no-tmpfile" << false << true;
        QTest::newRow("own ACL in a folder with a default ACL") << "" << true << true;
    }

    void keeps_acl_and_attributes() {
        QFETCH(QString, fault);
        QFETCH(bool, own_acl);
        QFETCH(bool, folder_default_acl);

        QTemporaryDir dir(scratch_.filePath("case-XXXXXX"));
        fs::path folder = dir.path().toStdString();
        fs::path file = folder / "file";
        write_file(file, "old content");
        QCOMPARE(chmod(file.c_str(), 0640), 0);
        QString path = QString::fromStdString(file.string());
        if (own_acl) {
            QString failed = run_command("setfacl", {"-m", "u:nobody:r--,g:nogroup:rw-", path});
            if (!failed.isEmpty()) QSKIP(qPrintable("no ACLs here: " + failed));
        }
        QString failed = run_command("setfattr", {"-n", "user.origin", "-v", "camera 7", path});
        if (!failed.isEmpty()) QSKIP(qPrintable("no user attributes here: " + failed));
        // Only root may set and read trusted.* attributes.
        if (geteuid() == 0)
            QVERIFY2(
                (failed = run_command("setfattr", {"-n", "trusted.mark", "-v", "0x00ff10", path})).isEmpty(),
                qPrintable(failed));
        if (folder_default_acl) {
            failed = run_command("setfacl", {"-d", "-m", "u:nobody:rw-", dir.path()});
            if (!failed.isEmpty()) QSKIP(qPrintable("no default ACLs here: " + failed));
        }
        const timespec atime_mtime_in_2001[2] = {{1000000000, 0}, {1000000000, 0}};
        QCOMPARE(utimensat(AT_FDCWD, file.c_str(), atime_mtime_in_2001, 0), 0);
        std::map<std::string, std::string> before = attributes(file);
        struct stat st {};
        QCOMPARE(stat(file.c_str(), &st), 0);
        const mode_t mode = st.st_mode & 07777;  // with an ACL, its mask in the group bits
        QCOMPARE(before.count("system.posix_acl_access"), std::size_t{own_acl ? 1u : 0u});
        QCOMPARE(before.count("user.origin"), std::size_t{1});

        ToolRun run = run_tool(file, 100, fault, false);
        QCOMPARE(run.output, QString("replaced"));
        QCOMPARE(vorelin::read_whole_file(file), std::string(100, 'n'));
        QCOMPARE(attributes(file), before);
        QCOMPARE(stat(file.c_str(), &st), 0);
        QCOMPARE(st.st_mode & 07777, mode);
        QVERIFY(st.st_mtim.tv_sec > atime_mtime_in_2001[1].tv_sec);
        QCOMPARE(entries(folder), QStringList{"file"});
    }

    // The new file is durable under its temporary name before it is renamed over the old one, and the rename
    // is made durable after: where nothing orders the writes (ext4 without a journal, FAT, FUSE), a rename
    // that reaches the disk before its file loses the file. One syncfs stands for every file's and folder's
    // own fsync only where it writes them all and reports their errors: on the file systems known to, from
    // Linux 5.8 on. The shim sets the kernel release and the file system type, and traces the calls.
    void commit_order_data() {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<bool>("own_fsync");  // each file and folder must get its own fsync
        const QString ext4 = "statfs:ef53", fuse = "statfs:65735546";
        QTest::newRow("ext4, Linux 5.8") << "uname:5.8.0," + ext4 << false;
        QTest::newRow("ext4, Linux 5.8, named temporary") << "uname:5.8.0,no-tmpfile," + ext4 << false;
        QTest::newRow("ext4, Linux 5.7") << "uname:5.7.19," + ext4 << true;
        QTest::newRow("ext4, Linux 4.19") << "uname:4.19.0," + ext4 << true;
        QTest::newRow("FUSE, Linux 6.1") << "uname:6.1.0," + fuse << true;
        QTest::newRow("FUSE, Linux 6.1, named temporary") << "uname:6.1.0,no-tmpfile," + fuse << true;
        QTest::newRow("NFS, Linux 6.1") << "uname:6.1.0,statfs:6969" << true;
        QTest::newRow("syncfs fails") << "uname:5.8.0,syncfs," + ext4 << true;
    }

    void commit_order() {
        QFETCH(QString, fault);
        QFETCH(bool, own_fsync);
        QTemporaryDir dir(scratch_.filePath("case-XXXXXX"));
        fs::path folder = dir.path().toStdString();
        fs::path file = folder / "file";
        write_file(file, "old content");
        const QString trace_path = dir.filePath("trace");
        ToolRun run = run_tool(file, 100, fault + ",trace:" + trace_path, false);
        QCOMPARE(run.output, QString("replaced"));
        QFile trace_file(trace_path);
        QVERIFY(trace_file.open(QIODevice::ReadOnly));
        const QStringList calls = QString::fromLatin1(trace_file.readAll()).split('\n', Qt::SkipEmptyParts);
        const QString seen = calls.join(' ');
        const QString file_sync = own_fsync ? "fsync" : "syncfs",
                      folder_sync = own_fsync ? "fsync-dir" : "syncfs";
        // Every rename (where a rename over a file is not atomic, the old file is first moved aside) comes
        // after the last call that made new content (a link, or a write where it had a name from the start)
        // has been made durable.
        qsizetype made = -1, last_rename = -1;
        for (qsizetype i = 0; i < calls.size(); ++i) {
            if (calls[i] == "linkat" || calls[i] == "write") made = i;
            if (calls[i] != "renameat") continue;
            QVERIFY2(made >= 0, qPrintable("renamed before any new content was made: " + seen));
            const QStringList between = calls.mid(made + 1, i - made - 1);
            QVERIFY2(between.contains(file_sync),
                     qPrintable("renamed before the new file's own " + file_sync + ": " + seen));
            QVERIFY2(between.contains(folder_sync),
                     qPrintable("renamed before the " + folder_sync + " of the temporary's folder: " + seen));
            // The chain's steps: the file's move aside is durable before the new content moves in.
            if (last_rename >= 0)
                QVERIFY2(calls.mid(last_rename + 1, i - last_rename - 1).contains(folder_sync),
                         qPrintable("moved in before the move aside was made durable: " + seen));
            last_rename = i;
        }
        QVERIFY2(last_rename >= 0, qPrintable("no rename: " + seen));
        QVERIFY2(calls.mid(last_rename + 1).contains(folder_sync),
                 qPrintable("the rename was not followed by its folder's " + folder_sync + ": " + seen));
        // The old content's aside copy goes only once the new content's move in is durable.
        const qsizetype removed = calls.indexOf("unlinkat", last_rename + 1);
        if (removed >= 0)
            QVERIFY2(calls.mid(last_rename + 1, removed - last_rename - 1).contains(folder_sync),
                     qPrintable("removed the old content before the move in was made durable: " + seen));
        if (!own_fsync)
            QVERIFY2(!calls.contains("fsync"),
                     qPrintable("one syncfs was not trusted where it may be: " + seen));
        QCOMPARE(vorelin::read_whole_file(file), std::string(100, 'n'));
        QCOMPARE(entries(folder), (QStringList{"file", "trace"}));
    }

    // The rename is durable only once its folder is synced; a failed folder sync must fail the file,
    // whichever way the folder is synced (one syncfs, or fsync of the folder where syncfs fails).
    void failed_folder_sync_fails_the_file_data() {
        QTest::addColumn<QString>("fault");
        QTest::newRow("unnamed temporary") << "fsync-dir";
        QTest::newRow("named temporary") << "fsync-dir,no-tmpfile";
        QTest::newRow("file by file") << "fsync-dir,syncfs";
    }

    void failed_folder_sync_fails_the_file() {
        QFETCH(QString, fault);
        QTemporaryDir dir(scratch_.filePath("case-XXXXXX"));
        fs::path folder = dir.path().toStdString();
        fs::path file = folder / "file";
        write_file(file, "old content");
        ToolRun run = run_tool(file, 100, fault, false);
        QCOMPARE(run.exit_code, 1);
        QVERIFY2(run.output.contains("Input/output error"), qPrintable(run.output));
        std::string content = vorelin::read_whole_file(file);
        QVERIFY(content == "old content" || content == std::string(100, 'n'));
        QCOMPARE(entries(folder), QStringList{"file"});
    }

    void fault_keeps_old_content_data() {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("setup");
        QTest::addColumn<qint64>("size");
        QTest::addColumn<QString>("reason");
        QTest::newRow("disk full") << ""
                                   << "small tmpfs" << qint64(1 << 20) << "No space left on device";
        QTest::newRow("read-only file") << ""
                                        << "read-only file" << qint64(100) << "Permission denied";
        QTest::newRow("file only its group may write")
            << ""
            << "read-only for its owner" << qint64(100) << "Permission denied";
        QTest::newRow("read-only directory") << ""
                                             << "read-only directory" << qint64(100) << "Permission denied";
        QTest::newRow("first write fails") << "write:1"
                                           << "" << qint64(100) << "No space left on device";
        QTest::newRow("third write fails") << "write:3"
                                           << "" << qint64(20 << 20) << "No space left on device";
        QTest::newRow("fsync fails") << "fsync"
                                     << "" << qint64(100) << "Input/output error";
        QTest::newRow("link fails") << "link"
                                    << "" << qint64(100) << "Input/output error";
        QTest::newRow("rename fails") << "rename"
                                      << "" << qint64(100) << "Input/output error";
        QTest::newRow("named: write fails") << "no-tmpfile,write:2"
                                            << "" << qint64(20 << 20) << "No space left on device";
        QTest::newRow("named: fsync fails") << "no-tmpfile,fsync"
                                            << "" << qint64(100) << "Input/output error";
        QTest::newRow("named: rename fails") << "no-tmpfile,rename"
                                             << "" << qint64(100) << "Input/output error";
        QTest::newRow("named: disk full") << "no-tmpfile"
                                          << "small tmpfs" << qint64(1 << 20) << "No space left on device";
        // A decryption's content goes to an unnamed temporary outside the folder, and is copied in once
        // complete: that copy finds the folder's drive full.
        QTest::newRow("kept outside: disk full")
            << "no-tmpfile"
            << "small tmpfs, kept outside" << qint64(1 << 20) << "No space left on device";
        // Where a rename over a file is not atomic (FUSE here), the file is moved aside first and back again.
        QTest::newRow("chain: moving the new content in fails") << "statfs:65735546,fail:renameat:2"
                                                                << "" << qint64(100) << "Input/output error";
        QTest::newRow("chain: moving the file aside fails") << "statfs:65735546,fail:renameat:1"
                                                            << "" << qint64(100) << "Input/output error";
    }

    void fault_keeps_old_content() {
        QFETCH(QString, fault);
        QFETCH(QString, setup);
        QFETCH(qint64, size);
        QFETCH(QString, reason);

        QTemporaryDir dir(scratch_.filePath("case-XXXXXX"));
        fs::path root = dir.path().toStdString();
        fs::path folder = root / "folder";
        fs::create_directory(folder);
        bool mounted = false;
        auto unmount = qScopeGuard([&] {
            if (mounted) umount2(folder.c_str(), MNT_DETACH);
        });
        if (setup.startsWith("small tmpfs")) {
            if (mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=256k") != 0)
                QSKIP(qPrintable(QString("cannot mount a small tmpfs here: ") + std::strerror(errno)));
            mounted = true;
        }
        fs::path file = folder / "file";
        const std::string old_content(1000, 'o');
        write_file(file, old_content);
        bool as_nobody = setup.startsWith("read-only");
        if (as_nobody) {
            // The user reaches the file and owns its folder: only the permission bits stand in the way. A
            // file the user may not write in a folder the user may write could be renamed over, so only the
            // check of the file's own write permission refuses it; a file that its group may write is not
            // read-only by choice, so only that check refuses it. Root passes every permission check: the
            // tool then runs as nobody, and anyone else runs it as themselves.
            QCOMPARE(chmod(root.c_str(), 0755), 0);
            if (geteuid() == 0) {
                QCOMPARE(chown(folder.c_str(), nobody, nobody), 0);
                QCOMPARE(chown(file.c_str(), nobody, nobody), 0);
            }
            mode_t mode = setup == "read-only file" ? 0444 : setup == "read-only for its owner" ? 0464 : 0644;
            QCOMPARE(chmod(file.c_str(), mode), 0);
            if (setup == "read-only directory") QCOMPARE(chmod(folder.c_str(), 0555), 0);
        }

        ToolRun run = run_tool(file, size, fault, as_nobody, setup.endsWith("kept outside"));
        QVERIFY2(run.exit_code == 1, qPrintable("the file was not refused: " + run.output));
        QVERIFY2(run.output.startsWith(QString::fromStdString(file.string()) + ": "), qPrintable(run.output));
        QVERIFY2(run.output.contains(reason), qPrintable(run.output));
        QVERIFY2(fs::exists(file), qPrintable("the file is gone, beside it: " + entries(folder).join(' ')));
        QCOMPARE(vorelin::read_whole_file(file), old_content);
        QCOMPARE(entries(folder), QStringList{"file"});
    }
};

QTEST_GUILESS_MAIN(TestFileReplace)
#include "test_file_replace.moc"
