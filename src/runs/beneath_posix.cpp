// Opening names relative to a directory handle on Linux: openat2 with RESOLVE_BENEATH where the kernel has
// it (5.6 on), which also refuses bind mounts of the same file system; otherwise openat with O_NOFOLLOW and a
// look at the device.
#include "runs/beneath_posix.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

namespace vorelin {
namespace {

std::atomic<bool> no_openat2{false};

std::vector<std::string> split(std::string_view text) {
    std::vector<std::string> parts;
    while (!text.empty()) {
        std::size_t slash = text.find('/');
        std::string_view part = text.substr(0, slash);
        if (!part.empty()) parts.emplace_back(part);
        if (slash == std::string_view::npos) break;
        text.remove_prefix(slash + 1);
    }
    return parts;
}

}  // namespace

std::string resolved_path(int fd, const std::filesystem::path& given) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char text[PATH_MAX];
    ssize_t n = readlink(link, text, sizeof text - 1);
    if (n > 0 && text[0] == '/') return std::string(text, static_cast<std::size_t>(n));
    if (realpath(given.c_str(), text) != nullptr) return text;
    return {};
}

void use_openat2(bool on) noexcept {
    no_openat2.store(!on, std::memory_order_relaxed);
}

UniqueFd open_beneath(int dir_fd, const char* name, int flags) {
    flags |= O_NOFOLLOW | O_CLOEXEC;
    if (!no_openat2.load(std::memory_order_relaxed)) {
        open_how how{};
        how.flags = static_cast<std::uint64_t>(flags);
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_XDEV | RESOLVE_NO_MAGICLINKS;
        for (;;) {
            long fd = syscall(SYS_openat2, dir_fd, name, &how, sizeof how);
            if (fd >= 0) return UniqueFd(static_cast<int>(fd));
            if (errno == EAGAIN || errno == EINTR) continue;  // a rename elsewhere raced the lookup
            if (errno != ENOSYS) return UniqueFd();
            no_openat2.store(true, std::memory_order_relaxed);
            break;
        }
    }
    // One name, no slash: O_NOFOLLOW covers the only link there can be; a mount point shows in the device.
    if (std::string_view(name).find('/') != std::string_view::npos) {
        errno = EXDEV;
        return UniqueFd();
    }
    UniqueFd fd(openat(dir_fd, name, flags));
    if (!fd) return fd;
    struct stat dir {
    }, opened{};
    if (fstat(dir_fd, &dir) != 0 || fstat(fd.get(), &opened) != 0) return UniqueFd();
    if (dir.st_dev != opened.st_dev) {
        errno = EXDEV;
        return UniqueFd();
    }
    return fd;
}

std::optional<std::vector<std::string>> resolve_link_beneath(int root_fd, const std::string& root_path,
                                                             std::vector<std::string> from,
                                                             std::string_view link_name) {
    // Names still to walk, last first; `at` holds the directories walked so far below the folder.
    std::vector<std::string> pending{std::string(link_name)};
    std::vector<std::string> at = std::move(from);
    int links = 0;
    while (!pending.empty()) {
        std::string name;
        name.swap(pending.back());
        pending.pop_back();
        if (name.compare(".") == 0) continue;
        if (name.compare("..") == 0) {
            if (at.empty()) return std::nullopt;  // above the folder
            at.pop_back();
            continue;
        }
        // Reopened from the folder each time: only names below it are ever looked at.
        UniqueFd dir(dup(root_fd));
        for (const std::string& part : at) {
            dir = open_beneath(dir.get(), part.c_str(), O_PATH | O_DIRECTORY);
            if (!dir) return std::nullopt;
        }
        struct stat st {};
        if (fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
        if (S_ISLNK(st.st_mode)) {
            if (++links > 40) return std::nullopt;  // as the kernel's own limit
            char target[PATH_MAX];
            ssize_t n = readlinkat(dir.get(), name.c_str(), target, sizeof target - 1);
            if (n <= 0) return std::nullopt;
            std::string_view text(target, static_cast<std::size_t>(n));
            if (text.front() == '/') {
                // An absolute link counts only when it names the folder itself on the way.
                std::string_view root = root_path;
                if (text.substr(0, root.size()) != root ||
                    (text.size() > root.size() && root != "/" && text[root.size()] != '/'))
                    return std::nullopt;
                text.remove_prefix(root.size());
                at.clear();
            }
            std::vector<std::string> parts = split(text);
            for (auto it = parts.rbegin(); it != parts.rend(); ++it) pending.push_back(std::move(*it));
            continue;
        }
        UniqueFd probe = open_beneath(dir.get(), name.c_str(), O_PATH);
        if (!probe) return std::nullopt;  // another file system, or gone
        at.push_back(std::move(name));
        if (pending.empty() ? !S_ISREG(st.st_mode) : !S_ISDIR(st.st_mode)) return std::nullopt;
    }
    if (at.empty()) return std::nullopt;  // the folder itself
    return at;
}

}  // namespace vorelin
