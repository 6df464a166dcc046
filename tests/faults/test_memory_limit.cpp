// A run's memory does not grow with its files: a 3 GiB file is encrypted and decrypted by the run tool in a
// memory cgroup of 512 MiB, where a run that held a file whole would be killed by the kernel.
#include <linux/magic.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>

#include "keys/fernet.h"
#include "keys/token_stream.h"
#include "support/files.h"

namespace fs = std::filesystem;

namespace {

// Writes a 3 GiB file to disk, has the run tool encrypt and then decrypt it inside a memory
// cgroup, and compares the result with freshly generated blocks. A disk folder with enough room
// and a cgroup that accepts the limits are sought first; both searches add their reasons to one
// string, and the test skips with it when either fails. The cage owns the cgroup's directory: it
// sets the limits there, starts the tool inside it, reads the kernel's counters from it and
// removes it on destruction, so the counters must be read while the cage lives.
const char* key_text = "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=";
constexpr std::uint64_t limit = std::uint64_t{512} << 20;
constexpr std::uint64_t file_size = std::uint64_t{3} << 30;
constexpr std::size_t block = std::size_t{1} << 20;

// A file that cannot be opened gives a null string, so a counter or hierarchy this kernel lacks
// reads as no text and not as an error.
QString read_text(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(file.readAll()).trimmed();
}

bool write_text(const QString& path, const QString& text) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(text.toUtf8()) == text.toUtf8().size();
}

// The line of /proc/self/mountinfo for a cgroup hierarchy: of version 2, or of version 1 with `controller`.
QString cgroup_mount(bool v2, const QString& controller) {
    for (const QString& line : read_text("/proc/self/mountinfo").split('\n')) {
        // The number of fields before " - " varies, so each side is indexed by itself. In "36 25
        // 0:30 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory", mine[4] is the mount point,
        // theirs[0] the type and theirs[2] the options naming the controller.
        const QStringList halves = line.split(" - ");
        if (halves.size() != 2) continue;
        const QStringList mine = halves[0].split(' '), theirs = halves[1].split(' ');
        if (mine.size() < 5 || theirs.size() < 3) continue;
        if (v2 && theirs[0] == "cgroup2") return mine[4];
        if (!v2 && theirs[0] == "cgroup" && theirs[2].split(',').contains(controller)) return mine[4];
    }
    return {};
}

// This process's cgroup in a hierarchy: the path after "0::" (version 2) or "N:...memory...:".
QString own_cgroup(bool v2) {
    for (const QString& line : read_text("/proc/self/cgroup").split('\n')) {
        const QStringList parts = line.split(':');
        if (parts.size() < 3) continue;
        // "0::/user.slice" splits into "0", an empty string and "/user.slice"; the empty middle
        // marks the version 2 entry.
        if (v2 && parts[0] == "0" && parts[1].isEmpty()) return parts[2];
        if (!v2 && parts[1].split(',').contains("memory")) return parts[2];
    }
    return {};
}

// A memory cgroup of its own, removed again at the end.
class MemoryCage {
public:
    // Empty when no cage could be made; `why` then says why.
    static std::optional<MemoryCage> make(QString& why) {
        // Version 2 is tried first. Any failure moves on to version 1, since a system may mount
        // both and keep the memory controller in the older one.
        for (bool v2 : {true, false}) {
            const QString mount = cgroup_mount(v2, "memory");
            const QString own = own_cgroup(v2);
            if (mount.isEmpty() || own.isNull()) continue;
            const QString parent = mount + own;
            if (v2 && !read_text(parent + "/cgroup.controllers").split(' ').contains("memory")) continue;
            const QString dir = parent + QString("/vorelin-memory-%1").arg(getpid());
            if (mkdir(dir.toLocal8Bit().constData(), 0755) != 0) {
                why += QString("cannot make %1: %2; ").arg(dir, std::strerror(errno));
                continue;
            }
            // Constructed before the limits are written, so that when one is refused the
            // destructor removes the directory just made.
            MemoryCage cage(dir, v2);
            const QString bytes = QString::number(limit);
            // Swap is closed off too, or the tool could outgrow the limit by swapping. Version 2
            // limits swap alone, hence 0; version 1 limits memory plus swap, hence the same number
            // again, and only after the memory limit, which it may not fall below. Kernels without
            // swap accounting lack these files.
            const bool limited =
                v2 ? write_text(dir + "/memory.max", bytes) && (!QFile::exists(dir + "/memory.swap.max") ||
                                                                write_text(dir + "/memory.swap.max", "0"))
                   : write_text(dir + "/memory.limit_in_bytes", bytes) &&
                         (!QFile::exists(dir + "/memory.memsw.limit_in_bytes") ||
                          write_text(dir + "/memory.memsw.limit_in_bytes", bytes));
            if (limited) return cage;
            why += QString("cannot limit %1; ").arg(dir);
        }
        if (why.isEmpty()) why = "no memory cgroup hierarchy (version 2 or 1) is mounted";
        return std::nullopt;
    }

    // Emptying the source's path leaves one owner; otherwise the moved-from cage would remove the
    // directory that the new one still uses.
    MemoryCage(MemoryCage&& other) noexcept : dir_(std::exchange(other.dir_, {})), v2_(other.v2_) {}
    ~MemoryCage() {
        // The kernel removes a cgroup only once no process is left in it; its control files do not
        // stand in the way.
        if (!dir_.isEmpty()) rmdir(dir_.toLocal8Bit().constData());
    }

    // Runs `program` with `arguments` inside the cage; its standard output, or empty when it did not exit
    // by itself with 0.
    QString run(const QString& program, const QStringList& arguments) const {
        QProcess process;
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // The shell takes the procs file as $0 and the program with its arguments as "$@", so
        // paths with spaces need no quoting. It moves itself into the cage, then exec turns it
        // into the tool under the same process id, so the tool is limited from its start. With &&
        // a failed move never starts the tool unlimited.
        QStringList shell{"-c", "echo $$ > \"$0\" && exec \"$@\"", dir_ + "/cgroup.procs", program};
        process.start("/bin/sh", shell + arguments);
        // Waits up to 550 seconds. On a timeout the QProcess destructor kills the process on the
        // way out, so it does not linger in the cage.
        if (!process.waitForFinished(550000)) return {};
        const QString out = QString::fromUtf8(process.readAllStandardOutput());
        if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
            qWarning("%s ended by %s %d: %s", qPrintable(program),
                     process.exitStatus() == QProcess::NormalExit ? "exit code" : "signal",
                     process.exitCode(), qPrintable(out));
            return {};
        }
        return out;
    }

    // Whether the kernel killed anything in the cage for want of memory, as far as it tells.
    [[nodiscard]] int oom_kills() const {
        const QString events = read_text(dir_ + (v2_ ? "/memory.events" : "/memory.oom_control"));
        for (const QString& line : events.split('\n'))
            if (line.startsWith("oom_kill ")) return line.mid(9).toInt();
        return 0;
    }

    // The most the cage's processes and their page cache held, where the kernel tells (in bytes).
    [[nodiscard]] QString peak() const {
        // A high-water mark since the cage was made: a reading after a second run covers both
        // runs. Empty where the kernel has no such file.
        return read_text(dir_ + (v2_ ? "/memory.peak" : "/memory.max_usage_in_bytes"));
    }

private:
    MemoryCage(QString dir, bool v2) : dir_(std::move(dir)), v2_(v2) {}
    QString dir_;
    bool v2_;
};

// A folder on a disk with room for the file and its token, never in memory (tmpfs or ramfs would charge the
// data itself to the cage).
std::optional<QString> disk_folder(QString& why) {
    // The old file and its replacement exist side by side during a run: 3 GiB of plaintext, about
    // 4 GiB of base64 token, and 1 GiB to spare make about 8 GiB.
    const std::uint64_t needed = file_size + vorelin::FernetEncryptor::token_size(file_size) + (1ULL << 30);
    for (const QString& candidate : {QDir::tempPath(), QString("/var/tmp"), QDir::currentPath()}) {
        struct statfs fs_info {};
        struct statvfs space {};
        if (statfs(candidate.toLocal8Bit().constData(), &fs_info) != 0 ||
            statvfs(candidate.toLocal8Bit().constData(), &space) != 0)
            continue;
        if (fs_info.f_type == TMPFS_MAGIC || fs_info.f_type == RAMFS_MAGIC) {
            why += candidate + " is in memory; ";
            continue;
        }
        // f_bavail counts the blocks open to ordinary users, in units of f_frsize; widening it
        // first keeps the product in 64 bits.
        if (std::uint64_t{space.f_bavail} * space.f_frsize < needed) {
            why += candidate + " has less than " + QString::number(needed >> 30) + " GiB free; ";
            continue;
        }
        return candidate;
    }
    return std::nullopt;
}

}  // namespace

class TestMemoryLimit : public QObject {
    Q_OBJECT

private slots:
    void large_file_round_trips_under_a_memory_limit() {
        QString why;
        std::optional<QString> where = disk_folder(why);
        if (!where) QSKIP(qPrintable("no disk folder for 7 GiB: " + why));
        std::optional<MemoryCage> cage = MemoryCage::make(why);
        if (!cage) QSKIP(qPrintable("no memory limit can be set here: " + why));

        QTemporaryDir scratch(*where + "/vorelin-memory-XXXXXX");
        QVERIFY(scratch.isValid());
        const fs::path folder = fs::path(scratch.path().toStdString()) / "F";
        fs::create_directory(folder);
        const fs::path file = folder / "disk.img";
        std::string data(block, '\0');
        {
            // Written by the test process, which stays outside the cage, so these writes are not
            // charged to the tool's limit.
            std::ofstream out(file, std::ios::binary);
            for (std::uint64_t i = 0; i < file_size / block; ++i) {
                test::fill_block(i, data.data(), block);
                out.write(data.data(), static_cast<std::streamsize>(block));
            }
            QVERIFY(out.good());
        }

        const QStringList encrypt{"encrypt", key_text, QString::fromStdString(folder.string())};
        QString out = cage->run(VORELIN_RUN_TOOL, encrypt);
        QVERIFY2(out.contains("end=0 done=1 skipped=0 failures=0"), qPrintable("encryption: " + out));
        QCOMPARE(fs::file_size(file), vorelin::FernetEncryptor::token_size(file_size));
        // Taken before the decryption, because the mark only rises and could not be told apart
        // afterwards.
        const QString encrypt_peak = cage->peak();

        QStringList decrypt = encrypt;
        decrypt[0] = "decrypt";
        out = cage->run(VORELIN_RUN_TOOL, decrypt);
        QVERIFY2(out.contains("end=0 done=1 skipped=0 failures=0"), qPrintable("decryption: " + out));
        QCOMPARE(cage->oom_kills(), 0);

        QCOMPARE(fs::file_size(file), file_size);
        std::ifstream in(file, std::ios::binary);
        std::string expected(block, '\0');
        for (std::uint64_t i = 0; i < file_size / block; ++i) {
            in.read(data.data(), static_cast<std::streamsize>(block));
            test::fill_block(i, expected.data(), block);
            if (!in || data != expected)
                QFAIL(qPrintable(QString("block %1 differs after the round trip").arg(i)));
        }
        rusage usage{};
        // For waited-for children ru_maxrss is the largest single one, not a sum, and in KiB,
        // hence the division by 1024 for MiB.
        getrusage(RUSAGE_CHILDREN, &usage);
        qInfo(
            "3 GiB round trip under a %llu MiB limit: the tool's peak resident set %ld MiB; the cage's peak "
            "with page cache %s bytes (encryption) and %s bytes (both)",
            static_cast<unsigned long long>(limit >> 20), usage.ru_maxrss / 1024, qPrintable(encrypt_peak),
            qPrintable(cage->peak()));
    }
};

QTEST_GUILESS_MAIN(TestMemoryLimit)
#include "test_memory_limit.moc"
