// One run per folder on POSIX systems. Two kinds of lock, because neither suffices alone:
// - an open file description lock (F_OFD_SETLK) on a lock file in the chosen folder, which NFS and SMB take
//   to their server, so that runs through other mounts and on other machines see it; the kernel drops it when
//   its holder dies, however it dies;
// - flock on the chosen folder (exclusive) and on each folder the walk enters (shared; as many as an eighth
//   of the process's descriptors allow), held for the whole run, which goes by the folder itself, not by any
//   path: no alias or bind mount of a folder of the run gets a second run in on this machine, even where its
//   path says nothing of where it is.
// A run first takes its own lock file, then looks at the lock files of the folders above it (through every
// path a bind mount hides), then, as it walks, at those of the folders below it: of two runs nested in
// each other, the later one to take its own lock file always finds the other's.
// sshfs keeps both kinds of lock on the mount that took them, so there the lock file is also a lease: made
// with O_EXCL (atomic on the server), it says who holds it and is touched every few seconds while the run
// lasts; a run anywhere that finds one held takes the folder only once the lease is over, or at once where
// its holder was on this machine and is gone.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <sys/syscall.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runs/file_error.h"
#include "runs/folder_lock.h"
#include "runs/folder_lock_patience.h"
#include "runs/mount_paths_posix.h"
#include "runs/unique_fd.h"

namespace vorelin {

namespace fs = std::filesystem;

namespace {

constexpr unsigned long fuse_magic = 0x65735546;

// Takes (or, with F_UNLCK, lets go of) the lock on the lock file's first byte. False when another holds it.
bool lock_byte(int fd, short type, const fs::path& shown) {
    struct flock range {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = 0;
    range.l_len = 1;
    if (fcntl(fd, F_OFD_SETLK, &range) == 0) return true;
    if (errno == EAGAIN || errno == EACCES) return false;
    throw FileError(shown, system_reason(errno));
}

bool is_regular(int fd) {
    struct stat st {};
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

// A run's lock files are always empty: a file of that name with content is someone's own, never removed.
bool is_empty(int fd) {
    struct stat st {};
    return fstat(fd, &st) == 0 && st.st_size == 0;
}

// A lease's first line: a lock file that starts otherwise and has content is someone's own, never removed.
constexpr std::string_view lease_mark = "vorelin run\n";

std::string first_line(const std::string& path) {
    std::ifstream file(path);
    std::string line;
    std::getline(file, line);
    return line;
}

// When the process `pid` started, in clock ticks since boot; empty when there is no such process. With the
// pid it names one process: a pid is reused.
std::string process_start(long pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const std::size_t name_end = stat.rfind(')');
    if (name_end == std::string::npos) return {};
    std::istringstream fields(stat.substr(name_end + 2));
    std::string field;
    for (int index = 3; index <= 22 && fields >> field; ++index)
        if (index == 22) return field;
    return {};
}

// This run's lease: who holds the folder, told apart from every other run by its nonce.
std::string own_lease() {
    char host[256] = {};
    (void)gethostname(host, sizeof host - 1);
    std::random_device random;
    std::ostringstream lease;
    lease << lease_mark << "host " << host << "\nboot " << first_line("/proc/sys/kernel/random/boot_id")
          << "\npid " << getpid() << "\nstart " << process_start(getpid()) << "\nnonce " << std::hex
          << random() << random() << "\n";
    return lease.str();
}

std::string content_of(int fd) {
    std::string content;
    char buffer[512];
    for (off_t at = 0;;) {
        const ssize_t got = pread(fd, buffer, sizeof buffer, at);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0 || content.size() > 4096) return content;
        content.append(buffer, static_cast<std::size_t>(got));
        at += got;
    }
}

// As the server has it now: a client that keeps a file's size from an earlier look reads no further.
std::string content_at(int dir_fd, const std::string& name) {
    UniqueFd fd(openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return {};
    struct statx st {};
    (void)statx(fd.get(), "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_SIZE, &st);
    return content_of(fd.get());
}

std::string lease_field(const std::string& lease, const std::string& key) {
    std::istringstream lines(lease);
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with(key + " ")) return line.substr(key.size() + 1);
    return {};
}

// A holder's lease lasts this long past its last touch; it touches it every `lease_refresh`.
constexpr std::chrono::seconds lease_refresh{2};
constexpr std::chrono::seconds lease_length{4 * lease_refresh};

// Whether the lease `lease` in the lock file `fd` still holds the folder. Its holder on this machine (the
// same boot) holds it while that process lives; one elsewhere while it touched the file within the lease,
// by this machine's clock (the time is asked of the server afresh, past any cache).
bool lease_held(int fd, const std::string& lease) {
    const std::string boot = lease_field(lease, "boot");
    if (!boot.empty() && boot == first_line("/proc/sys/kernel/random/boot_id")) {
        const std::string start = lease_field(lease, "start");
        const long pid = std::atol(lease_field(lease, "pid").c_str());
        return pid > 0 && !start.empty() && process_start(pid) == start;
    }
    struct statx st {};
    if (statx(fd, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_MTIME, &st) != 0) return true;
    const auto touched = std::chrono::system_clock::time_point(std::chrono::seconds(st.stx_mtime.tv_sec));
    return std::chrono::system_clock::now() - touched < lease_length;
}

bool is_lease(const std::string& content) {
    return content.starts_with(lease_mark);
}

bool is_sshfs(int fd) {
    struct statfs where {};
    struct stat st {};
    return fstatfs(fd, &where) == 0 && static_cast<unsigned long>(where.f_type) == fuse_magic &&
           fstat(fd, &st) == 0 && mount_type(st.st_dev) == "fuse.sshfs";
}

// Takes the lock file `name` in `dir_fd`, which held the lease `stale` that is over, out of the way. Of two
// runs doing so at once only one renames it; the other renames nothing, or the newer lease its taker made,
// which it then puts back. False when the name held another lease than `stale`.
bool take_over_lease(int dir_fd, const std::string& name, const std::string& stale) {
    const std::string aside = std::string(lease_aside_prefix) + lease_field(own_lease(), "nonce");
    if (renameat(dir_fd, name.c_str(), dir_fd, aside.c_str()) != 0) return errno == ENOENT;
    if (content_at(dir_fd, aside) != stale) {
        (void)renameat(dir_fd, aside.c_str(), dir_fd, name.c_str());
        return false;
    }
    (void)unlinkat(dir_fd, aside.c_str(), 0);
    return true;
}

// Open errors that mean there is no lock file of a run to look at.
bool no_lock_file(int error) {
    return error == ENOENT || error == ENOTDIR || error == ELOOP || error == EISDIR || error == ENXIO ||
           error == EACCES || error == EPERM || error == ENAMETOOLONG;
}

// Whether a run holds the folder `folder` (outside the run's own: opened for reading only, never changed).
bool run_holds(const std::string& folder) {
    const std::string path = (folder == "/" ? std::string() : folder) + "/" + std::string(folder_lock_name);
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        if (no_lock_file(errno)) return false;
        throw FileError(path, system_reason(errno));
    }
    if (!is_regular(fd.get())) return false;
    if (!lock_byte(fd.get(), F_RDLCK, path)) return true;  // let go again when the file closes
    const std::string content = content_of(fd.get());
    return is_lease(content) && lease_held(fd.get(), content);
}

// Removes an empty lock file `fd` holds locked, under `name` in `dir_fd`, and closes it. Removed while still
// locked: a run that opened it meanwhile finds the name gone once it has the lock, and starts again with a
// new one. But FUSE keeps an open file that is removed under a hidden name until its daemon hears of the
// close, which comes after it, asynchronously, and a cut then leaves that name: there it is closed first.
// FUSE's locks stay on this machine, where the folder's flock keeps two runs apart in the moment between.
void remove_lock_file(int dir_fd, const std::string& name, UniqueFd& fd) noexcept {
    const bool ours = is_empty(fd.get());
    struct statfs where {};
    const bool fuse = fstatfs(dir_fd, &where) == 0 && static_cast<unsigned long>(where.f_type) == fuse_magic;
    if (fuse) fd.reset();
    if (ours) (void)unlinkat(dir_fd, name.c_str(), 0);
    fd.reset();
}

// An eighth of the descriptors the process may have, for the folders' flocks: the rest are for the walk and
// the files in flight.
std::size_t flock_budget() {
    static const std::size_t budget = [] {
        rlimit files{};
        if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY)
            return std::size_t{4096};
        return static_cast<std::size_t>(files.rlim_cur / 8);
    }();
    return budget;
}

}  // namespace

struct FolderLock::Impl {
    fs::path shown;
    std::chrono::milliseconds patience;
    UniqueFd root;                  // the run's own description of the chosen folder: flock'ed exclusive
    UniqueFd lock_file;             // the chosen folder's lock file, locked
    bool owns_name = false;         // the lock file is under its name and the run is to remove it at the end
    std::vector<UniqueFd> held;     // each folder entered, flock'ed shared
    std::string lease;              // on sshfs: what the lock file says while this run holds it
    std::atomic<bool> lost{false};  // the lease was found taken over by another run
    std::mutex beat_mutex;
    std::condition_variable beat_stop;
    bool stopping = false;
    std::thread heartbeat;

    Impl() = default;
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
    ~Impl() {
        held.clear();
        let_go_of_lock_file();
    }

    [[nodiscard]] fs::path lock_path() const { return shown / std::string(folder_lock_name); }

    void let_go_of_lock_file() noexcept {
        if (heartbeat.joinable()) {
            {
                std::lock_guard guard(beat_mutex);
                stopping = true;
            }
            beat_stop.notify_all();
            heartbeat.join();
        }
        const std::string name(folder_lock_name);
        if (!lease.empty()) {
            // Removed only while it is still this run's lease: one that another run took over is its own.
            lock_file.reset();
            if (owns_name && content_at(root.get(), name) == lease)
                (void)unlinkat(root.get(), name.c_str(), 0);
        } else if (lock_file && owns_name) {
            remove_lock_file(root.get(), name, lock_file);
        }
        lock_file.reset();
        owns_name = false;
        lease.clear();
    }

    // Writes this run's lease into the lock file it just made, and keeps touching it while the run lasts.
    void start_lease() {
        lease = own_lease();
        if (pwrite(lock_file.get(), lease.data(), lease.size(), 0) != static_cast<ssize_t>(lease.size()) ||
            fsync(lock_file.get()) != 0) {
            const int error = errno;
            let_go_of_lock_file();
            throw FileError(lock_path(), system_reason(error));
        }
        heartbeat = std::thread([this] {
            const std::string name(folder_lock_name);
            std::unique_lock guard(beat_mutex);
            while (!beat_stop.wait_for(guard, lease_refresh, [this] { return stopping; })) {
                if (lease_lost()) return;
                (void)utimensat(root.get(), name.c_str(), nullptr, 0);
            }
        });
    }

    // Whether the lock file is no longer this run's lease: another run found it over and took it.
    bool lease_lost() {
        if (!lease.empty() && !lost && content_at(root.get(), std::string(folder_lock_name)) != lease)
            lost = true;
        return lost;
    }

    // The chosen folder's lock file, taken; or who holds it.
    std::optional<FolderInUse> take_lock_file() {
        const std::string name(folder_lock_name);
        for (;;) {
            // Made here, or found: one this run made and could not lock is not left behind.
            bool made = true;
            UniqueFd fd(openat(root.get(), name.c_str(),
                               O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
            if (!fd && errno == EEXIST) {
                made = false;
                fd = UniqueFd(openat(root.get(), name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
                if (!fd && errno == ENOENT) continue;  // removed meanwhile
            }
            if (!fd) {
                const int error = errno;
                if (error != EACCES && error != EPERM && error != EROFS)
                    throw FileError(lock_path(), system_reason(error));
                // Another user's lock file, or a folder this user cannot write to.
                UniqueFd read_only(
                    openat(root.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
                if (!read_only) {
                    // No lock file can be made here: nothing in this folder can be written by this user
                    // either, and the folder's flock still keeps this machine's runs apart.
                    if (errno == ENOENT) return std::nullopt;
                    throw FileError(lock_path(), system_reason(errno));
                }
                if (!is_regular(read_only.get())) throw FileError(lock_path(), not_regular_reason);
                if (!lock_byte(read_only.get(), F_RDLCK, lock_path())) return FolderInUse(shown);
                // A killed run's: replaced where the folder lets this user, else kept locked for reading, so
                // that no run that could write here takes the folder meanwhile.
                if (is_empty(read_only.get())) {
                    remove_lock_file(root.get(), name, read_only);
                    struct stat left {};
                    if (fstatat(root.get(), name.c_str(), &left, AT_SYMLINK_NOFOLLOW) != 0) continue;
                    read_only = UniqueFd(
                        openat(root.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
                    if (!read_only || !lock_byte(read_only.get(), F_RDLCK, lock_path())) continue;
                }
                lock_file = std::move(read_only);
                return std::nullopt;
            }
            struct stat opened {};
            if (fstat(fd.get(), &opened) != 0) throw FileError(lock_path(), system_reason(errno));
            if (!S_ISREG(opened.st_mode)) throw FileError(lock_path(), not_regular_reason);
            bool locked = false;
            try {
                locked = lock_byte(fd.get(), F_WRLCK, lock_path());
            } catch (...) {
                if (made) (void)unlinkat(root.get(), name.c_str(), 0);
                throw;
            }
            if (!locked) return FolderInUse(shown);
            // The lock counts only on the file the name still holds: the run that had it may have removed it
            // between the open and the lock.
            struct stat named {};
            if (fstatat(root.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
                named.st_dev != opened.st_dev || named.st_ino != opened.st_ino)
                continue;
            // A lease: held, or over and taken out of the way for a new one. On sshfs an empty one is a
            // lease being written, or one whose writer was killed before it could.
            const std::string content = content_of(fd.get());
            const bool sshfs = is_sshfs(root.get());
            if (is_lease(content) || (sshfs && !made && content.empty())) {
                if (lease_held(fd.get(), content)) return FolderInUse(shown);
                fd.reset();
                (void)take_over_lease(root.get(), name, content);
                continue;
            }
            lock_file = std::move(fd);
            owns_name = true;
            if (sshfs) start_lease();
            return std::nullopt;
        }
    }

    std::optional<FolderInUse> take() {
        if (std::optional<FolderInUse> busy = take_lock_file()) return busy;
        try {
            for (const std::string& path : folder_paths(root.get()))
                for (const std::string& above : folders_above(path))
                    if (run_holds(above)) {
                        let_go_of_lock_file();
                        return FolderInUse(above);
                    }
        } catch (...) {
            let_go_of_lock_file();
            throw;
        }
        if (flock(root.get(), LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            let_go_of_lock_file();
            // No run's lock file is held here or above: the folder's flock is another program's.
            if (error == EWOULDBLOCK) return FolderInUse(shown, FolderInUse::Holder::other_program);
            throw FileError(shown, system_reason(error));
        }
        return std::nullopt;
    }

    std::optional<FolderInUse> try_hold(int dir_fd, const std::string& dir) {
        const std::string name(folder_lock_name);
        // A lock file here is a run's on this folder: one that is held refuses, one a killed run left goes.
        UniqueFd fd(openat(dir_fd, name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        short type = F_WRLCK;
        if (!fd && (errno == EACCES || errno == EPERM || errno == EROFS)) {
            fd = UniqueFd(openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            type = F_RDLCK;
        }
        if (!fd && !no_lock_file(errno)) throw FileError(fs::path(dir) / name, system_reason(errno));
        if (fd && is_regular(fd.get())) {
            if (!lock_byte(fd.get(), type, fs::path(dir) / name)) return FolderInUse(dir);
            const std::string content = content_of(fd.get());
            if (is_lease(content) && lease_held(fd.get(), content)) return FolderInUse(dir);
            // Where it cannot go, it stays as harmless as it was.
            remove_lock_file(dir_fd, name, fd);
        }
        // A flock lasts only as long as a descriptor of it: a tree of more folders than the process may keep
        // open has the first ones held so, and all of them by the lock files (a run on any of them finds
        // this run's lock file above it).
        if (held.size() >= flock_budget()) return std::nullopt;
        UniqueFd own(openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!own) throw FileError(dir, system_reason(errno));
        if (flock(own.get(), LOCK_SH | LOCK_NB) != 0) {
            if (errno == EWOULDBLOCK) return FolderInUse(dir, FolderInUse::Holder::other_program);
            throw FileError(dir, system_reason(errno));
        }
        held.push_back(std::move(own));
        return std::nullopt;
    }
};

FolderLock::FolderLock(int root_fd, fs::path shown, std::chrono::milliseconds patience)
    : impl_(std::make_unique<Impl>()) {
    Impl& impl = *impl_;
    impl.shown = std::move(shown);
    impl.patience = patience;
    impl.root = UniqueFd(openat(root_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!impl.root) throw FileError(impl.shown, system_reason(errno));
    with_patience(patience, static_cast<unsigned long>(getpid()), [&impl] { return impl.take(); });
}

void FolderLock::hold(int dir_fd, const std::string& shown) {
    with_patience(impl_->patience, static_cast<unsigned long>(getpid()),
                  [&] { return impl_->try_hold(dir_fd, shown); });
}

bool FolderLock::lost() const {
    return impl_ && impl_->lease_lost();
}

fs::path FolderLock::lock_path() const {
    return impl_->lock_path();
}

FolderLock::~FolderLock() = default;

FolderLock::FolderLock(FolderLock&&) noexcept = default;
FolderLock& FolderLock::operator=(FolderLock&&) noexcept = default;

}  // namespace vorelin
