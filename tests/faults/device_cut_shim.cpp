// LD_PRELOAD shim for a FUSE file system's daemon that stands for a power cut of the device under it: the
// daemon writes its image through write, pwrite or pwritev, and the shim kills it with SIGKILL just before
// its N-th write to the image, so that the image holds exactly what reached the device before the cut.
//   VORELIN_CUT_IMAGE  the image's path (writes to anything else pass untouched)
//   VORELIN_CUT_AT     N; 0 or unset: no cut
//   VORELIN_CUT_COUNT  a file that gets the number of writes to the image when the daemon exits, for a run
//                      that is not cut, to measure how many writes a run takes
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {

struct Settings {
    dev_t device = 0;
    ino_t inode = 0;
    bool known = false;
    long cut_at = 0;
    const char* count_path = nullptr;
};

const Settings& settings() {
    static const Settings parsed = [] {
        Settings s;
        const char* image = std::getenv("VORELIN_CUT_IMAGE");
        struct stat st {};
        if (image != nullptr && stat(image, &st) == 0) {
            s.device = st.st_dev;
            s.inode = st.st_ino;
            s.known = true;
        }
        if (const char* at = std::getenv("VORELIN_CUT_AT")) s.cut_at = std::strtol(at, nullptr, 10);
        s.count_path = std::getenv("VORELIN_CUT_COUNT");
        return s;
    }();
    return parsed;
}

std::atomic<long> writes{0};

// Counts a write to the image and cuts the power at the chosen one.
void before_write(int fd) {
    const Settings& s = settings();
    if (!s.known) return;
    struct stat st {};
    if (fstat(fd, &st) != 0 || st.st_dev != s.device || st.st_ino != s.inode) return;
    long n = ++writes;
    if (s.cut_at > 0 && n >= s.cut_at) kill(getpid(), SIGKILL);
}

__attribute__((destructor)) void report_count() {
    const Settings& s = settings();
    if (s.count_path == nullptr) return;
    if (FILE* out = std::fopen(s.count_path, "w")) {
        std::fprintf(out, "%ld\n", writes.load());
        std::fclose(out);
    }
}

template <typename F>
F next(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

ssize_t write(int fd, const void* buffer, size_t size) {
    static auto real = next<ssize_t (*)(int, const void*, size_t)>("write");
    before_write(fd);
    return real(fd, buffer, size);
}

ssize_t pwrite(int fd, const void* buffer, size_t size, off_t offset) {
    static auto real = next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
    before_write(fd);
    return real(fd, buffer, size, offset);
}

ssize_t pwrite64(int fd, const void* buffer, size_t size, off64_t offset) {
    static auto real = next<ssize_t (*)(int, const void*, size_t, off64_t)>("pwrite64");
    before_write(fd);
    return real(fd, buffer, size, offset);
}

ssize_t writev(int fd, const struct iovec* parts, int count) {
    static auto real = next<ssize_t (*)(int, const struct iovec*, int)>("writev");
    before_write(fd);
    return real(fd, parts, count);
}

ssize_t pwritev(int fd, const struct iovec* parts, int count, off_t offset) {
    static auto real = next<ssize_t (*)(int, const struct iovec*, int, off_t)>("pwritev");
    before_write(fd);
    return real(fd, parts, count, offset);
}

}  // extern "C"
