// Power cuts: a run on ext4 (with and without a journal, on a loop device) is cut off with EXT4_IOC_SHUTDOWN
// without flushing the journal, at random moments and right after it reports done. The device image is
// copied as it stands, with the file system still mounted (unmounting would write out what a real power cut
// loses), repaired with fsck and mounted again. Every file must then hold its old or its complete new
// content, every file reported done its new content, and whatever temporary was left must be cleared by the
// next run. Needs root and loop devices; skips with the reason where they cannot be had.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "keys/fernet.h"
#include "runs/file_read.h"
#include "runs/file_walk.h"

#ifndef EXT4_IOC_SHUTDOWN
#define EXT4_IOC_SHUTDOWN _IOR('X', 125, __u32)
#endif
#ifndef EXT4_GOING_FLAGS_NOLOGFLUSH
#define EXT4_GOING_FLAGS_NOLOGFLUSH 0x2
#endif

namespace fs = std::filesystem;

namespace {

const char* const key_text = "Ud2S5Lu8SO0kVXBCyN3ZJ6WfLpqm3bz8kJFfWZwQyxI=";

struct Command {
    int exit_code = -1;
    QString output;
};

Command run(const QString& program, const QStringList& args) {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, args);
    Command result;
    if (!process.waitForStarted(10000)) {
        result.output = program + ": " + process.errorString();
        return result;
    }
    process.waitForFinished(120000);
    result.exit_code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.output = QString::fromLocal8Bit(process.readAll()).trimmed();
    return result;
}

QByteArray digest(std::string_view content) {
    return QCryptographicHash::hash(QByteArrayView(content.data(), static_cast<qsizetype>(content.size())),
                                    QCryptographicHash::Sha256);
}

// An image attached to a loop device of its own and mounted on a folder of its own; undone on destruction.
class Mounted {
public:
    Mounted(const QString& image, const fs::path& mount_point, bool read_only) : point_(mount_point) {
        Command attach = run("losetup", {"-f", "--show", image});
        if (attach.exit_code != 0) {
            error_ = "losetup -f --show: " + attach.output;
            return;
        }
        device_ = attach.output;
        fs::create_directories(point_);
        Command mount = run("mount", {"-t", "ext4", "-o", read_only ? "ro" : "rw", device_,
                                      QString::fromStdString(point_.string())});
        if (mount.exit_code != 0) {
            error_ = "mount: " + mount.output;
            return;
        }
        mounted_ = true;
    }
    ~Mounted() {
        if (mounted_) umount2(point_.c_str(), MNT_DETACH);
        if (!device_.isEmpty()) (void)run("losetup", {"-d", device_});
    }
    Mounted(const Mounted&) = delete;
    Mounted& operator=(const Mounted&) = delete;

    [[nodiscard]] bool ok() const { return mounted_; }
    [[nodiscard]] const QString& error() const { return error_; }

private:
    fs::path point_;
    QString device_;
    QString error_;
    bool mounted_ = false;
};

// A file of the test tree, by what it held before the run and what it holds once encrypted.
struct KnownFile {
    fs::path relative;  // below the tree's folder
    QByteArray plain_hash;
    QByteArray token_hash;
};

// What the checks of all cuts of one kind of file system found.
struct Tally {
    int cuts = 0;
    int lost = 0;            // a file gone, old and new content alike
    int lost_done = 0;       // of those, files reported done before the cut
    int done_but_old = 0;    // reported done, yet old after the cut
    int partial = 0;         // neither old nor complete new content
    int left_behind = 0;     // temporaries left that the next run did not clear
    int with_temporary = 0;  // cuts after which a temporary was found (the next run must clear it)
    int in_lost_found = 0;   // files fsck put in lost+found (shown, not judged)
};

}  // namespace

class TestPowerCut : public QObject {
    Q_OBJECT

private:
    QTemporaryDir scratch_{images_folder() + "/vorelin-power-cut-XXXXXX"};

    // The images live in memory where there is room for them (about 1.2 GiB at the peak): a device flush
    // then costs nothing, and the many syncs of batches of one file stay quick. The cut and fsck see the
    // same writes either way.
    static QString images_folder() {
        struct statvfs shm {};
        if (statvfs("/dev/shm", &shm) == 0 && shm.f_bavail * shm.f_frsize > (std::uint64_t{3} << 30))
            return "/dev/shm";
        return QDir::tempPath();
    }
    vorelin::Fernet key_{key_text};
    std::vector<KnownFile> files_;
    std::map<fs::path, std::size_t> by_path_;
    QRandomGenerator random_;

    // Mount points stay out of /dev/shm, which a run refuses as one of the system's folders.
    QTemporaryDir mounts_{QDir::tempPath() + "/vorelin-power-cut-XXXXXX"};
    fs::path scratch_path(const char* name) const { return fs::path(mounts_.path().toStdString()) / name; }

    // Makes an ext4 image holding the tree, plain or encrypted.
    void make_image(const QString& image, bool journal, bool encrypted) {
        QFile::remove(image);
        QFile file(image);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QVERIFY(file.resize(qint64{640} << 20));
        file.close();
        QStringList args{"-q", "-F"};
        if (!journal)
            args << "-O"
                 << "^has_journal";
        Command mkfs = run("mkfs.ext4", args << image);
        QVERIFY2(mkfs.exit_code == 0, qPrintable(mkfs.output));
        fs::path point = scratch_path("build-mount");
        Mounted mounted(image, point, false);
        QVERIFY2(mounted.ok(), qPrintable(mounted.error()));
        std::mt19937_64 bytes(4242);
        for (const KnownFile& known : files_) {
            fs::path path = point / "tree" / known.relative;
            fs::create_directories(path.parent_path());
            std::string plain = content(known, bytes);
            std::ofstream out(path, std::ios::binary);
            out << (encrypted ? key_.encrypt(plain) : plain);
        }
        sync();
    }

    // The plain content of a file, made again from the same generator in the same order.
    std::string content(const KnownFile& known, std::mt19937_64& bytes) const {
        std::size_t size = sizes_.at(known.relative);
        std::string text(size, '\0');
        for (std::size_t i = 0; i < size; i += 8) {
            std::uint64_t word = bytes();
            std::memcpy(text.data() + i, &word, std::min<std::size_t>(8, size - i));
        }
        return text;
    }
    std::map<fs::path, std::size_t> sizes_;

    // One cut: runs `mode` over a copy of `base`, cuts the power, and checks what a fresh mount finds.
    // `cut_after`: how long after the start to cut; none: right after the run reports its end. Sets `took` to
    // how long the run ran.
    void cut_once(const QString& base, bool encrypting, std::optional<std::chrono::microseconds> cut_after,
                  int batch_files, Tally& tally, std::chrono::microseconds& took) {
        const bool after_done = !cut_after;
        QString work = scratch_.filePath("work.img");
        QString cut = scratch_.filePath("cut.img");
        Command copy = run("cp", {"--sparse=always", base, work});
        QVERIFY2(copy.exit_code == 0, qPrintable(copy.output));
        fs::path point = scratch_path("run-mount");
        std::size_t reported = 0;
        bool finished = false;
        std::vector<fs::path> order;  // the walk's order, relative to the tree
        {
            Mounted mounted(work, point, false);
            QVERIFY2(mounted.ok(), qPrintable(mounted.error()));
            // The tool walks the same unchanged folder, so its list and this one agree. The list holds the
            // run's lock on the folder until it goes.
            {
                vorelin::FileList listed = vorelin::collect_files(point / "tree");
                for (std::size_t i = 0; i < listed.size(); ++i)
                    order.push_back(listed.path(i).lexically_relative(point / "tree"));
            }
            QCOMPARE(order.size(), files_.size());

            QProcess tool;
            QStringList args{encrypting ? "encrypt" : "decrypt", key_text,
                             QString::fromStdString((point / "tree").string()), "-1"};
            if (batch_files > 0) args << QString::number(batch_files);
            tool.start(VORELIN_RUN_TOOL, args);
            QVERIFY(tool.waitForStarted());
            auto start = std::chrono::steady_clock::now();
            auto read_lines = [&] {
                while (tool.canReadLine()) {
                    QByteArray line = tool.readLine().trimmed();
                    if (line.startsWith("progress=")) reported = line.mid(9).toULong();
                    if (line.startsWith("end=")) {
                        finished = true;
                        unsigned long long done = 0;
                        if (std::sscanf(line.constData(), "end=%*d done=%llu", &done) == 1) reported = done;
                    }
                }
            };
            for (;;) {
                tool.waitForReadyRead(5);
                read_lines();
                if (finished || tool.state() == QProcess::NotRunning) break;
                if (!after_done && std::chrono::steady_clock::now() - start >= *cut_after) break;
            }
            took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                         start);
            QVERIFY2(!after_done || finished, "the run did not end by itself");
            int fd = open(point.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            QVERIFY(fd >= 0);
            std::uint32_t flags = EXT4_GOING_FLAGS_NOLOGFLUSH;
            int shut = ioctl(fd, EXT4_IOC_SHUTDOWN, &flags);
            int shut_error = errno;
            close(fd);
            QVERIFY2(shut == 0, std::strerror(shut_error));
            // The disk as the cut left it: the loop device's backing file, read past the page cache of the
            // device itself, which still holds what the file system never wrote.
            copy = run("cp", {"--sparse=always", work, cut});
            tool.kill();
            tool.waitForFinished();
            QVERIFY2(copy.exit_code == 0, qPrintable(copy.output));
            // Lines already in the pipe at the cut were never seen: only what was read before counts.
        }
        QFile::remove(work);

        Command fsck = run("e2fsck", {"-fy", cut});
        QVERIFY2(fsck.exit_code >= 0 && fsck.exit_code < 4, qPrintable("e2fsck: " + fsck.output));
        {
            Mounted mounted(cut, point, false);
            QVERIFY2(mounted.ok(), qPrintable(mounted.error()));
            std::set<fs::path> done(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(reported));
            Tally before = tally;
            check(point, encrypting, done, tally);
            qInfo(
                "cut %d: %s, %s, %s: %zu of %zu reported done; lost %d (%d reported done), done but old %d, "
                "partial %d",
                tally.cuts + 1, encrypting ? "encrypt" : "decrypt",
                batch_files == 1 ? "batches of 1 file" : "default batches",
                qPrintable(after_done ? QString("right after the end")
                                      : QString("after %1 ms").arg(cut_after->count() / 1000)),
                reported, files_.size(), tally.lost - before.lost, tally.lost_done - before.lost_done,
                tally.done_but_old - before.done_but_old, tally.partial - before.partial);
        }
        QFile::remove(cut);
        ++tally.cuts;
    }

    // Looks at every file after a cut, then lets the next run clear what the cut left.
    // `done`: the files reported done before the cut.
    void check(const fs::path& point, bool encrypting, const std::set<fs::path>& done, Tally& tally) {
        fs::path tree = point / "tree";
        bool temporary = false;
        for (const KnownFile& known : files_) {
            fs::path path = tree / known.relative;
            std::error_code error;
            if (!fs::exists(path, error)) {
                ++tally.lost;
                if (done.count(known.relative) != 0) ++tally.lost_done;
                qWarning("lost: %s", path.c_str());
                continue;
            }
            std::string text = vorelin::read_whole_file(path);
            QByteArray hash = digest(text);
            bool is_old = hash == (encrypting ? known.plain_hash : known.token_hash);
            bool is_new = false;
            if (encrypting && !is_old) {
                try {
                    is_new = digest(key_.decrypt(text)) == known.plain_hash;
                } catch (const vorelin::InvalidToken&) {
                }
            } else if (!encrypting) {
                is_new = hash == known.plain_hash;
            }
            if (!is_old && !is_new) {
                ++tally.partial;
                qWarning("partial: %s (%zu bytes)", path.c_str(), text.size());
            } else if (is_old && done.count(known.relative) != 0) {
                ++tally.done_but_old;
                qWarning("reported done, but old: %s", path.c_str());
            }
        }
        for (const fs::directory_entry& entry : fs::recursive_directory_iterator(tree)) {
            if (entry.is_regular_file() && by_path_.count(entry.path().lexically_relative(tree)) == 0)
                temporary = true;
        }
        std::error_code error;
        for (const fs::directory_entry& entry : fs::directory_iterator(point / "lost+found", error)) {
            (void)entry;
            ++tally.in_lost_found;
        }
        if (!temporary) return;
        ++tally.with_temporary;
        // The next run: a decryption to the end clears the leftovers before it walks and handles none.
        Command next = run(VORELIN_RUN_TOOL, {"decrypt", key_text, QString::fromStdString(tree.string())});
        QVERIFY2(next.exit_code == 0, qPrintable(next.output));
        for (const fs::directory_entry& entry : fs::recursive_directory_iterator(tree)) {
            if (!entry.is_regular_file()) continue;
            auto known = by_path_.find(entry.path().lexically_relative(tree));
            if (known == by_path_.end()) {
                ++tally.left_behind;
                qWarning("left behind: %s", entry.path().c_str());
            } else if (digest(vorelin::read_whole_file(entry.path())) != files_[known->second].plain_hash) {
                ++tally.partial;
                qWarning("not plain after the next run: %s", entry.path().c_str());
            }
        }
    }

private slots:
    void initTestCase() {
        if (geteuid() != 0) QSKIP("needs root to attach loop devices and mount them");
        for (const char* tool : {"losetup", "mkfs.ext4", "e2fsck", "mount"})
            if (QStandardPaths::findExecutable(tool).isEmpty())
                QSKIP(qPrintable(QString("needs %1").arg(tool)));
        QVERIFY(scratch_.isValid() && mounts_.isValid());
        {
            // A small file system first: where loop devices or mounting are not to be had, say so and skip.
            QString probe = scratch_.filePath("probe.img");
            QFile file(probe);
            QVERIFY(file.open(QIODevice::WriteOnly) && file.resize(qint64{8} << 20));
            file.close();
            Command mkfs = run("mkfs.ext4", {"-q", "-F", probe});
            if (mkfs.exit_code != 0) QSKIP(qPrintable("mkfs.ext4 fails here: " + mkfs.output));
            Mounted mounted(probe, scratch_path("probe-mount"), false);
            if (!mounted.ok()) QSKIP(qPrintable("cannot attach and mount an image here: " + mounted.error()));
        }

        bool seeded = false;
        quint32 seed = qEnvironmentVariable("VORELIN_POWER_CUT_SEED").toUInt(&seeded);
        if (!seeded) seed = QRandomGenerator::global()->generate();
        qInfo("random seed %u (set VORELIN_POWER_CUT_SEED=%u to replay)", seed, seed);
        random_.seed(seed);

        // A few hundred files from 0 B to 8 MiB, most of them small, and two of 66 MiB, which are
        // committed in batches of their own.
        std::mt19937_64 sizes(7);
        for (int i = 0; i < 240; ++i) {
            std::size_t size = 0;
            if (i % 40 == 39)
                size = (std::size_t{1} << 20) + sizes() % (std::size_t{7} << 20);
            else if (i % 8 == 7)
                size = sizes() % (std::size_t{1} << 20);
            else if (i > 0)
                size = sizes() % 16384;
            fs::path relative = fs::path("d" + std::to_string(i % 6)) / ("s" + std::to_string(i % 3)) /
                                ("file" + std::to_string(i));
            sizes_[relative] = size;
            files_.push_back({relative, {}, {}});
        }
        for (int i = 0; i < 2; ++i) {
            fs::path relative = fs::path("big") / ("file" + std::to_string(i));
            sizes_[relative] = std::size_t{66} << 20;
            files_.push_back({relative, {}, {}});
        }
        std::mt19937_64 bytes(4242);
        for (std::size_t i = 0; i < files_.size(); ++i) {
            std::string plain = content(files_[i], bytes);
            files_[i].plain_hash = digest(plain);
            by_path_[files_[i].relative] = i;
        }
    }

    void cut_at_random_moments_data() {
        QTest::addColumn<bool>("journal");
        QTest::newRow("ext4 without a journal") << false;
        QTest::newRow("ext4 with a journal") << true;
    }

    void cut_at_random_moments() {
        QFETCH(bool, journal);
        QString plain_image = scratch_.filePath("plain.img");
        QString token_image = scratch_.filePath("token.img");
        make_image(plain_image, journal, false);
        if (QTest::currentTestFailed()) return;
        make_image(token_image, journal, true);
        if (QTest::currentTestFailed()) return;
        // The tokens' hashes, from the encrypted image.
        {
            fs::path point = scratch_path("read-mount");
            Mounted mounted(token_image, point, true);
            QVERIFY2(mounted.ok(), qPrintable(mounted.error()));
            for (KnownFile& known : files_)
                known.token_hash = digest(vorelin::read_whole_file(point / "tree" / known.relative));
        }

        Tally tally;
        // Per mode and batch size (the default, and one file a batch, as for large files and a run's last
        // file): one cut right after the end, which also times such a run, then one at a random moment of it.
        for (bool encrypting : {true, false}) {
            const QString& base = encrypting ? plain_image : token_image;
            for (int batch_files : {0, 1}) {
                std::chrono::microseconds took{};
                cut_once(base, encrypting, std::nullopt, batch_files, tally, took);
                if (QTest::currentTestFailed()) return;
                auto at = std::chrono::microseconds(random_.bounded(static_cast<quint32>(took.count())));
                cut_once(base, encrypting, at, batch_files, tally, took);
                if (QTest::currentTestFailed()) return;
            }
        }
        QFile::remove(plain_image);
        QFile::remove(token_image);
        qInfo(
            "%s: %d cuts; files lost %d (%d reported done), reported done but old %d, partial %d; cuts with "
            "a "
            "temporary %d, temporaries the next run left %d; files in lost+found %d",
            journal ? "journal" : "no journal", tally.cuts, tally.lost, tally.lost_done, tally.done_but_old,
            tally.partial, tally.with_temporary, tally.left_behind, tally.in_lost_found);
        QCOMPARE(tally.lost, 0);
        QCOMPARE(tally.done_but_old, 0);
        QCOMPARE(tally.partial, 0);
        QCOMPARE(tally.left_behind, 0);
    }
};

QTEST_GUILESS_MAIN(TestPowerCut)
#include "test_power_cut.moc"
