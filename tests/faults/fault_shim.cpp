// LD_PRELOAD shim that makes one kind of file system call fail, for the replacement fault tests.
// VORELIN_FAULT selects the fault: "write:N" (the N-th write to a file fails with ENOSPC), "short-writes"
// (every write to a file takes at most 1000 bytes), "fsync" (fsync and syncfs), "link", "rename" (each fails
// with EIO), "no-tmpfile" (O_TMPFILE is refused as by a file system without it), "no-tmpfile-in:NAME" (the
// same, only in directories named NAME). Several may be joined with ",".
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct Faults {
    long write_at = 0;  // 0: off
    bool short_writes = false;
    bool fsync = false;
    bool link = false;
    bool rename = false;
    bool no_tmpfile = false;
    char no_tmpfile_in[256] = "";  // refuse only in directories of this name
};

const Faults& faults() {
    static const Faults parsed = [] {
        Faults f;
        const char* text = std::getenv("VORELIN_FAULT");
        if (text == nullptr) return f;
        if (const char* at = std::strstr(text, "write:")) f.write_at = std::strtol(at + 6, nullptr, 10);
        f.short_writes = std::strstr(text, "short-writes") != nullptr;
        f.fsync = std::strstr(text, "fsync") != nullptr;
        f.link = std::strstr(text, "link") != nullptr;
        f.rename = std::strstr(text, "rename") != nullptr;
        f.no_tmpfile = std::strstr(text, "no-tmpfile") != nullptr;
        if (const char* at = std::strstr(text, "no-tmpfile-in:")) {
            at += std::strlen("no-tmpfile-in:");
            std::size_t n = std::strcspn(at, ",");
            if (n >= sizeof f.no_tmpfile_in) n = sizeof f.no_tmpfile_in - 1;
            std::memcpy(f.no_tmpfile_in, at, n);
            f.no_tmpfile_in[n] = '\0';
        }
        return f;
    }();
    return parsed;
}

template <typename F>
F real(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

bool is_regular(int fd) {
    struct stat st {};
    return fd > 2 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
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

mode_t mode_argument(int flags, va_list args) {
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? static_cast<mode_t>(va_arg(args, int))
                                                                      : 0;
}

}  // namespace

extern "C" {

ssize_t write(int fd, const void* data, size_t size) {
    static auto next = real<ssize_t (*)(int, const void*, size_t)>("write");
    if (is_regular(fd)) {
        if (faults().write_at > 0 && ++writes == faults().write_at) {
            errno = ENOSPC;
            return -1;
        }
        if (faults().short_writes && size > 1000) size = 1000;
    }
    return next(fd, data, size);
}

int fsync(int fd) {
    static auto next = real<int (*)(int)>("fsync");
    if (faults().fsync && is_regular(fd)) {
        errno = EIO;
        return -1;
    }
    return next(fd);
}

// A failing device fails a batch's syncfs as well as each file's fsync.
int syncfs(int fd) {
    static auto next = real<int (*)(int)>("syncfs");
    if (faults().fsync) {
        errno = EIO;
        return -1;
    }
    return next(fd);
}

int linkat(int old_dir, const char* old_path, int new_dir, const char* new_path, int flags) {
    static auto next = real<int (*)(int, const char*, int, const char*, int)>("linkat");
    if (faults().link) {
        errno = EIO;
        return -1;
    }
    return next(old_dir, old_path, new_dir, new_path, flags);
}

int renameat(int old_dir, const char* old_path, int new_dir, const char* new_path) {
    static auto next = real<int (*)(int, const char*, int, const char*)>("renameat");
    if (faults().rename) {
        errno = EIO;
        return -1;
    }
    return next(old_dir, old_path, new_dir, new_path);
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
    return next(dir, path, flags, mode);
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
    return next(dir, path, flags, mode);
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
    return next(path, flags, mode);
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
    return next(path, flags, mode);
}

}  // extern "C"
