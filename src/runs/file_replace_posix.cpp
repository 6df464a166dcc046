// Whole-file replacement on POSIX systems (Linux first: unnamed temporaries with O_TMPFILE).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "runs/file_replace.h"
#include "runs/unique_fd.h"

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

// One syncfs makes a whole batch durable with one flush of the device cache, where an fsync per file pays one
// flush each (on ext4 without a journal, and wherever a flush is a round trip to the disk). Linux reports
// write-back errors through syncfs only from 5.8 on; before that a failed write would go unnoticed, so older
// kernels keep one fsync per file.
bool syncfs_reports_errors() {
    static const bool reports = [] {
        utsname name{};
        if (uname(&name) != 0) return false;
        int major = 0, minor = 0;
        if (std::sscanf(name.release, "%d.%d", &major, &minor) != 2) return false;
        return major > 5 || (major == 5 && minor >= 8);
    }();
    return reports;
}

}  // namespace

struct NewContent::Impl {
    std::filesystem::path path;  // of the file it replaces, for errors
    DirHandle dir;
    std::string name;       // the file's name in its directory
    FileState read_as;      // the file as it was read
    std::string temp_name;  // a named temporary; empty for an unnamed one
    UniqueFd fd;
    std::uint64_t size = 0;
    std::uint64_t written_out = 0;  // bytes whose write-out has been started

    ~Impl() {
        if (!temp_name.empty()) (void)unlinkat(dir->get(), temp_name.c_str(), 0);
    }
};

struct FileReplacer::Impl {
    struct Dir {
        DirHandle handle;  // kept open while a staged file lives in it
        int fd = -1;
        dev_t device = 0;       // the file system it lives on
        std::size_t users = 0;  // staged files that live in it
        bool renamed_into = false;
    };
    struct Staged {
        std::filesystem::path path;  // as the caller named it, for errors
        Dir* dir = nullptr;
        std::string name;       // the file's name in its directory
        FileState read_as;      // the file as it was read: what the name must still hold at the rename
        std::string temp_name;  // a named temporary; empty for an unnamed one
        UniqueFd fd;
        std::size_t position = 0;
    };
    struct Batch {
        std::vector<Staged> files;
        std::size_t bytes = 0;
        bool named = false;  // holds a named temporary, which is visible until it is renamed
        std::chrono::steady_clock::time_point started{};
    };

    BatchLimits limits;
    bool stop_at_failure;
    std::vector<Outcome> early;  // outcomes of a commit that staging forced
    std::unordered_map<const UniqueFd*, std::unique_ptr<Dir>> dirs;
    Dir* last_dir = nullptr;
    Batch open_batch;
    Batch set_aside;
    std::mt19937_64 names{std::random_device{}()};
    bool empty_path_link_refused = false;

    Impl(BatchLimits batch_limits, bool stop) : limits(batch_limits), stop_at_failure(stop) {
        // Every staged file holds a descriptor until commit, and two batches can be staged; stay well inside
        // the process's limit.
        rlimit files{};
        if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
            std::size_t cap = files.rlim_cur / 8;
            if (limits.max_files > cap) limits.max_files = cap;
        }
        if (limits.max_files < 1) limits.max_files = 1;
    }

    ~Impl() { discard(); }

    std::string temp_name() {
        char text[32];
        std::snprintf(text, sizeof text, ".vorelin-%016llx.tmp", static_cast<unsigned long long>(names()));
        return text;
    }

    Dir* dir_for(const DirHandle& handle, const std::filesystem::path& path) {
        if (last_dir != nullptr && last_dir->handle == handle) return last_dir;
        auto found = dirs.find(handle.get());
        if (found == dirs.end()) {
            struct stat st {};
            if (fstat(handle->get(), &st) != 0) throw FileError(path, reason(errno));
            auto dir = std::make_unique<Dir>();
            dir->handle = handle;
            dir->fd = handle->get();
            dir->device = st.st_dev;
            found = dirs.emplace(handle.get(), std::move(dir)).first;
        }
        last_dir = found->second.get();
        return last_dir;
    }

    // Closes the directories that no staged file needs any more.
    void prune_dirs() noexcept {
        for (auto it = dirs.begin(); it != dirs.end();) {
            if (it->second->users == 0) {
                if (it->second.get() == last_dir) last_dir = nullptr;
                it = dirs.erase(it);
            } else {
                ++it;
            }
        }
    }

    // Removes every trace of the temporary.
    void forget(Staged& entry) noexcept {
        entry.fd.reset();
        if (!entry.temp_name.empty()) unlinkat(entry.dir->fd, entry.temp_name.c_str(), 0);
        entry.temp_name.clear();
        if (entry.dir != nullptr) --entry.dir->users;
        entry.dir = nullptr;
    }

    [[noreturn]] void fail(Staged& entry, int error) {
        forget(entry);
        throw FileError(entry.path, reason(error));
    }

    void drop(Batch& batch, std::size_t from = 0) noexcept {
        for (std::size_t i = from; i < batch.files.size(); ++i) forget(batch.files[i]);
        batch = Batch{};
    }

    void discard() noexcept {
        drop(set_aside);
        drop(open_batch);
        prune_dirs();
    }

    // A named temporary, for a file system without unnamed ones. It is visible until it is renamed, and
    // there may only be one: every file staged before goes first, and the caller stages this one before the
    // next file.
    NewContent open_named(const RegularFile& file) {
        if (!commit(set_aside, early) || !commit(open_batch, early)) {
            drop(open_batch);
            throw FileError(file.path(), reason(ECANCELED));
        }
        for (;;) {
            std::string name = temp_name();
            UniqueFd fd(
                openat(file.dir()->get(), name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600));
            if (fd) return new_content(file, std::move(fd), std::move(name));
            if (errno != EEXIST) throw FileError(file.path(), reason(errno));
        }
    }

    static NewContent new_content(const RegularFile& file, UniqueFd fd, std::string name) {
        NewContent content;
        content.impl_ = std::make_unique<NewContent::Impl>();
        NewContent::Impl& c = *content.impl_;
        c.path = file.path();
        c.dir = file.dir();
        c.name = file.name();
        c.read_as = file.state();
        c.temp_name = std::move(name);
        c.fd = std::move(fd);
        return content;
    }

    void stage(NewContent content, std::size_t position) {
        NewContent::Impl& c = *content.impl_;
        Staged entry;
        entry.path = c.path;
        entry.name = c.name;
        entry.read_as = c.read_as;
        entry.position = position;
        entry.dir = dir_for(c.dir, c.path);
        ++entry.dir->users;
        entry.fd = std::move(c.fd);
        entry.temp_name = std::exchange(c.temp_name, {});
        const FileState& st = entry.read_as;

        // Owner first: a change of owner clears the set-id bits that the mode then puts back. Only root
        // may give a file away; others keep what they may.
        if (fchown(entry.fd.get(), st.owner, st.group) != 0 && errno == EPERM)
            (void)fchown(entry.fd.get(), static_cast<uid_t>(-1), st.group);
        if (fchmod(entry.fd.get(), st.mode & 07777) != 0) fail(entry, errno);

        if (open_batch.files.empty()) open_batch.started = std::chrono::steady_clock::now();
        if (!entry.temp_name.empty()) open_batch.named = true;
        open_batch.bytes += c.size;
        try {
            open_batch.files.push_back(std::move(entry));
        } catch (...) {
            forget(entry);
            throw;
        }
    }

    bool stage(const RegularFile& file, std::string_view content, std::size_t position,
               const std::atomic<bool>* stop) {
        NewContent next = open_unnamed(file);
        if (!next) next = open_named(file);
        std::size_t done = 0;
        while (done < content.size()) {
            const std::size_t want = std::min(content.size() - done, write_chunk);
            next.write(content.substr(done, want));
            done += want;
            if (stop != nullptr && done < content.size() && stop->load(std::memory_order_relaxed))
                return false;
        }
        stage(std::move(next), position);
        return true;
    }

    // Gives the unnamed temporary a name in its directory.
    int link_in(Staged& entry) {
        int dir_fd = entry.dir->fd;
        for (;;) {
            std::string name = temp_name();
            int result = -1;
            if (!empty_path_link_refused) {
                result = linkat(entry.fd.get(), "", dir_fd, name.c_str(), AT_EMPTY_PATH);
                // Linking by descriptor needs a privilege on older kernels; the /proc path does not.
                if (result != 0 && (errno == ENOENT || errno == EPERM)) empty_path_link_refused = true;
            }
            if (result != 0 && empty_path_link_refused) {
                char proc_path[64];
                std::snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", entry.fd.get());
                result = linkat(AT_FDCWD, proc_path, dir_fd, name.c_str(), AT_SYMLINK_FOLLOW);
            }
            if (result == 0) {
                entry.temp_name = std::move(name);
                return 0;
            }
            if (errno != EEXIST) return errno;
        }
    }

    // Whether the name still holds the very file that was read, unchanged since: another program may have
    // saved over it (a new file renamed in), appended to it or put a link in its place. 0 or the error;
    // `changed` when the name holds something else now.
    static int still_as_read(const Staged& entry, bool& changed) {
        struct stat now {};
        if (fstatat(entry.dir->fd, entry.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) return errno;
        const FileState& then = entry.read_as;
        changed = static_cast<std::uint64_t>(now.st_dev) != then.identity.device ||
                  static_cast<std::uint64_t>(now.st_ino) != then.identity.inode ||
                  static_cast<std::uint64_t>(now.st_size) != then.size ||
                  std::int64_t{now.st_mtim.tv_sec} * 1000000000 + now.st_mtim.tv_nsec != then.modified_ns ||
                  std::int64_t{now.st_ctim.tv_sec} * 1000000000 + now.st_ctim.tv_nsec != then.changed_ns;
        return 0;
    }

    // Starts the write-out of every temporary, so that the disk works while the next files are read and
    // transformed, and the fsyncs later find little left to do.
    static void start_write_out(Batch& batch) noexcept {
        for (Staged& entry : batch.files) (void)sync_file_range(entry.fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
    }

    // Syncs each file system that holds one of `dirs` once; the result, per directory, is 0 or the error.
    static std::vector<int> sync_file_systems(const std::vector<Dir*>& dirs) {
        std::vector<std::pair<dev_t, int>> synced;
        std::vector<int> errors;
        for (Dir* dir : dirs) {
            auto found = synced.begin();
            while (found != synced.end() && found->first != dir->device) ++found;
            if (found == synced.end()) {
                synced.emplace_back(dir->device, syncfs(dir->fd) == 0 ? 0 : errno);
                found = synced.end() - 1;
            }
            errors.push_back(found->second);
        }
        return errors;
    }

    // Makes the temporaries' data and inodes durable; the result, per file, is 0 or the error.
    std::vector<int> sync_temporaries(const Batch& batch) {
        const std::size_t n = batch.files.size();
        std::vector<int> errors(n, 0);
        std::vector<bool> one_by_one(n, true);
        if (n > 1 && syncfs_reports_errors()) {
            std::vector<Dir*> file_dirs;
            for (const Staged& entry : batch.files) file_dirs.push_back(entry.dir);
            std::vector<int> fs_errors = sync_file_systems(file_dirs);
            // A failed syncfs may be another file's: each file's own fsync then tells whose it was.
            for (std::size_t i = 0; i < n; ++i) one_by_one[i] = fs_errors[i] != 0;
        }
        for (std::size_t i = 0; i < n; ++i) {
            if (!one_by_one[i]) continue;
            if (fsync(batch.files[i].fd.get()) != 0) {
                errors[i] = errno;
                if (stop_at_failure) break;
            }
        }
        return errors;
    }

    // Makes the renames into `touched` durable; the result, per directory, is 0 or the error.
    static std::vector<int> sync_directories(const std::vector<Dir*>& touched, bool whole_file_systems) {
        std::vector<int> errors(touched.size(), -1);
        if (whole_file_systems) errors = sync_file_systems(touched);
        for (std::size_t d = 0; d < touched.size(); ++d) {
            if (errors[d] != 0) errors[d] = fsync(touched[d]->fd) == 0 ? 0 : errno;
        }
        return errors;
    }

    // False when `stop_at_failure` and a file failed; the rest of the batch is then dropped.
    bool commit(Batch& batch, std::vector<Outcome>& outcomes) {
        const bool batched_sync = batch.files.size() > 1 && syncfs_reports_errors();
        std::vector<int> sync_error = sync_temporaries(batch);

        std::size_t first_outcome = outcomes.size();
        std::vector<Dir*> touched;
        bool failed = false;
        std::size_t i = 0;
        for (; i < batch.files.size() && !(failed && stop_at_failure); ++i) {
            Staged& entry = batch.files[i];
            int error = sync_error[i];
            bool changed = false;
            if (error == 0 && entry.temp_name.empty()) error = link_in(entry);
            if (error == 0) error = still_as_read(entry, changed);
            if (error == 0 && !changed) {
                int dir_fd = entry.dir->fd;
                if (renameat(dir_fd, entry.temp_name.c_str(), dir_fd, entry.name.c_str()) != 0) {
                    error = errno;
                } else {
                    entry.temp_name.clear();
                    if (!entry.dir->renamed_into) touched.push_back(entry.dir);
                    entry.dir->renamed_into = true;
                }
            }
            Dir* dir = entry.dir;
            forget(entry);
            entry.dir = dir;  // kept for the directory sync below; no longer counted as a user
            if (changed) {
                outcomes.push_back(
                    {entry.position, FileFailure{entry.path, changed_reason, FileFailure::Cause::changed}});
                failed = true;
            } else if (error != 0) {
                outcomes.push_back({entry.position, FileFailure{entry.path, reason(error)}});
                failed = true;
            } else {
                outcomes.push_back({entry.position, std::nullopt});
            }
        }

        // The renames are durable once their directories are; a syncfs also writes the link counts of the
        // files just linked in.
        std::vector<int> dir_errors = sync_directories(touched, batched_sync);
        for (std::size_t d = 0; d < touched.size(); ++d) {
            Dir* dir = touched[d];
            dir->renamed_into = false;
            if (dir_errors[d] == 0) continue;
            int error = dir_errors[d];
            for (std::size_t o = first_outcome; o < outcomes.size(); ++o) {
                Staged& entry = batch.files[o - first_outcome];
                if (!outcomes[o].failure && entry.dir == dir)
                    outcomes[o].failure = FileFailure{entry.path, reason(error)};
            }
        }
        drop(batch, i);
        return !(failed && stop_at_failure);
    }

    std::vector<Outcome> take_early() {
        std::vector<Outcome> outcomes = std::move(early);
        early.clear();
        return outcomes;
    }

    std::vector<Outcome> commit_all() {
        std::vector<Outcome> outcomes = take_early();
        start_write_out(open_batch);
        if (commit(set_aside, outcomes)) commit(open_batch, outcomes);
        discard();
        return outcomes;
    }

    std::vector<Outcome> rotate() {
        std::vector<Outcome> outcomes = take_early();
        if (!commit(set_aside, outcomes)) {
            discard();
            return outcomes;
        }
        if (open_batch.named) {
            // A named temporary does not wait: only one may be visible at a time.
            commit(open_batch, outcomes);
        } else {
            start_write_out(open_batch);
            set_aside = std::move(open_batch);
            open_batch = Batch{};
        }
        prune_dirs();
        return outcomes;
    }

    bool full() const noexcept {
        if (open_batch.files.empty()) return false;
        return open_batch.named || open_batch.files.size() >= limits.max_files ||
               open_batch.bytes >= limits.max_bytes ||
               std::chrono::steady_clock::now() - open_batch.started >= limits.max_age;
    }
};

FileReplacer::FileReplacer(BatchLimits limits, bool stop_at_failure)
    : impl_(std::make_unique<Impl>(limits, stop_at_failure)) {}
FileReplacer::~FileReplacer() = default;

NewContent::NewContent() noexcept = default;
NewContent::~NewContent() = default;
NewContent::NewContent(NewContent&&) noexcept = default;
NewContent& NewContent::operator=(NewContent&&) noexcept = default;

void NewContent::write(std::string_view bytes) {
    Impl& c = *impl_;
    while (!bytes.empty()) {
        ssize_t put = ::write(c.fd.get(), bytes.data(), std::min(bytes.size(), write_chunk));
        if (put < 0) {
            if (errno == EINTR) continue;
            throw FileError(c.path, reason(errno));
        }
        if (put == 0) throw FileError(c.path, reason(ENOSPC));
        bytes.remove_prefix(static_cast<std::size_t>(put));
        c.size += static_cast<std::uint64_t>(put);
    }
    // The disk starts on a large file while the rest of it is made, so that the commit's sync finds little
    // left to write; pages written out are clean and cheap to reclaim under a memory limit.
    if (c.size - c.written_out >= write_chunk) {
        (void)sync_file_range(c.fd.get(), static_cast<off_t>(c.written_out),
                              static_cast<off_t>(c.size - c.written_out), SYNC_FILE_RANGE_WRITE);
        c.written_out = c.size;
    }
}

std::uint64_t NewContent::size() const noexcept {
    return impl_ ? impl_->size : 0;
}

bool NewContent::named() const noexcept {
    return impl_ && !impl_->temp_name.empty();
}

NewContent FileReplacer::open_unnamed(const RegularFile& file) {
    // The rename at the commit would replace a file that the user may not write, as long as its directory is
    // writable; refuse such a file as writing it in place would be refused.
    if (faccessat(file.dir()->get(), file.name().c_str(), W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0)
        throw FileError(file.path(), reason(errno));
    UniqueFd fd(openat(file.dir()->get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    if (!fd) {
        if (tmpfile_unsupported(errno)) return {};
        throw FileError(file.path(), reason(errno));
    }
    return Impl::new_content(file, std::move(fd), {});
}

NewContent FileReplacer::open(const RegularFile& file) {
    NewContent content = open_unnamed(file);
    if (!content) content = impl_->open_named(file);
    return content;
}

void FileReplacer::stage(NewContent content, std::size_t position) {
    impl_->stage(std::move(content), position);
}

bool FileReplacer::stage(const RegularFile& file, std::string_view content, std::size_t position,
                         const std::atomic<bool>* stop) {
    return impl_->stage(file, content, position, stop);
}

std::optional<std::size_t> FileReplacer::oldest_staged() const noexcept {
    for (const Impl::Batch* batch : {&impl_->set_aside, &impl_->open_batch})
        if (!batch->files.empty()) return batch->files.front().position;
    return std::nullopt;
}

bool FileReplacer::holds(const FileIdentity& identity) const noexcept {
    for (const Impl::Batch* batch : {&impl_->set_aside, &impl_->open_batch})
        for (const Impl::Staged& entry : batch->files)
            if (entry.read_as.identity == identity) return true;
    return false;
}

bool FileReplacer::full() const noexcept {
    return impl_->full();
}
std::vector<FileReplacer::Outcome> FileReplacer::rotate() {
    return impl_->rotate();
}
std::vector<FileReplacer::Outcome> FileReplacer::commit() {
    return impl_->commit_all();
}
void FileReplacer::discard() noexcept {
    impl_->discard();
}

}  // namespace vorelin
