// LD_PRELOAD shim that injects file system faults, for the replacement fault and crash tests.
// VORELIN_FAULT is a list joined with ",":
//   "write:N"           the N-th write to a file fails with ENOSPC
//   "short-writes"      every write to a file takes at most 1000 bytes
//   "fsync"             fsync of a file and syncfs fail with EIO
//   "syncfs"            syncfs fails with EIO, as where a file system must be synced file by file
//   "fsync-dir"         fsync of a folder fails with EIO, and so does every syncfs after a rename (it stands
//                       for the sync of the renamed folders)
//   "link", "rename"    each call fails with EIO
//   "rename-unlinks"    each renameat over an existing file removes that file and then fails with EACCES, as
//                       an SMB share does when another program holds the file open
//   "rename-drops-source:N" from the N-th renameat on, each removes its source and then fails with EPERM, as
//                       fusefat does where it cannot write a long name into the folder
//   "rename-truncates"  each renameat over an existing file empties that file and then fails with EACCES, as
//                       a share's client may leave a file it could not replace
//   "no-rename2"        renameat2 fails with EINVAL, as on a file system that takes none of its flags
//   "no-tmpfile"        O_TMPFILE is refused as by a file system without it
//   "no-tmpfile-in:NAME" the same, only in directories named NAME
//   "kill:CALL:N"       the process kills itself with SIGKILL right after the N-th call of CALL returns; CALL
//                       is linkat, renameat, fsync, syncfs or write (writes to files only)
//   "flock"             every flock fails with ENOLCK, as where a file system keeps no locks
//   "ofd-lock"          every F_OFD_SETLK fails with ENOLCK, as an NFS mount whose server has no lock service
//   "fail:CALL:N"       the N-th call of CALL (as for kill) fails with EIO, the others go through
//   "fail-dir-sync:N"   the N-th fsync of a folder fails with EIO, the others go through
//   "kill-named-write"  the process kills itself with SIGKILL right after its first write to a file that
//                       has a name (an unnamed temporary, or one unlinked at once, does not count)
//   "count:PATH"        at exit, writes how often each of those calls was made to PATH, one "CALL N" a line
//   "trace:PATH"        appends each of those calls to PATH as it returns, one a line, in the order made;
//                       an fsync of a folder is "fsync-dir"; a successful unlinkat is traced too (never
//                       counted, failed or killed after)
//   "uname:RELEASE"     uname reports this kernel release (say 5.7.19)
//   "statfs:TYPE"       fstatfs reports this file system type, in hex (say 65735546, FUSE)
//   "stop-create"       the process stops itself (SIGSTOP) right after each temporary it creates under a
//                       name (.vorelin-*.tmp), so that a test can look at the file as it was created
//   "stop-rewind:N"     the process stops itself (SIGSTOP) right after it seeks a file back to its start for
//                       the N-th time, so that a test can change the file between two reads of it
//   "stop-close:N:PATH" the process stops itself (SIGSTOP) right after it closes the N-th descriptor it
//                       opened read-only on the file at PATH, so that a test can change the file at that very
//                       point
//   "swap-lock-file"    right before the first exclusive byte-range lock on a file named .vorelin-lock, that
//                       name is given to a new empty file, as when the run that had it removed it and another
//                       made its own between this run's open and its lock
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

enum Call { call_linkat, call_renameat, call_fsync, call_syncfs, call_write, call_kinds };
const char* const call_names[call_kinds] = {"linkat", "renameat", "fsync", "syncfs", "write"};

struct Faults {
    long write_at = 0;  // 0: off
    bool short_writes = false;
    bool fsync = false;
    bool fsync_dir = false;
    bool syncfs = false;
    bool link = false;
    bool rename = false;
    bool rename_unlinks = false;
    bool rename_truncates = false;
    bool no_rename2 = false;
    bool no_tmpfile = false;
    bool flock = false;
    bool ofd_lock = false;
    char no_tmpfile_in[256] = "";  // refuse only in directories of this name
    int kill_call = -1;
    long kill_at = 0;
    int fail_call = -1;
    long fail_at = 0;
    long fail_dir_sync_at = 0;  // 0: off
    char count_path[1024] = "";
    char trace_path[1024] = "";
    char release[sizeof utsname::release] = "";  // empty: the real one
    unsigned long fs_type = 0;                   // 0: the real one
    long stop_rewind = 0;                        // 0: off
    bool kill_named_write = false;
    bool stop_create = false;
    long stop_close = 0;  // 0: off
    char stop_close_path[1024] = "";
    bool swap_lock_file = false;
    long rename_drops_source = 0;  // 0: off
};

bool starts(const char* text, const char* prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

void copy_word(char* out, std::size_t size, const char* text, std::size_t n) {
    if (n >= size) n = size - 1;
    std::memcpy(out, text, n);
    out[n] = '\0';
}

// "CALL:N" into the call's index and N.
void parse_call(const char* call, int& kind, long& at) {
    const char* colon = std::strchr(call, ':');
    for (int c = 0; colon != nullptr && c < call_kinds; ++c) {
        if (std::strlen(call_names[c]) == static_cast<std::size_t>(colon - call) &&
            starts(call, call_names[c])) {
            kind = c;
            at = std::strtol(colon + 1, nullptr, 10);
        }
    }
}

const Faults& faults() {
    static const Faults parsed = [] {
        Faults f;
        const char* text = std::getenv("VORELIN_FAULT");
        while (text != nullptr && *text != '\0') {
            std::size_t n = std::strcspn(text, ",");
            char word[1024];
            copy_word(word, sizeof word, text, n);
            text += n;
            if (*text == ',') ++text;
            if (starts(word, "write:")) {
                f.write_at = std::strtol(word + 6, nullptr, 10);
            } else if (std::strcmp(word, "short-writes") == 0) {
                f.short_writes = true;
            } else if (std::strcmp(word, "fsync") == 0) {
                f.fsync = true;
            } else if (std::strcmp(word, "syncfs") == 0) {
                f.syncfs = true;
            } else if (std::strcmp(word, "fsync-dir") == 0) {
                f.fsync_dir = true;
            } else if (std::strcmp(word, "link") == 0) {
                f.link = true;
            } else if (std::strcmp(word, "rename") == 0) {
                f.rename = true;
            } else if (std::strcmp(word, "rename-unlinks") == 0) {
                f.rename_unlinks = true;
            } else if (std::strcmp(word, "rename-truncates") == 0) {
                f.rename_truncates = true;
            } else if (std::strcmp(word, "no-rename2") == 0) {
                f.no_rename2 = true;
            } else if (std::strcmp(word, "flock") == 0) {
                f.flock = true;
            } else if (std::strcmp(word, "ofd-lock") == 0) {
                f.ofd_lock = true;
            } else if (std::strcmp(word, "no-tmpfile") == 0) {
                f.no_tmpfile = true;
            } else if (starts(word, "no-tmpfile-in:")) {
                f.no_tmpfile = true;
                const char* name = word + std::strlen("no-tmpfile-in:");
                copy_word(f.no_tmpfile_in, sizeof f.no_tmpfile_in, name, std::strlen(name));
            } else if (starts(word, "kill:")) {
                parse_call(word + 5, f.kill_call, f.kill_at);
            } else if (starts(word, "fail-dir-sync:")) {
                f.fail_dir_sync_at = std::strtol(word + std::strlen("fail-dir-sync:"), nullptr, 10);
            } else if (starts(word, "fail:")) {
                parse_call(word + 5, f.fail_call, f.fail_at);
            } else if (starts(word, "count:")) {
                copy_word(f.count_path, sizeof f.count_path, word + 6, std::strlen(word + 6));
            } else if (starts(word, "trace:")) {
                copy_word(f.trace_path, sizeof f.trace_path, word + 6, std::strlen(word + 6));
            } else if (starts(word, "uname:")) {
                copy_word(f.release, sizeof f.release, word + 6, std::strlen(word + 6));
            } else if (starts(word, "statfs:")) {
                f.fs_type = std::strtoul(word + 7, nullptr, 16);
            } else if (std::strcmp(word, "stop-create") == 0) {
                f.stop_create = true;
            } else if (std::strcmp(word, "kill-named-write") == 0) {
                f.kill_named_write = true;
            } else if (starts(word, "stop-rewind:")) {
                f.stop_rewind = std::strtol(word + std::strlen("stop-rewind:"), nullptr, 10);
            } else if (starts(word, "rename-drops-source:")) {
                f.rename_drops_source = std::strtol(word + std::strlen("rename-drops-source:"), nullptr, 10);
            } else if (std::strcmp(word, "swap-lock-file") == 0) {
                f.swap_lock_file = true;
            } else if (starts(word, "stop-close:")) {
                char* rest = nullptr;
                f.stop_close = std::strtol(word + std::strlen("stop-close:"), &rest, 10);
                if (*rest == ':')
                    copy_word(f.stop_close_path, sizeof f.stop_close_path, rest + 1, std::strlen(rest + 1));
            }
        }
        return f;
    }();
    return parsed;
}

long calls[call_kinds] = {};
long attempts[call_kinds] = {};
long folder_syncs = 0;
bool renamed = false;  // a rename happened since the process started

// Whether this call is the one to fail ("fail:CALL:N").
bool fails_now(Call call) {
    return faults().fail_call == call &&
           __atomic_add_fetch(&attempts[call], 1, __ATOMIC_RELAXED) == faults().fail_at;
}

// Appends one line to the trace, past this shim's own write().
void trace(const char* what) {
    if (faults().trace_path[0] == '\0') return;
    static const int fd = static_cast<int>(
        syscall(SYS_openat, AT_FDCWD, faults().trace_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (fd < 0) return;
    char line[32];
    int n = std::snprintf(line, sizeof line, "%s\n", what);
    (void)syscall(SYS_write, fd, line, static_cast<std::size_t>(n));
}

// Counts one finished call, traces it and ends the process there if that call is the one to die after. The
// kill comes from inside, so it lands exactly between two system calls.
void after(Call call, const char* traced = nullptr) {
    long n = ++calls[call];
    trace(traced != nullptr ? traced : call_names[call]);
    if (faults().kill_call == call && n == faults().kill_at) kill(getpid(), SIGKILL);
}

__attribute__((destructor)) void write_counts() {
    if (faults().count_path[0] == '\0') return;
    FILE* out = std::fopen(faults().count_path, "w");
    if (out == nullptr) return;
    for (int c = 0; c < call_kinds; ++c) std::fprintf(out, "%s %ld\n", call_names[c], calls[c]);
    std::fclose(out);
}

template <typename F>
F real(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

bool is_regular(int fd) {
    struct stat st {};
    return fd > 2 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

bool is_directory(int fd) {
    struct stat st {};
    return fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
}

long writes = 0;

bool refuses(int dir, const char* path, int flags) {
    if (!faults().no_tmpfile || (flags & O_TMPFILE) != O_TMPFILE) return false;
    if (faults().no_tmpfile_in[0] == '\0') return true;
    // The directory's own name: the last component of the path, read through the descriptor for ".".
    char where[4096];
    if (dir != AT_FDCWD && std::strcmp(path, ".") == 0) {
        char link[64];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", dir);
        ssize_t n = readlink(link, where, sizeof where - 1);
        if (n < 0) return false;
        where[n] = '\0';
    } else {
        std::snprintf(where, sizeof where, "%s", path);
    }
    const char* name = std::strrchr(where, '/');
    return std::strcmp(name != nullptr ? name + 1 : where, faults().no_tmpfile_in) == 0;
}

// Stops the process after it created a file of its own ("stop-create"); passes the open's result through.
int after_open(int result, const char* path, int flags) {
    if (!faults().stop_create || result < 0 || (flags & O_CREAT) == 0) return result;
    const char* slash = std::strrchr(path, '/');
    const char* name = slash != nullptr ? slash + 1 : path;
    const std::size_t n = std::strlen(name);
    if (starts(name, ".vorelin-") && n > 4 && std::strcmp(name + n - 4, ".tmp") == 0) kill(getpid(), SIGSTOP);
    return result;
}

mode_t mode_argument(int flags, va_list args) {
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? static_cast<mode_t>(va_arg(args, int))
                                                                      : 0;
}

}  // namespace

extern "C" {

ssize_t write(int fd, const void* data, size_t size) {
    static auto next = real<ssize_t (*)(int, const void*, size_t)>("write");
    if (!is_regular(fd)) return next(fd, data, size);
    if (faults().write_at > 0 && ++writes == faults().write_at) {
        errno = ENOSPC;
        return -1;
    }
    if (fails_now(call_write)) {
        errno = EIO;
        return -1;
    }
    if (faults().short_writes && size > 1000) size = 1000;
    ssize_t result = next(fd, data, size);
    after(call_write);
    struct stat st {};
    if (faults().kill_named_write && fstat(fd, &st) == 0 && st.st_nlink > 0) kill(getpid(), SIGKILL);
    return result;
}

int flock(int fd, int operation) {
    static auto next = real<int (*)(int, int)>("flock");
    if (faults().flock) {
        errno = ENOLCK;
        return -1;
    }
    return next(fd, operation);
}

// "swap-lock-file": the lock file `fd` is about to be locked goes from its name, and a new one takes it.
void swap_lock_file(int fd, const struct flock& range) {
    static bool swapped = false;
    if (range.l_type != F_WRLCK) return;
    char link[64], path[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, path, sizeof path - 1);
    if (n <= 0) return;
    path[n] = '\0';
    const char* slash = std::strrchr(path, '/');
    if (slash == nullptr || std::strcmp(slash + 1, ".vorelin-lock") != 0) return;
    if (__atomic_exchange_n(&swapped, true, __ATOMIC_RELAXED)) return;
    if (syscall(SYS_unlinkat, AT_FDCWD, path, 0) != 0) return;
    const int made =
        static_cast<int>(syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (made >= 0) (void)syscall(SYS_close, made);
}

// Every command's argument fits a pointer-sized word.
int lock_fault(int fd, int command, void* argument, const char* name) {
    static auto next_fcntl = real<int (*)(int, int, ...)>("fcntl");
    static auto next_fcntl64 = real<int (*)(int, int, ...)>("fcntl64");
    if (faults().ofd_lock && command == F_OFD_SETLK) {
        errno = ENOLCK;
        return -1;
    }
    if (faults().swap_lock_file && command == F_OFD_SETLK)
        swap_lock_file(fd, *static_cast<const struct flock*>(argument));
    auto next = std::strcmp(name, "fcntl64") == 0 && next_fcntl64 != nullptr ? next_fcntl64 : next_fcntl;
    return next(fd, command, argument);
}

int fcntl(int fd, int command, ...) {
    va_list args;
    va_start(args, command);
    void* argument = va_arg(args, void*);
    va_end(args);
    return lock_fault(fd, command, argument, "fcntl");
}

int fcntl64(int fd, int command, ...) {
    va_list args;
    va_start(args, command);
    void* argument = va_arg(args, void*);
    va_end(args);
    return lock_fault(fd, command, argument, "fcntl64");
}

int fsync(int fd) {
    static auto next = real<int (*)(int)>("fsync");
    const bool folder = is_directory(fd);
    const bool failed_folder =
        folder && faults().fail_dir_sync_at > 0 &&
        __atomic_add_fetch(&folder_syncs, 1, __ATOMIC_RELAXED) == faults().fail_dir_sync_at;
    if ((faults().fsync && is_regular(fd)) || (faults().fsync_dir && folder) || failed_folder ||
        fails_now(call_fsync)) {
        errno = EIO;
        return -1;
    }
    int result = next(fd);
    after(call_fsync, folder ? "fsync-dir" : "fsync");
    return result;
}

// A failing device fails a batch's syncfs as well as each file's fsync.
int syncfs(int fd) {
    static auto next = real<int (*)(int)>("syncfs");
    if (faults().fsync || faults().syncfs || (faults().fsync_dir && renamed) || fails_now(call_syncfs)) {
        errno = EIO;
        return -1;
    }
    int result = next(fd);
    after(call_syncfs);
    return result;
}

int linkat(int old_dir, const char* old_path, int new_dir, const char* new_path, int flags) {
    static auto next = real<int (*)(int, const char*, int, const char*, int)>("linkat");
    if (faults().link || fails_now(call_linkat)) {
        errno = EIO;
        return -1;
    }
    int result = next(old_dir, old_path, new_dir, new_path, flags);
    after(call_linkat);
    return result;
}

int renameat(int old_dir, const char* old_path, int new_dir, const char* new_path) {
    static auto next = real<int (*)(int, const char*, int, const char*)>("renameat");
    if (faults().rename || fails_now(call_renameat)) {
        errno = EIO;
        return -1;
    }
    static long renames = 0;
    if (faults().rename_drops_source > 0 &&
        __atomic_add_fetch(&renames, 1, __ATOMIC_RELAXED) >= faults().rename_drops_source) {
        (void)unlinkat(old_dir, old_path, 0);
        errno = EPERM;
        return -1;
    }
    if (faults().rename_unlinks && unlinkat(new_dir, new_path, 0) == 0) {
        errno = EACCES;
        return -1;
    }
    if (faults().rename_truncates) {
        struct stat target {};
        const int fd =
            fstatat(new_dir, new_path, &target, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(target.st_mode)
                ? openat(new_dir, new_path, O_WRONLY | O_TRUNC | O_CLOEXEC)
                : -1;
        if (fd >= 0) {
            close(fd);
            errno = EACCES;
            return -1;
        }
    }
    int result = next(old_dir, old_path, new_dir, new_path);
    if (result == 0) renamed = true;
    after(call_renameat);
    return result;
}

int unlinkat(int dir, const char* path, int flags) {
    static auto next = real<int (*)(int, const char*, int)>("unlinkat");
    int result = next(dir, path, flags);
    if (result == 0) trace("unlinkat");
    return result;
}

int renameat2(int old_dir, const char* old_path, int new_dir, const char* new_path, unsigned int flags) {
    static auto next = real<int (*)(int, const char*, int, const char*, unsigned int)>("renameat2");
    if (faults().no_rename2) {
        errno = EINVAL;
        return -1;
    }
    return next(old_dir, old_path, new_dir, new_path, flags);
}

int rename(const char* old_path, const char* new_path) {
    static auto next = real<int (*)(const char*, const char*)>("rename");
    if (faults().rename) {
        errno = EIO;
        return -1;
    }
    return next(old_path, new_path);
}

int openat(int dir, const char* path, int flags, ...) {
    static auto next = real<int (*)(int, const char*, int, ...)>("openat");
    va_list args;
    va_start(args, flags);
    mode_t mode = mode_argument(flags, args);
    va_end(args);
    if (refuses(dir, path, flags)) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return after_open(next(dir, path, flags, mode), path, flags);
}

int openat64(int dir, const char* path, int flags, ...) {
    static auto next = real<int (*)(int, const char*, int, ...)>("openat64");
    va_list args;
    va_start(args, flags);
    mode_t mode = mode_argument(flags, args);
    va_end(args);
    if (refuses(dir, path, flags)) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return after_open(next(dir, path, flags, mode), path, flags);
}

int open(const char* path, int flags, ...) {
    static auto next = real<int (*)(const char*, int, ...)>("open");
    va_list args;
    va_start(args, flags);
    mode_t mode = mode_argument(flags, args);
    va_end(args);
    if (refuses(AT_FDCWD, path, flags)) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return after_open(next(path, flags, mode), path, flags);
}

int open64(const char* path, int flags, ...) {
    static auto next = real<int (*)(const char*, int, ...)>("open64");
    va_list args;
    va_start(args, flags);
    mode_t mode = mode_argument(flags, args);
    va_end(args);
    if (refuses(AT_FDCWD, path, flags)) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return after_open(next(path, flags, mode), path, flags);
}

int close(int fd) {
    static auto next = real<int (*)(int)>("close");
    static long closes = 0;
    bool watched = false;
    if (faults().stop_close > 0) {
        // The descriptor's file as the kernel names it, looked up before it goes.
        char link[64], target[1024];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        const ssize_t n = readlink(link, target, sizeof target - 1);
        const int flags = fcntl(fd, F_GETFL);
        if (n > 0 && flags >= 0 && (flags & O_ACCMODE) == O_RDONLY) {
            target[n] = '\0';
            watched = std::strcmp(target, faults().stop_close_path) == 0;
        }
    }
    const int result = next(fd);
    if (watched && __atomic_add_fetch(&closes, 1, __ATOMIC_RELAXED) == faults().stop_close)
        kill(getpid(), SIGSTOP);
    return result;
}

off_t lseek(int fd, off_t offset, int whence) {
    static auto next = real<off_t (*)(int, off_t, int)>("lseek");
    static long rewinds = 0;
    off_t result = next(fd, offset, whence);
    if (result == 0 && whence == SEEK_SET && faults().stop_rewind > 0 && is_regular(fd) &&
        __atomic_add_fetch(&rewinds, 1, __ATOMIC_RELAXED) == faults().stop_rewind)
        kill(getpid(), SIGSTOP);
    return result;
}

off64_t lseek64(int fd, off64_t offset, int whence) {
    return lseek(fd, offset, whence);
}

int uname(struct utsname* name) {
    static auto next = real<int (*)(struct utsname*)>("uname");
    int result = next(name);
    if (result == 0 && faults().release[0] != '\0')
        std::memcpy(name->release, faults().release, sizeof name->release);
    return result;
}

int fstatfs(int fd, struct statfs* fs) {
    static auto next = real<int (*)(int, struct statfs*)>("fstatfs");
    int result = next(fd, fs);
    if (result == 0 && faults().fs_type != 0)
        fs->f_type = static_cast<decltype(fs->f_type)>(faults().fs_type);
    return result;
}

int fstatfs64(int fd, struct statfs64* fs) {
    static auto next = real<int (*)(int, struct statfs64*)>("fstatfs64");
    int result = next(fd, fs);
    if (result == 0 && faults().fs_type != 0)
        fs->f_type = static_cast<decltype(fs->f_type)>(faults().fs_type);
    return result;
}

}  // extern "C"
