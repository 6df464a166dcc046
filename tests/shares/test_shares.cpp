// What a run keeps on network shares: the last copy of a file when the share refuses to replace it, and a
// save that another machine makes during the run. The cases on a share run on a folder shared over sshfs
// (with_sshfs) or, in a guest, over NFS and SMB (guest/run); elsewhere they are skipped and say why.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>
#include <utility>

#include "keys/fernet.h"
#include "runs/file_walk.h"
#include "runs/leftovers.h"
#include "support/fault_process.h"
#include "support/files.h"

namespace fs = std::filesystem;

namespace {

const char* const key_text = "Ud2S5Lu8SO0kVXBCyN3ZJ6WfLpqm3bz8kJFfWZwQyxI=";

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

QString text(const fs::path& path) {
    return QString::fromStdString(path.string());
}

// The share the cases run on: the client's view and the same folder as the server has it.
struct Share {
    QString kind;
    fs::path mount, server;
};

std::optional<Share> share() {
    const QByteArray kind = qgetenv("VORELIN_SHARE_KIND"), mount = qgetenv("VORELIN_SHARE_MOUNT"),
                     server = qgetenv("VORELIN_SHARE_SERVER");
    if (kind.isEmpty() || mount.isEmpty() || server.isEmpty()) return std::nullopt;
    return Share{QString::fromUtf8(kind), mount.toStdString(), server.toStdString()};
}

struct ToolRun {
    QStringList lines;   // the tool's output after "started", progress left out
    bool raced = false;  // the change was made while the run was stopped after reading the watched file
};

// Runs the run tool on `folder` under the fault shim's `fault`. With `watched`, the run stops itself the
// moment it closes that file for the `at_close`-th time (the shim's "stop-close"), `change` is made, and the
// run goes on: the change lands at that point however busy the machine is.
ToolRun run_tool(const QString& mode, const fs::path& folder, QString fault = {},
                 const fs::path& watched = {}, const std::function<void()>& change = {}, int at_close = 1) {
    ToolRun run;
    if (!watched.empty()) {
        const QString stop = QString("stop-close:%1:%2").arg(at_close).arg(text(watched));
        fault = fault.isEmpty() ? stop : fault + "," + stop;
    }
    QProcess process;
    process.setProcessEnvironment(test::fault_environment(fault));
    process.start(VORELIN_RUN_TOOL, {mode, key_text, text(folder)});
    if (!process.waitForStarted()) {
        run.lines << "(the run tool did not start: " + process.errorString() + ")";
        return run;
    }
    if (!watched.empty() && test::wait_until_stopped(process.processId(), 120000)) {
        change();
        run.raced = true;
        kill(static_cast<pid_t>(process.processId()), SIGCONT);
    }
    const bool finished = process.waitForFinished(120000);
    for (const QString& line :
         QString::fromUtf8(process.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts))
        if (line != "started" && !line.startsWith("progress=")) run.lines << line;
    // What a failing row shows when the tool said nothing: how it ended, and what it wrote to stderr.
    if (!finished)
        run.lines << "(the run tool did not finish within 120 s)";
    else if (process.exitStatus() != QProcess::NormalExit)
        run.lines << "(the run tool crashed)";
    for (const QString& line :
         QString::fromUtf8(process.readAllStandardError()).split('\n', Qt::SkipEmptyParts))
        run.lines << "stderr: " + line;
    return run;
}

// The modification time of `path` as its server has it, in nanoseconds.
std::optional<std::int64_t> server_mtime(const fs::path& path) {
    struct statx st {};
    if (statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW | AT_STATX_FORCE_SYNC, STATX_MTIME, &st) != 0)
        return std::nullopt;
    return std::int64_t{st.stx_mtime.tv_sec} * 1000000000 + st.stx_mtime.tv_nsec;
}

// The temporaries a run left in `dir`.
QStringList temporaries(const fs::path& dir) {
    QStringList found;
    for (const QString& name : test::entries(dir))
        if (vorelin::is_temporary_name(name.toStdString())) found << name;
    return found;
}

// The line of the tool's output that reports `path` failed, or an empty string.
QString failure_of(const ToolRun& run, const fs::path& path) {
    const QString start = "failed: " + text(path) + ": ";
    for (const QString& line : run.lines)
        if (line.startsWith(start)) return line.mid(start.size());
    return {};
}

}  // namespace

class TestShares : public QObject {
    Q_OBJECT

private:
    QTemporaryDir scratch_;
    vorelin::Fernet key_{key_text};

    std::optional<std::string> decrypted(const fs::path& path) const {
        try {
            return key_.decrypt(read_file(path));
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }

private slots:
    void initTestCase() { QVERIFY(scratch_.isValid()); }

    // An SMB share refuses to rename over a file another program holds open, and its client then removes
    // that file: the temporary is the last copy, and it is put in the file's place or kept, never removed,
    // and the file is named with what happened.
    void refused_replacement_data() {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("fault");
        QTest::addColumn<bool>("put_back");
        QTest::newRow("encryption, put back") << "encrypt"
                                              << "rename-unlinks" << true;
        QTest::newRow("decryption, put back") << "decrypt"
                                              << "rename-unlinks" << true;
        QTest::newRow("encryption, put back by a link") << "encrypt"
                                                        << "rename-unlinks,no-rename2" << true;
        QTest::newRow("encryption, nothing can put it back")
            << "encrypt"
            << "rename-unlinks,no-rename2,link,no-tmpfile" << false;
        QTest::newRow("encryption, the file left empty") << "encrypt"
                                                         << "rename-truncates" << false;
    }

    void refused_replacement() {
        QFETCH(QString, mode);
        QFETCH(QString, fault);
        QFETCH(bool, put_back);
        QTemporaryDir dir(scratch_.filePath("refused-XXXXXX"));
        const fs::path folder = dir.path().toStdString(), file = folder / "doc.dat";
        const std::string plain = test::random_bytes(100000, 19);
        test::write_file(file, mode == "encrypt" ? plain : key_.encrypt(plain));

        const ToolRun run = run_tool(mode, folder, fault);
        const QString reason = failure_of(run, file);
        QVERIFY2(!reason.isEmpty(), qPrintable(run.lines.join('\n')));
        const QStringList left = temporaries(folder);
        const std::string new_content = mode == "encrypt" ? plain : key_.encrypt(plain);
        if (put_back) {
            QVERIFY2(fs::exists(file), qPrintable("the file is lost; the run said: " + reason));
            if (mode == "encrypt")
                QCOMPARE(decrypted(file), std::optional<std::string>(plain));
            else
                QVERIFY(read_file(file) == plain);
            QCOMPARE(left, QStringList());
            QVERIFY2(reason.contains("put in its place"), qPrintable(reason));
        } else {
            QVERIFY2(left.size() == 1, qPrintable("the new content was not kept (" + left.join(' ') +
                                                  "); the run said: " + reason));
            QCOMPARE(decrypted(folder / left.first().toStdString()), std::optional<std::string>(plain));
            QVERIFY2(reason.contains(left.first()), qPrintable(reason));
        }
    }

    // Another machine saves the file on the server while the run has it read and not yet replaced: the save
    // stays, and the file is reported changed, not done. Without unnamed temporaries the run reads a file
    // twice, and only a save after its last read is in the window: the case stops the run at each close in
    // turn until a save lands there.
    void save_on_server_data() {
        QTest::addColumn<bool>("in_place");
        QTest::newRow("rewritten in place, same size") << true;
        QTest::newRow("saved by a rename over it") << false;
    }

    void save_on_server() {
        QFETCH(bool, in_place);
        const std::optional<Share> on = share();
        if (!on) QSKIP("no share: run through tests/shares/with_sshfs or the NFS and SMB guest");
        const std::string old_content(std::size_t{4} << 20, 'o');
        const std::string save = in_place ? std::string(std::size_t{4} << 20, 'n') : "saved elsewhere";
        bool in_window = false;
        for (int close = 1; close <= 3 && !in_window; ++close) {
            // A folder of its own each time: an SMB share may hold a removed file back a while.
            const std::string name = std::string(in_place ? "in place " : "rename ") + std::to_string(close);
            const fs::path folder = on->mount / name, file = folder / "doc.dat";
            const fs::path server_file = on->server / name / "doc.dat";
            test::write_file(file, old_content);
            const ToolRun run = run_tool(
                "encrypt", folder, {}, file,
                [&] {
                    if (in_place) {
                        std::fstream out(server_file, std::ios::binary | std::ios::in | std::ios::out);
                        out.write(save.data(), static_cast<std::streamsize>(save.size()));
                    } else {
                        test::write_file(on->server / name / "incoming", save);
                        fs::rename(on->server / name / "incoming", server_file);
                    }
                },
                close);
            QVERIFY(run.raced);
            const std::optional<std::string> now = decrypted(server_file);
            QVERIFY2(now != old_content, qPrintable(on->kind +
                                                    ": the save is lost, the file holds its old "
                                                    "content's token; the run said:\n" +
                                                    run.lines.join('\n')));
            if (now == save) continue;  // saved before the run's last read: encrypted as it should be
            in_window = true;
            QVERIFY2(read_file(server_file) == save, qPrintable(run.lines.join('\n')));
            QCOMPARE(failure_of(run, file), QString("changed by another program during the run"));
            QCOMPARE(temporaries(on->server / name), QStringList());
        }
        QVERIFY2(in_window, "no save landed between the run's last read and its commit");
    }

    // A file another program holds open while the run replaces it: once that program closes it, the file
    // holds its old content or its token, and a file not done is named. SMB refuses to rename over such a
    // file, and its client then removes it.
    void open_elsewhere() {
        const std::optional<Share> on = share();
        if (!on) QSKIP("no share: run through tests/shares/with_sshfs or the NFS and SMB guest");
        const fs::path folder = on->mount / "open", file = folder / "doc.dat";
        const std::string plain = test::random_bytes(300000, 23);
        test::write_file(file, plain);
        test::write_file(folder / "other.dat", "beside it");
        ToolRun run;
        {
            std::ifstream holder(file, std::ios::binary);
            QVERIFY(holder.is_open());
            run = run_tool("encrypt", folder);
        }
        QVERIFY2(fs::exists(file),
                 qPrintable(on->kind + ": the file is gone; the run said:\n" + run.lines.join('\n')));
        const std::string now = read_file(file);
        if (now != plain) {
            QCOMPARE(decrypted(file), std::optional<std::string>(plain));
        } else {
            QVERIFY2(!failure_of(run, file).isEmpty(), qPrintable(run.lines.join('\n')));
        }
        QCOMPARE(decrypted(folder / "other.dat"), std::optional<std::string>("beside it"));
    }

    // A tree copied onto the share and encrypted at once, then decrypted at once: no file is taken for
    // changed by another program (an SMB client's state of a file just written and the server's differ).
    void right_after_copy() {
        const std::optional<Share> on = share();
        if (!on) QSKIP("no share: run through tests/shares/with_sshfs or the NFS and SMB guest");
        QTemporaryDir local(scratch_.filePath("copy-XXXXXX"));
        const fs::path source = local.path().toStdString(), folder = on->mount / "copied";
        const int files = 40;  // the false "changed" came within the first dozen files
        for (int i = 0; i < files; ++i)
            test::write_file(source / ("f" + std::to_string(i)), test::random_bytes(20000, 100 + i));
        fs::copy(source, folder, fs::copy_options::recursive);
        for (const QString& mode : {QString("encrypt"), QString("decrypt")}) {
            const ToolRun run = run_tool(mode, folder);
            QVERIFY2(run.lines.value(0).startsWith("end=0 done=" + QString::number(files) +
                                                   " skipped=0 failures=0"),
                     qPrintable(on->kind + " " + mode + ":\n" + run.lines.join('\n')));
        }
        for (int i = 0; i < files; ++i) {
            const std::string name = "f" + std::to_string(i);
            QVERIFY2(read_file(folder / name) == read_file(source / name), name.c_str());
        }
    }

    // A file copied onto the share as `cp` does (made new with O_EXCL), its copy closing it only while the
    // run holds what it read: the times move, the content stayed as read, and the file is done. An SMB
    // server stamps the write time of a file made so when the copy's handle closes, which its client puts
    // off a second or so past the copy's close. Only a stop at the run's last read of the file shows it (the
    // run may read a file twice); where the times did not move, the case says so.
    void copy_closed_during_run() {
        const std::optional<Share> on = share();
        if (!on) QSKIP("no share: run through tests/shares/with_sshfs or the NFS and SMB guest");
        const std::string content = test::random_bytes(300000, 31);
        int moved_rows = 0;
        for (int close = 1; close <= 3; ++close) {
            const fs::path folder = on->mount / ("copied late " + std::to_string(close)),
                           file = folder / "doc.dat";
            fs::create_directories(folder);
            int copy = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            QVERIFY(copy >= 0);
            QCOMPARE(::write(copy, content.data(), content.size()), static_cast<ssize_t>(content.size()));
            bool moved = false;
            const ToolRun run = run_tool(
                "encrypt", folder, {}, file,
                [&] {
                    const std::optional<std::int64_t> before = server_mtime(file);
                    ::close(std::exchange(copy, -1));
                    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
                    moved = server_mtime(file) != before;
                },
                close);
            if (copy >= 0) ::close(copy);
            if (!run.raced) break;  // the run read the file fewer times than that
            if (!moved) continue;
            ++moved_rows;
            QVERIFY2(
                run.lines.value(0).startsWith("end=0 done=1 skipped=0 failures=0"),
                qPrintable(on->kind + " at close " + QString::number(close) + ":\n" + run.lines.join('\n')));
            QCOMPARE(decrypted(file), std::optional<std::string>(content));
        }
        if (moved_rows == 0) QSKIP("the file's times did not move while the run held it: nothing to check");
    }

    // A tree of every size a chunk boundary makes, nested and with names of other scripts, back bit for bit
    // with nothing left beside it.
    void round_trip() {
        const std::optional<Share> on = share();
        if (!on) QSKIP("no share: run through tests/shares/with_sshfs or the NFS and SMB guest");
        const fs::path folder = on->mount / "trip";
        std::map<fs::path, std::string> files;
        const std::size_t sizes[] = {
            0, 1, 4095, 4096, 65537, std::size_t{1} << 20, (std::size_t{9} << 20) + 3};
        std::uint32_t seed = 1;
        for (const char* sub : {"", "a", "a/b/ملف", "c"}) {
            for (std::size_t size : sizes) {
                if (*sub != '\0' && size > 65537) continue;  // the large ones once
                fs::path path = folder / sub / ("f" + std::to_string(size) + ".bin");
                files[path] = test::random_bytes(size, seed++);
                test::write_file(path, files[path]);
            }
        }
        for (const QString& mode : {QString("encrypt"), QString("decrypt")}) {
            const ToolRun run = run_tool(mode, folder);
            QVERIFY2(run.lines.value(0).startsWith(QString("end=0 done=%1 ").arg(files.size())),
                     qPrintable(on->kind + " " + mode + ":\n" + run.lines.join('\n')));
        }
        for (const auto& [path, content] : files) {
            QVERIFY2(read_file(path) == content, qPrintable(text(path)));
            QCOMPARE(temporaries(path.parent_path()), QStringList());
        }
    }

    // The share's server restarted while a run is stopped amid its files: once the client is back, the run
    // goes on; every file holds its content or its token, a file not done is named, none for a change by
    // another program; a second run finishes the rest and the decryption gives every file back.
    void server_restarted() {
        const std::optional<Share> on = share();
        if (!on) QSKIP("no share: run through tests/shares/with_sshfs or the NFS and SMB guest");
        const QByteArray restart = qgetenv("VORELIN_SHARE_RESTART");
        if (restart.isEmpty()) QSKIP("no way to restart this share's server (VORELIN_SHARE_RESTART)");
        const fs::path folder = on->mount / "restarted";
        const int files = 12;
        std::map<fs::path, std::string> contents;
        for (int i = 0; i < files; ++i) {
            const fs::path path = folder / ("f" + std::to_string(i));
            contents[path] = test::random_bytes(200000, 300 + i);
            test::write_file(path, contents[path]);
        }
        const fs::path watched = folder / "f5";
        int restarted = -1;
        const ToolRun run = run_tool("encrypt", folder, {}, watched, [&] {
            restarted = QProcess::execute("/bin/sh", {"-c", QString::fromUtf8(restart)});
        });
        QCOMPARE(restarted, 0);
        QVERIFY(run.raced);
        const QString said = on->kind + ":\n" + run.lines.join('\n');
        QVERIFY2(!run.lines.join('\n').contains("changed by another program"), qPrintable(said));
        for (const auto& [path, content] : contents) {
            const std::string now = read_file(path);
            QVERIFY2(now == content || decrypted(path) == content, qPrintable(text(path) + "\n" + said));
            if (now == content)
                QVERIFY2(!failure_of(run, path).isEmpty() || !run.lines.value(0).startsWith("end=0"),
                         qPrintable(text(path) + " not done and not named\n" + said));
        }
        const ToolRun rest = run_tool("encrypt", folder);
        QVERIFY2(rest.lines.value(0).contains(" failures=0"), qPrintable(rest.lines.join('\n')));
        const ToolRun back = run_tool("decrypt", folder);
        QVERIFY2(back.lines.value(0).startsWith(QString("end=0 done=%1 ").arg(files)),
                 qPrintable(back.lines.join('\n')));
        for (const auto& [path, content] : contents)
            QVERIFY2(read_file(path) == content, qPrintable(text(path)));
        QCOMPARE(temporaries(folder), QStringList());
    }

    // While a run through this client holds a folder of the share, a run on it through another client (for
    // NFS the server itself, for SMB a second connection) is refused and touches nothing; once the first is
    // over, the second goes through and leaves no lock file.
    void second_client() {
        const std::optional<Share> on = share();
        if (!on) QSKIP("no share: run through tests/shares/with_sshfs or the NFS and SMB guest");
        const fs::path folder = on->mount / "held", other = on->server / "held";
        test::write_file(folder / "sub" / "file", "plain");
        {
            const vorelin::FileList held = vorelin::collect_files(folder);  // the run in flight
            const ToolRun run = run_tool("encrypt", other);
            QCOMPARE(run.lines.value(0), "refused: " + text(other) + ": folder in use by another run");
            QCOMPARE(read_file(folder / "sub" / "file"), std::string("plain"));
        }
        const ToolRun run = run_tool("encrypt", other);
        QVERIFY2(run.lines.value(0).startsWith("end=0 done=1 "), qPrintable(run.lines.join('\n')));
        QVERIFY(!fs::exists(folder / ".vorelin-lock"));
    }

    // A lock file on sshfs a run left when it was killed: its own machine's with the process gone, taken over
    // at once; another machine's, only once it went untouched for longer than the lease.
    void killed_holder_taken_over_data() {
        QTest::addColumn<bool>("this_machine");
        QTest::addColumn<int>("untouched_for");
        QTest::addColumn<bool>("refused");
        QTest::newRow("this machine, process gone") << true << 0 << false;
        QTest::newRow("another machine, lease over") << false << 60 << false;
        QTest::newRow("another machine, lease held") << false << 0 << true;
    }
    void killed_holder_taken_over() {
        const std::optional<Share> on = share();
        if (!on || on->kind != "sshfs") QSKIP("the lease is sshfs's: run through tests/shares/with_sshfs");
        QFETCH(bool, this_machine);
        QFETCH(int, untouched_for);
        QFETCH(bool, refused);
        const fs::path folder = on->mount / "leased", other = on->server / "leased";
        test::write_file(other / "file", "plain");
        std::ifstream boot_file("/proc/sys/kernel/random/boot_id");
        std::string boot;
        std::getline(boot_file, boot);
        const std::string lease = "vorelin run\nhost there\nboot " + (this_machine ? boot : "elsewhere") +
                                  "\npid 999999999\nstart 1\nnonce 1\n";
        test::write_file(other / ".vorelin-lock", lease);
        const auto touched = fs::file_time_type::clock::now() - std::chrono::seconds(untouched_for);
        fs::last_write_time(other / ".vorelin-lock", touched);
        const ToolRun run = run_tool("encrypt", folder);
        if (refused) {
            QCOMPARE(run.lines.value(0), "refused: " + text(folder) + ": folder in use by another run");
            QCOMPARE(read_file(other / ".vorelin-lock"), lease);
            fs::remove(other / ".vorelin-lock");
        } else {
            QVERIFY2(run.lines.value(0).startsWith("end=0 done=1 "), qPrintable(run.lines.join('\n')));
            QCOMPARE(fs::directory_iterator(other)->path().filename(), fs::path("file"));
            QCOMPARE(std::distance(fs::directory_iterator(other), fs::directory_iterator()), 1);
        }
        fs::remove_all(other);
    }

    // A run on sshfs whose lease another run took over while it was held up (a stalled link, a suspended
    // machine) moves nothing more in: the file at hand keeps its content, and the other run's lock file
    // stays.
    void lease_taken_over_during_the_run() {
        const std::optional<Share> on = share();
        if (!on || on->kind != "sshfs") QSKIP("the lease is sshfs's: run through tests/shares/with_sshfs");
        const fs::path folder = on->mount / "overtaken", other = on->server / "overtaken";
        test::write_file(other / "file", "plain");
        const std::string taker = "vorelin run\nhost there\nboot elsewhere\npid 1\nstart 1\nnonce 2\n";
        const ToolRun run = run_tool("encrypt", folder, {}, folder / "file", [&] {
            fs::rename(other / ".vorelin-lock", other / "gone");
            test::write_file(other / ".vorelin-lock", taker);
            fs::remove(other / "gone");
        });
        QVERIFY(run.raced);
        QCOMPARE(run.lines.value(0).left(13), QString("end=2 done=0 "));
        QCOMPARE(run.lines.value(1), "failed: " + text(folder / ".vorelin-lock") +
                                         ": another run took this folder over: this run's lock on it was not "
                                         "renewed in time");
        QCOMPARE(read_file(other / "file"), std::string("plain"));
        QCOMPARE(read_file(other / ".vorelin-lock"), taker);
        QCOMPARE(test::entries(other), QStringList({"file"}));  // no temporary left
        fs::remove_all(other);
    }
};

QTEST_GUILESS_MAIN(TestShares)
#include "test_shares.moc"
