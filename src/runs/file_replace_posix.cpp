// Whole-file replacement on POSIX systems (Linux first: unnamed temporaries with O_TMPFILE).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <system_error>

#include "runs/file_replace.h"

namespace vorelin {
namespace {

constexpr std::size_t write_chunk = std::size_t{8} << 20;  // between two looks at the stop flag

std::string reason(int error) {
    return std::system_category().message(error);
}

bool tmpfile_unsupported(int error) {
    // EISDIR: a kernel that predates O_TMPFILE; EOPNOTSUPP: a file system without it.
    return error == EOPNOTSUPP || error == EISDIR || error == EINVAL;
}

}  // namespace

struct FileReplacer::Impl {
    struct Dir {
        std::string path;
        int fd = -1;
        bool renamed_into = false;
    };
    struct Staged {
        std::filesystem::path path;  // as the caller named it, for errors
        std::size_t dir = 0;
        std::string name;       // the final target's name in its directory
        std::string temp_name;  // a named temporary; empty for an unnamed one
        int fd = -1;
    };

    BatchLimits limits;
    std::vector<Dir> dirs;
    std::vector<Staged> staged;
    std::size_t staged_bytes = 0;
    bool named_staged = false;
    std::chrono::steady_clock::time_point first_staged{};
    std::mt19937_64 names{std::random_device{}()};
    bool empty_path_link_refused = false;

    explicit Impl(BatchLimits batch_limits) : limits(batch_limits) {
        // Every staged file holds a descriptor until commit; stay well inside the process's limit.
        rlimit files{};
        if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
            std::size_t cap = files.rlim_cur / 4;
            if (cap < 1) cap = 1;
            if (limits.max_files > cap) limits.max_files = cap;
        }
        if (limits.max_files < 1) limits.max_files = 1;
    }

    ~Impl() {
        drop(0);
        close_dirs();
    }

    std::string temp_name() {
        char text[32];
        std::snprintf(text, sizeof text, ".vorelin-%016llx.tmp", static_cast<unsigned long long>(names()));
        return text;
    }

    std::size_t dir_index(const std::filesystem::path& original, const std::string& dir_path) {
        for (std::size_t i = dirs.size(); i-- > 0;)
            if (dirs[i].path == dir_path) return i;
        int fd = open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) throw FileError(original, reason(errno));
        dirs.push_back({dir_path, fd, false});
        return dirs.size() - 1;
    }

    void close_dirs() noexcept {
        for (Dir& dir : dirs) close(dir.fd);
        dirs.clear();
    }

    // Throws the failure after removing every trace of the temporary.
    [[noreturn]] void fail(Staged& entry, int error) {
        forget(entry);
        throw FileError(entry.path, reason(error));
    }

    void forget(Staged& entry) noexcept {
        if (entry.fd >= 0) close(entry.fd);
        entry.fd = -1;
        if (!entry.temp_name.empty()) unlinkat(dirs[entry.dir].fd, entry.temp_name.c_str(), 0);
        entry.temp_name.clear();
    }

    void drop(std::size_t from) noexcept {
        for (std::size_t i = from; i < staged.size(); ++i) forget(staged[i]);
        staged.clear();
        staged_bytes = 0;
        named_staged = false;
    }

    bool stage(const std::filesystem::path& path, std::string_view content, const std::atomic<bool>* stop) {
        // A link stays a link: its final target gets the new content.
        std::string target = path.string();
        struct stat st {};
        if (lstat(target.c_str(), &st) != 0) throw FileError(path, reason(errno));
        if (S_ISLNK(st.st_mode)) {
            char resolved[PATH_MAX];
            if (realpath(target.c_str(), resolved) == nullptr) throw FileError(path, reason(errno));
            target = resolved;
            if (stat(target.c_str(), &st) != 0) throw FileError(path, reason(errno));
        }
        if (!S_ISREG(st.st_mode)) throw FileError(path, "not a regular file");
        // The rename below would replace a file that the user may not write, as long as its directory is
        // writable; refuse such a file as writing it in place would be refused.
        if (faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) throw FileError(path, reason(errno));

        std::filesystem::path target_path(target);
        std::string dir_path =
            target_path.has_parent_path() ? target_path.parent_path().string() : std::string(".");
        Staged entry;
        entry.path = path;
        entry.name = target_path.filename().string();
        entry.dir = dir_index(path, dir_path);
        int dir_fd = dirs[entry.dir].fd;

        entry.fd = openat(dir_fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
        if (entry.fd < 0) {
            if (!tmpfile_unsupported(errno)) throw FileError(path, reason(errno));
            // A named temporary is visible until it is renamed; the caller commits before the next one.
            for (;;) {
                entry.temp_name = temp_name();
                entry.fd =
                    openat(dir_fd, entry.temp_name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
                if (entry.fd >= 0) break;
                int error = errno;
                entry.temp_name.clear();
                if (error != EEXIST) throw FileError(path, reason(error));
            }
        }

        // Owner first: a change of owner clears the set-id bits that the mode then puts back. Only root
        // may give a file away; others keep what they may.
        if (fchown(entry.fd, st.st_uid, st.st_gid) != 0 && errno == EPERM)
            (void)fchown(entry.fd, -1, st.st_gid);
        if (fchmod(entry.fd, st.st_mode & 07777) != 0) fail(entry, errno);

        std::size_t done = 0;
        while (done < content.size()) {
            std::size_t want = content.size() - done;
            if (want > write_chunk) want = write_chunk;
            ssize_t put = write(entry.fd, content.data() + done, want);
            if (put < 0) {
                if (errno == EINTR) continue;
                fail(entry, errno);
            }
            if (put == 0) fail(entry, ENOSPC);
            done += static_cast<std::size_t>(put);
            if (stop != nullptr && done < content.size() && stop->load(std::memory_order_relaxed)) {
                forget(entry);
                return false;
            }
        }

        if (staged.empty()) first_staged = std::chrono::steady_clock::now();
        if (!entry.temp_name.empty()) named_staged = true;
        staged_bytes += content.size();
        staged.push_back(std::move(entry));
        return true;
    }

    // Gives the unnamed temporary a name in its directory.
    int link_in(Staged& entry) {
        int dir_fd = dirs[entry.dir].fd;
        for (;;) {
            std::string name = temp_name();
            int result = -1;
            if (!empty_path_link_refused) {
                result = linkat(entry.fd, "", dir_fd, name.c_str(), AT_EMPTY_PATH);
                // Linking by descriptor needs a privilege on older kernels; the /proc path does not.
                if (result != 0 && (errno == ENOENT || errno == EPERM)) empty_path_link_refused = true;
            }
            if (result != 0 && empty_path_link_refused) {
                char proc_path[64];
                std::snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", entry.fd);
                result = linkat(AT_FDCWD, proc_path, dir_fd, name.c_str(), AT_SYMLINK_FOLLOW);
            }
            if (result == 0) {
                entry.temp_name = std::move(name);
                return 0;
            }
            if (errno != EEXIST) return errno;
        }
    }

    std::vector<Outcome> commit(bool stop_at_failure) {
        std::vector<Outcome> outcomes;
        outcomes.reserve(staged.size());
        // Start the write-out of every temporary before waiting on the first, so that the batch reaches the
        // disk together and the later fsyncs find little left to do.
        for (Staged& entry : staged) (void)sync_file_range(entry.fd, 0, 0, SYNC_FILE_RANGE_WRITE);
        std::vector<int> sync_error(staged.size(), 0);
        for (std::size_t i = 0; i < staged.size(); ++i) {
            if (fsync(staged[i].fd) != 0) {
                sync_error[i] = errno;
                if (stop_at_failure) break;
            }
        }

        std::size_t i = 0;
        for (; i < staged.size(); ++i) {
            Staged& entry = staged[i];
            int error = sync_error[i];
            if (error == 0 && entry.temp_name.empty()) error = link_in(entry);
            if (error == 0) {
                Dir& dir = dirs[entry.dir];
                if (renameat(dir.fd, entry.temp_name.c_str(), dir.fd, entry.name.c_str()) != 0) {
                    error = errno;
                } else {
                    entry.temp_name.clear();
                    dir.renamed_into = true;
                }
            }
            forget(entry);
            if (error != 0) {
                outcomes.push_back({i, FileError(entry.path, reason(error))});
                if (stop_at_failure) {
                    ++i;
                    break;
                }
            } else {
                outcomes.push_back({i, std::nullopt});
            }
        }

        // The renames are durable once their directories are.
        for (std::size_t d = 0; d < dirs.size(); ++d) {
            if (!dirs[d].renamed_into || fsync(dirs[d].fd) == 0) continue;
            int error = errno;
            for (Outcome& outcome : outcomes)
                if (!outcome.error && staged[outcome.index].dir == d)
                    outcome.error = FileError(staged[outcome.index].path, reason(error));
        }
        drop(i);
        close_dirs();
        return outcomes;
    }

    bool full() const noexcept {
        if (staged.empty()) return false;
        return named_staged || staged.size() >= limits.max_files || staged_bytes >= limits.max_bytes ||
               std::chrono::steady_clock::now() - first_staged >= limits.max_age;
    }
};

FileReplacer::FileReplacer(BatchLimits limits) : impl_(std::make_unique<Impl>(limits)) {}
FileReplacer::~FileReplacer() = default;

bool FileReplacer::stage(const std::filesystem::path& path, std::string_view content,
                         const std::atomic<bool>* stop) {
    return impl_->stage(path, content, stop);
}

std::size_t FileReplacer::staged_files() const noexcept {
    return impl_->staged.size();
}
bool FileReplacer::full() const noexcept {
    return impl_->full();
}
std::vector<FileReplacer::Outcome> FileReplacer::commit(bool stop_at_failure) {
    return impl_->commit(stop_at_failure);
}
void FileReplacer::discard() noexcept {
    impl_->drop(0);
    impl_->close_dirs();
}

void replace_file(const std::filesystem::path& path, std::string_view content) {
    FileReplacer replacer(BatchLimits{1, 0, std::chrono::milliseconds{0}});
    (void)replacer.stage(path, content);
    std::vector<FileReplacer::Outcome> outcomes = replacer.commit(true);
    if (!outcomes.empty() && outcomes.front().error) throw *outcomes.front().error;
}

}  // namespace vorelin
