// Whole-file replacement on POSIX systems (Linux first: unnamed temporaries with O_TMPFILE).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "keys/serial_jobs.h"
#include "runs/file_error.h"
#include "runs/file_replace.h"
#include "runs/file_system_posix.h"
#include "runs/leftovers.h"
#include "runs/parallel_steps.h"
#include "runs/replace_chain.h"
#include "runs/unique_fd.h"

namespace vorelin {
namespace {

constexpr std::size_t write_chunk_bytes = std::size_t{8} << 20;  // between two looks at the stop flag

// A folder that holds staged files: its handle, kept open while they live in it, and what its file system
// allows.
struct Folder {
    DirHandle handle;
    int fd = -1;
    dev_t device = 0;            // the file system it lives on
    bool whole_fs_sync = false;  // one syncfs makes everything in it durable, and reports errors
    bool atomic_rename = false;  // a rename over a file is atomic on the disk; else the chain
    bool many_at_once = false;   // the chain's steps for all its staged files together
    bool writes_back = true;     // its files go to a device (tmpfs's stay in memory)
    std::size_t users = 0;       // staged files that live in it
};

// The steps of a new content's temporary, in the order it takes them; each failure names the step it failed
// at.
enum class Stage {
    made,     // opened (unnamed, or named beside the file)
    written,  // the whole content in it, with the file's owner, mode and attributes
    linked,   // a name beside the file (and, for the chain, its record)
    synced,   // durable under that name
    renamed,  // under the file's name
};

Stage next_stage(Stage stage) {
    return stage == Stage::renamed ? stage : static_cast<Stage>(static_cast<int>(stage) + 1);
}

// What a failure at `stage` says: the system's reason and the step.
Reason step_reason(Stage stage, int error) {
    switch (stage) {
        case Stage::made:
            return {Reason::Code::making_failed, error};
        case Stage::written:
            return {Reason::Code::writing_failed, error};
        case Stage::linked:
            return {Reason::Code::naming_failed, error};
        case Stage::synced:
            return {Reason::Code::syncing_failed, error};
        case Stage::renamed:
            break;
    }
    return {Reason::Code::moving_in_failed, error};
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

// Creates the chain's record `name` in `dir_fd`, holding the file's name `target`, and makes its content
// durable (its entry becomes durable with the temporary's). 0 or the error.
int write_record(int dir_fd, const std::string& name, const std::string& target) {
    UniqueFd fd(openat(dir_fd, name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600));
    if (!fd) return errno;
    ssize_t put = ::write(fd.get(), target.data(), target.size());
    if (put < 0) return errno;
    if (static_cast<std::size_t>(put) != target.size()) return ENOSPC;
    return fsync(fd.get()) == 0 ? 0 : errno;
}

constexpr const char* access_acl = "system.posix_acl_access";

bool may_not_copy(int error) {
    return error == EPERM || error == EACCES || error == ENOTSUP || error == EOPNOTSUPP;
}

// The old file's extended attributes, read beneath its folder's handle: through the folder's /proc entry,
// which costs no open, or, where /proc is not mounted, from the file opened again.
class Attributes {
public:
    Attributes(int dir_fd, const std::string& name) {
        static const bool have_proc = access("/proc/self/fd", X_OK) == 0;
        if (have_proc) {
            path_ = "/proc/self/fd/" + std::to_string(dir_fd) + "/" + name;
        } else {
            fd_.reset(openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        }
    }
    ssize_t list(char* names, std::size_t size) const {
        if (!path_.empty()) return llistxattr(path_.c_str(), names, size);
        return fd_ ? flistxattr(fd_.get(), names, size) : -1;
    }
    ssize_t get(const char* name, char* value, std::size_t size) const {
        if (!path_.empty()) return lgetxattr(path_.c_str(), name, value, size);
        return fd_ ? fgetxattr(fd_.get(), name, value, size) : -1;
    }

private:
    std::string path_;
    UniqueFd fd_;
};

// Whether a failed fchmod of `fd` with `error` says that its file system keeps no modes (FAT, exFAT, many
// FUSE file systems): ENOSYS, or EPERM for the file's owner or root, whom a file system with modes never
// refuses.
bool keeps_no_modes(int fd, int error) {
    if (error == ENOSYS) return true;
    if (error != EPERM) return false;
    struct stat st {};
    return fstat(fd, &st) == 0 && (geteuid() == 0 || st.st_uid == geteuid());
}

// What a file made in a folder starts with besides what the process gives it: the folder's group where the
// folder is set-group-ID, the folder's default ACL; and how its file system moves a file in. Looked up once
// per folder and thread, while the folder's handle lives, instead of once per file (over a share, each is a
// round trip).
struct FolderFacts {
    std::weak_ptr<const UniqueFd> handle;
    std::optional<gid_t> new_group;  // the group a new file there gets; unknown where fstat failed
    bool default_acl = false;
    bool atomic_rename = false;  // else the chain (replace_chain.h)
    bool many_at_once = false;   // FileSystemTraits::many_at_once
};

const FolderFacts& facts_of(const DirHandle& dir) {
    thread_local FolderFacts facts;
    if (facts.handle.lock() == dir) return facts;
    facts.handle = dir;
    struct stat st {};
    facts.new_group.reset();
    if (fstat(dir->get(), &st) == 0) facts.new_group = (st.st_mode & S_ISGID) != 0 ? st.st_gid : getegid();
    facts.default_acl = fgetxattr(dir->get(), "system.posix_acl_default", nullptr, 0) > 0;
    const FileSystemTraits& traits = folder_traits(dir);
    facts.atomic_rename = traits.renames_atomically;
    facts.many_at_once = traits.many_at_once;
    return facts;
}

// Creates a named temporary for the file `target` in `dir_fd`; `name` gets its name. Throws FileError.
UniqueFd create_named(int dir_fd, const std::string& target, std::string& name,
                      const std::filesystem::path& shown) {
    std::mt19937 salts{std::random_device{}()};
    for (;;) {
        name = temporary_name(target, salts());
        UniqueFd fd(openat(dir_fd, name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600));
        if (fd) return fd;
        if (errno != EEXIST) throw FileError(shown, system_reason(errno));
    }
}

// Past this size a FAT driver may refuse a write with EPERM (fusefat does past 2 GiB, where FAT32 itself
// holds 4 GiB less a byte); the kernel's vfat says EFBIG.
constexpr std::uint64_t eperm_means_too_large_past = std::uint64_t{1} << 31;

// Throws for the write `error` of a new content that would reach `size` bytes: a file too large for its
// drive says so, where the system's words would not.
[[noreturn]] void throw_write_error(const std::filesystem::path& path, int error, std::uint64_t size) {
    if (error == EFBIG || (error == EPERM && size > eperm_means_too_large_past))
        throw FileError(path, too_large_reason);
    throw FileError(path, step_reason(Stage::written, error));
}

// Copies the first `size` bytes of `from` to `to`, both at their start; 0 or the error.
int copy_all(int from, int to, std::uint64_t size) {
    off_t in = 0;
    while (static_cast<std::uint64_t>(in) < size) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(size - in, write_chunk_bytes));
        ssize_t put = sendfile(to, from, &in, want);
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) return errno;
        if (put == 0) return EIO;  // shorter than written: nothing else writes it
    }
    return 0;
}

// Gives the new file `fd` the old one's owner and group (as far as the process may), its extended attributes
// that the process may copy, its POSIX ACL and its mode; 0 or the error. The modification time is the new
// content's. `name` is the old file's in `dir`.
int copy_metadata(int fd, const DirHandle& dir, const std::string& name, const FileState& st) {
    const int dir_fd = dir->get();
    const FolderFacts& folder = facts_of(dir);
    // Owner first: a change of owner clears the set-id bits and the file capabilities, which the mode and
    // the attributes below put back. Only root may give a file away; others keep what they may. A file
    // that is the process's own already, in the group it was made with, needs no call.
    static const uid_t own_user = geteuid();  // the process never changes its user
    if ((st.owner != own_user || st.group != folder.new_group) && fchown(fd, st.owner, st.group) != 0 &&
        errno == EPERM)
        (void)fchown(fd, static_cast<uid_t>(-1), st.group);
    bool has_acl = false;
    Attributes original(dir_fd, name);
    ssize_t listed = original.list(nullptr, 0);
    if (listed < 0 && errno != ENOTSUP && errno != EOPNOTSUPP) return errno;
    if (listed > 0) {
        // Each thread that completes files keeps its own buffers.
        thread_local std::vector<char> xattr_names, xattr_value;
        xattr_names.resize(static_cast<std::size_t>(listed));
        listed = original.list(xattr_names.data(), xattr_names.size());
        if (listed < 0) return errno;
        xattr_value.resize(XATTR_SIZE_MAX);
        for (std::size_t at = 0; at < static_cast<std::size_t>(listed);) {
            const char* attribute = xattr_names.data() + at;
            at += std::strlen(attribute) + 1;
            bool acl = std::strcmp(attribute, access_acl) == 0;
            ssize_t size = original.get(attribute, xattr_value.data(), xattr_value.size());
            if (size < 0 && errno == ENODATA) continue;  // removed meanwhile
            if (size < 0 ||
                fsetxattr(fd, attribute, xattr_value.data(), static_cast<std::size_t>(size), 0) != 0) {
                // An ACL narrows who may read: without it the file would be more open than it was.
                if (acl || !may_not_copy(errno)) return errno;
                continue;
            }
            has_acl = has_acl || acl;
        }
    }
    // A new file takes the folder's default ACL, which the old file may not have had.
    if (!has_acl && folder.default_acl && fremovexattr(fd, access_acl) != 0 && errno != ENODATA) return errno;
    // Last: with an ACL, the mode's group bits are its mask, and the old mode holds the old mask.
    if (fchmod(fd, st.mode & 07777) != 0 && !keeps_no_modes(fd, errno)) return errno;
    return 0;
}

}  // namespace

// One new content's temporary, from its making to its move over the file: the one record of it, which the
// batches hold as it goes through its stages.
struct NewContent::Impl {
    // As the caller named it, for errors. A string: a path keeps each component apart, which for a file
    // 1,000 folders deep is tens of KiB, times every file of two batches.
    std::string path;
    DirHandle dir;
    std::string name;   // the file's name in its directory
    FileState read_as;  // the file as it was read: what the name must hold at the rename
    std::shared_ptr<const ReadDigest> digest;  // what was read, where the state cannot show every change
    std::string temp_name;                     // a named temporary; empty for an unnamed one
    std::string record;                        // the chain's record (replace_chain.h), once written
    UniqueFd fd;
    UniqueFd old;  // the file it replaces, held open across the rename (see FileReplacer::Impl::reap)
    Stage stage = Stage::made;
    std::uint64_t size = 0;
    std::uint64_t written_out = 0;  // bytes whose write-out has been started
    // Written to an unnamed temporary outside the folder, to be copied to a named one beside the file only
    // once complete: a decryption's plaintext before its token checked out.
    bool outside = false;
    // The content and the chain's record made durable by whoever completed it (a worker, beside the other
    // files in flight): the commit then syncs only their folder.
    bool synced = false;
    // Opened with every file before it committed, to be moved in before the next file is opened.
    bool alone = false;
    // Once staged:
    Folder* folder = nullptr;
    std::size_t position = 0;

    ~Impl() {
        for (const std::string* made : {&temp_name, &record})
            if (!made->empty()) (void)unlinkat(dir->get(), made->c_str(), 0);
    }
};

struct FileReplacer::Impl {
    // Batches of old files waiting for the reapers at most; beyond that a commit waits for them.
    static constexpr std::size_t reaper_batches = 2;
    // Calls of one step of the chain waiting for a share's answers at once, at most.
    static constexpr std::size_t chain_threads = 8;
    // Threads that let old files go, each a share of every batch: a disk that discards freed blocks answers
    // several discards at once as fast as one, and each freed file waits for its own.
    static constexpr std::size_t reaper_threads = 4;
    using Dir = Folder;
    using Staged = NewContent::Impl;
    struct Batch {
        std::vector<std::unique_ptr<Staged>> files;
        std::size_t bytes = 0;
        bool alone = false;  // holds a file to be moved in before the next is opened
        std::chrono::steady_clock::time_point started{};
    };

    BatchLimits limits;
    // Joined, every old file let go, when the replacer goes; each thread starts with its first job.
    std::array<SerialJobs, reaper_threads> reapers{SerialJobs{reaper_batches}, SerialJobs{reaper_batches},
                                                   SerialJobs{reaper_batches}, SerialJobs{reaper_batches}};
    ParallelSteps chain_steps{chain_threads};
    bool stop_at_failure;
    bool secret;                    // nothing of a new content gets a name in a folder before it is complete
    std::vector<Outcome> early;     // outcomes of a commit that staging forced
    std::vector<FileFailure> left;  // temporaries that stay
    std::unordered_map<const UniqueFd*, std::unique_ptr<Dir>> dirs;
    Dir* last_dir = nullptr;
    Batch open_batch;
    Batch set_aside;
    std::mt19937 names{std::random_device{}()};
    std::size_t next_reaper = 0;
    bool empty_path_link_refused = false;

    Impl(BatchLimits batch_limits, bool stop, bool secret_content)
        : limits(batch_limits), stop_at_failure(stop), secret(secret_content) {
        // Every staged file holds two descriptors until commit (its temporary and the file it replaces), two
        // batches can be staged and the reapers hold both of a few more; stay well inside the process's
        // limit.
        rlimit files{};
        if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
            std::size_t cap = files.rlim_cur / 16;
            if (limits.max_files > cap) limits.max_files = cap;
        }
        if (limits.max_files < 1) limits.max_files = 1;
    }

    ~Impl() { discard(); }

    // A name of this program's own (leftovers.h) for a temporary that is to become the file `target`.
    std::string temp_name(const std::string& target) { return temporary_name(target, names()); }

    Dir* dir_for(const DirHandle& handle, const std::string& path) {
        if (last_dir != nullptr && last_dir->handle == handle) return last_dir;
        auto found = dirs.find(handle.get());
        if (found == dirs.end()) {
            struct stat st {};
            if (fstat(handle->get(), &st) != 0) throw FileError(path, system_reason(errno));
            auto dir = std::make_unique<Dir>();
            dir->handle = handle;
            dir->fd = handle->get();
            dir->device = st.st_dev;
            const FileSystemTraits& traits = folder_traits(handle);
            dir->whole_fs_sync = syncfs_reports_errors() && traits.syncfs_covers;
            dir->atomic_rename = traits.renames_atomically;
            dir->many_at_once = traits.many_at_once;
            dir->writes_back = traits.writes_back;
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

    // Names a temporary that stays beside the file `entry` replaces.
    void leave(const Staged& entry, const std::string& name, Reason why) noexcept {
        try {
            left.push_back({std::filesystem::path(entry.path).parent_path() / name, std::move(why)});
        } catch (...) {
        }
    }

    // Removes the temporary's names; what cannot be removed is named.
    void remove_names(Staged& entry) noexcept {
        for (std::string* name : {&entry.temp_name, &entry.record}) {
            if (!name->empty() && unlinkat(entry.folder->fd, name->c_str(), 0) != 0 && errno != ENOENT)
                leave(entry, *name, {Reason::Code::not_removed, errno});
            name->clear();
        }
    }

    // Removes every trace of the temporary.
    void forget(Staged& entry) noexcept {
        entry.fd.reset();
        remove_names(entry);
        if (entry.folder != nullptr) --entry.folder->users;
        entry.folder = nullptr;
    }

    void drop(Batch& batch, std::size_t from = 0) noexcept {
        for (std::size_t i = from; i < batch.files.size(); ++i) forget(*batch.files[i]);
        batch = Batch{};
    }

    void discard() noexcept {
        drop(set_aside);
        drop(open_batch);
        prune_dirs();
    }

    // A named temporary, for a file system without unnamed ones, that is visible until it is renamed. Where
    // the file system takes only one file at a time (FileSystemTraits::many_at_once) there may only be one:
    // every file staged before goes first, and the caller stages this one before the next file.
    NewContent open_named(const RegularFile& file) {
        if (!commit(set_aside, early) || !commit(open_batch, early)) {
            drop(open_batch);
            throw FileError(file.path(), system_reason(ECANCELED));
        }
        NewContent content = open_beside(file, secret);
        content.impl_->alone = true;
        return content;
    }

    // A named temporary beside the file; a secret content first goes to an unnamed one outside the folder
    // (complete() copies it in). Touches none of the replacer's state.
    static NewContent open_beside(const RegularFile& file, bool secret) {
        if (secret) {
            NewContent content = new_content(file, open_outside(file), {});
            content.impl_->outside = true;
            return content;
        }
        std::string name;
        UniqueFd fd = create_named(file.dir()->get(), file.name(), name, file.path());
        return new_content(file, std::move(fd), std::move(name));
    }

    // An unnamed temporary with room for the file's new content, outside its folder: in the user's runtime
    // folder (memory, private to the user) where it has the room, else the temporary folder. Throws
    // FileError.
    static UniqueFd open_outside(const RegularFile& file) {
        std::vector<std::string> places;
        for (const char* variable : {"XDG_RUNTIME_DIR", "TMPDIR"})
            if (const char* value = std::getenv(variable); value != nullptr && value[0] == '/')
                places.push_back(value);
        places.push_back("/tmp");
        places.push_back("/var/tmp");
        // A plaintext is no larger than its token.
        const std::uint64_t wanted = file.state().size + (std::uint64_t{1} << 20);
        for (const std::string& place : places) {
            struct statvfs room {};
            if (statvfs(place.c_str(), &room) != 0 ||
                static_cast<std::uint64_t>(room.f_bavail) * room.f_frsize < wanted)
                continue;
            UniqueFd fd(::open(place.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
            if (fd) return fd;
            if (!tmpfile_unsupported(errno)) continue;
            // Without O_TMPFILE there either: a file only the user may open, nameless again before anything
            // is written to it.
            std::mt19937 salts{std::random_device{}()};
            for (int tries = 0; tries < 16 && !fd; ++tries) {
                const std::string path = place + "/" + temporary_name(file.name(), salts());
                fd.reset(::open(path.c_str(), O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0600));
                if (fd && unlink(path.c_str()) != 0) fd.reset();
            }
            if (fd) return fd;
        }
        throw FileError(file.path(), no_private_room_reason);
    }

    static NewContent new_content(const RegularFile& file, UniqueFd fd, std::string name) {
        NewContent content;
        content.impl_ = std::make_unique<NewContent::Impl>();
        NewContent::Impl& c = *content.impl_;
        c.path = file.shown();
        c.dir = file.dir();
        c.name = file.name();
        c.read_as = file.state();
        c.digest = file.digest();
        c.temp_name = std::move(name);
        c.fd = std::move(fd);
        // A path descriptor of its own, not a duplicate: the read descriptor's close is still the last close
        // of what was read, which others may watch for, and a path descriptor comes and goes unseen. Where it
        // cannot be had (no /proc, no descriptor left), the old file is freed at its rename, as without it.
        char proc_path[64];
        std::snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", file.fd());
        c.old.reset(::open(proc_path, O_PATH | O_CLOEXEC));
        return content;
    }

    void stage(NewContent content, std::size_t position) {
        if (content.impl_->stage < Stage::written) content.complete();
        std::unique_ptr<Staged> entry = std::move(content.impl_);
        entry->position = position;
        entry->folder = dir_for(entry->dir, entry->path);
        ++entry->folder->users;
        if (open_batch.files.empty()) open_batch.started = std::chrono::steady_clock::now();
        if (entry->alone) open_batch.alone = true;
        open_batch.bytes += entry->size;
        try {
            open_batch.files.push_back(std::move(entry));
        } catch (...) {
            forget(*entry);
            throw;
        }
    }

    // Gives the unnamed temporary a name in its directory.
    int link_in(Staged& entry) {
        int dir_fd = entry.folder->fd;
        for (;;) {
            std::string name = temp_name(entry.name);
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
    // saved over it (a new file renamed in), appended to it or put a link in its place. Its state is taken
    // as it was when the file was read; where that cannot show every change, its content is read again. 0
    // or the error; `changed` when the name holds something else now.
    static int still_as_read(const Staged& entry, bool& changed) {
        FileState now;
        if (int error = fresh_state(entry.folder->fd, entry.name, now); error != 0) return error;
        const FileState& then = entry.read_as;
        changed = now.identity != then.identity || now.size != then.size || now.mode != then.mode ||
                  now.owner != then.owner || now.group != then.group || (now.mode & S_IFMT) != S_IFREG;
        const bool times_moved = now.modified_ns != then.modified_ns || now.changed_ns != then.changed_ns;
        if (changed || !entry.digest) {
            changed = changed || times_moved;
            return 0;
        }
        // Where the content is read again, times that moved on the same file at its size are no change by
        // themselves: an SMB server stamps the write time when a writer's handle closes, and its client
        // closes that a second or so after the program did, often after the run read a file just copied.
        bool same = false;
        if (int error = entry.digest->matches(entry.folder->fd, entry.name, same); error != 0) return error;
        changed = !same;
        return 0;
    }

    // After the rename of the temporary over its file failed with `error`, the temporary may hold the last
    // copy: an SMB share refuses to rename over a file that another program holds open, and its client then
    // removes that file; a reply lost on the way can hide a rename that was done. The temporary is removed
    // only where the name holds the file as it was read, whole and readable; where the name is free the new
    // content is put in its place; anything else keeps the temporary. `moved_in` tells whether the new
    // content is now under the file's name. Returns what to report: empty where the new content is in place
    // as if the rename had gone through.
    static std::optional<Reason> after_failed_rename(Staged& entry, int error, bool& moved_in) {
        const int dir_fd = entry.folder->fd;
        const Reason failed = step_reason(Stage::renamed, error);
        FileState now;
        int now_error = fresh_state(dir_fd, entry.name, now);
        struct stat temp {};
        if (fstatat(dir_fd, entry.temp_name.c_str(), &temp, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT &&
            now_error == 0) {
            moved_in = true;
            return std::nullopt;
        }
        moved_in = false;
        if (now_error == ENOENT) {
            if (put_in_place(dir_fd, entry.temp_name, entry.name)) {
                moved_in = true;
                return Reason{Reason::Code::moved_in_after_failure, error, {}};
            }
        } else if (now_error == 0) {
            bool changed = true;
            UniqueFd readable(
                openat(dir_fd, entry.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            if (readable && still_as_read(entry, changed) == 0 && !changed) return failed;
        }
        // The temporary stays, and the next run leaves it alone unless its file is whole beside it.
        return Reason{Reason::Code::kept_in_temporary, error, std::exchange(entry.temp_name, {})};
    }

    // Gives the temporary `temp` the free name `name`, never over a file that appeared there meanwhile.
    static bool put_in_place(int dir_fd, const std::string& temp, const std::string& name) {
        if (renameat2(dir_fd, temp.c_str(), dir_fd, name.c_str(), RENAME_NOREPLACE) == 0) return true;
        if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP && errno != EOPNOTSUPP) return false;
        // A file system that takes no flags for a rename: a link cannot replace a file either.
        if (linkat(dir_fd, temp.c_str(), dir_fd, name.c_str(), 0) != 0) return false;
        (void)unlinkat(dir_fd, temp.c_str(), 0);
        return true;
    }

    // Starts the write-out of every temporary, so that the disk works while the next files are read and
    // transformed, and the fsyncs later find little left to do.
    static void start_write_out(Batch& batch) noexcept {
        for (const std::unique_ptr<Staged>& entry : batch.files)
            if (entry->folder->writes_back)
                (void)sync_file_range(entry->fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
    }

    // Syncs once each file system of `dirs` that one syncfs covers; the result, per directory, is 0, the
    // error, or -1 where the directory is to be synced by hand.
    static std::vector<int> sync_file_systems(const std::vector<Dir*>& dirs) {
        std::vector<std::pair<dev_t, int>> synced;
        std::vector<int> errors;
        for (Dir* dir : dirs) {
            if (!dir->whole_fs_sync) {
                errors.push_back(-1);
                continue;
            }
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

    static void add_once(std::vector<Dir*>& dirs, Dir* dir) {
        if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) dirs.push_back(dir);
    }

    // Makes the first `count` files of the batch durable under their temporary names: data, inode, the
    // inode's allocation and its link. Files that fail get their error in `errors`.
    static void sync_new_files(const Batch& batch, std::size_t count, std::vector<int>& errors) {
        std::vector<Dir*> file_dirs;
        for (std::size_t i = 0; i < count; ++i) file_dirs.push_back(batch.files[i]->folder);
        std::vector<int> fs_errors = sync_file_systems(file_dirs);
        std::vector<Dir*> by_hand;
        for (std::size_t i = 0; i < count; ++i) {
            // A failed syncfs may be another file's: each file's own fsync then tells whose it was.
            if (errors[i] != 0 || fs_errors[i] == 0) continue;
            if (!batch.files[i]->synced && fsync(batch.files[i]->fd.get()) != 0) {
                errors[i] = errno;
                continue;
            }
            add_once(by_hand, batch.files[i]->folder);
        }
        for (Dir* dir : by_hand) {
            if (fsync(dir->fd) == 0) continue;
            int error = errno;
            for (std::size_t i = 0; i < count; ++i)
                if (errors[i] == 0 && batch.files[i]->folder == dir) errors[i] = error;
        }
        // ext4 without a journal leaves the allocation bitmaps out of an fsync; a syncfs writes them, also on
        // kernels whose syncfs reports no errors.
        std::vector<dev_t> devices;
        for (Dir* dir : by_hand) {
            if (std::find(devices.begin(), devices.end(), dir->device) != devices.end()) continue;
            devices.push_back(dir->device);
            (void)syncfs(dir->fd);
        }
    }

    // Makes the renames into `touched` durable; the result, per directory, is 0 or the error.
    static std::vector<int> sync_directories(const std::vector<Dir*>& touched) {
        std::vector<int> errors = sync_file_systems(touched);
        for (std::size_t d = 0; d < touched.size(); ++d) {
            if (errors[d] != 0) errors[d] = fsync(touched[d]->fd) == 0 ? 0 : errno;
        }
        return errors;
    }

    // Links every new file in under a temporary name, makes them durable, renames each over its file in
    // staging order, and makes the renames durable. The order matters where nothing orders the writes for us
    // (ext4 without a journal, FAT, many FUSE and network file systems): a rename that reaches the disk
    // before its inode does leaves an entry that fsck clears, and the file is gone, old and new content
    // alike. False when `stop_at_failure` and a file failed; it is then the last outcome and the rest of the
    // batch is dropped.
    bool commit(Batch& batch, std::vector<Outcome>& outcomes) {
        const std::size_t n = batch.files.size();
        std::vector<int> errors(n, 0);
        std::size_t count = n;  // with stop_at_failure, nothing after the first failure takes part
        for (std::size_t i = 0; i < count; ++i) {
            Staged& entry = *batch.files[i];
            if (entry.temp_name.empty()) errors[i] = link_in(entry);
            if (errors[i] == 0 && !entry.folder->atomic_rename && entry.record.empty()) {
                std::string record = record_name(entry.temp_name);
                errors[i] = write_record(entry.folder->fd, record, entry.name);
                if (errors[i] == 0 || errors[i] != EEXIST) entry.record = std::move(record);
            }
            if (errors[i] == 0) entry.stage = Stage::linked;
            if (errors[i] != 0 && stop_at_failure) count = i + 1;
        }
        sync_new_files(batch, count, errors);
        for (std::size_t i = 0; i < count; ++i)
            if (errors[i] == 0) batch.files[i]->stage = Stage::synced;

        std::vector<Moved> moved(count);
        for (std::size_t i = 0; i < count; ++i) {
            if (!batch.files[i]->folder->atomic_rename) {
                // The chain, for this file and the next ones of its folder together where its file system
                // takes many at once; it makes its last step durable itself.
                const Dir* folder = batch.files[i]->folder;
                std::size_t end = i + 1;
                while (end < count && folder->many_at_once && batch.files[end]->folder == folder) ++end;
                const std::size_t last = move_in_by_chain(batch, i, end, errors, moved);
                if (last < end) count = last;  // only where a failure ends the commit
                i = last - 1;
                continue;
            }
            moved[i] = move_in(*batch.files[i], errors[i]);
            // A decryption ends at its first failure, and no later file may change.
            if (moved[i].failed() && stop_at_failure) count = i + 1;
        }

        std::size_t first_outcome = outcomes.size();
        std::vector<Dir*> touched;
        bool failed = false;
        for (std::size_t i = 0; i < count; ++i) {
            Staged& entry = *batch.files[i];
            Moved& move = moved[i];
            --entry.folder->users;  // the folder is kept for the directory sync below
            // The chain made its last rename durable itself; what it removed after may come back after a cut,
            // and the next run clears it.
            if (move.renamed) add_once(touched, entry.folder);
            if (move.changed) {
                outcomes.push_back({entry.position, FileFailure{entry.path, changed_reason}});
            } else if (move.error != 0) {
                if (!move.reason) move.reason = step_reason(next_stage(entry.stage), move.error);
                outcomes.push_back({entry.position, FileFailure{entry.path, std::move(*move.reason)}});
            } else {
                outcomes.push_back({entry.position, std::nullopt});
            }
            failed = failed || move.failed();
        }

        reap(batch, count);
        std::vector<int> dir_errors = sync_directories(touched);
        for (std::size_t d = 0; d < touched.size(); ++d) {
            if (dir_errors[d] == 0) continue;
            for (std::size_t o = first_outcome; o < outcomes.size(); ++o) {
                Staged& entry = *batch.files[o - first_outcome];
                if (!outcomes[o].failure && entry.folder == touched[d])
                    outcomes[o].failure = FileFailure{entry.path, step_reason(Stage::renamed, dir_errors[d])};
            }
        }
        for (std::size_t i = 0; i < count; ++i) batch.files[i]->folder = nullptr;  // no longer a user
        drop(batch, count);
        return !(failed && stop_at_failure);
    }

    // How one file's move in went.
    struct Moved {
        int error = 0;
        bool changed = false;  // the name no longer holds the file as it was read
        bool renamed = false;  // by one rename, which its folder's sync makes durable
        std::optional<Reason> reason;
        [[nodiscard]] bool failed() const noexcept { return changed || error != 0; }
    };

    // Checks that the name still holds the file as read and moves the new content in by one rename; `error`
    // is the file's failure so far. The temporary's names go; its descriptors stay for the reaper.
    Moved move_in(Staged& entry, int error) {
        Moved move;
        move.error = error;
        if (move.error == 0) move.error = still_as_read(entry, move.changed);
        if (move.error == 0 && !move.changed) {
            int dir_fd = entry.folder->fd;
            bool moved_in = true;
            if (renameat(dir_fd, entry.temp_name.c_str(), dir_fd, entry.name.c_str()) != 0) {
                move.error = errno;
                move.reason = after_failed_rename(entry, move.error, moved_in);
                if (!move.reason) move.error = 0;
            }
            if (moved_in) {
                entry.temp_name.clear();
                move.renamed = true;
            }
            if (move.error == 0) entry.stage = Stage::renamed;
        }
        remove_names(entry);
        return move;
    }

    // Moves the entries [begin, end) of the batch, all of one folder and each durable under its temporary
    // name beside its record, in by the chain of replace_chain.h, each step for all of them at once: over a
    // share every call waits for the server, and the calls of one step can wait side by side; one sync of the
    // folder makes a step durable before the next begins. Fills their `moved`, and returns where the outcomes
    // end: `end`, or past the first failure with stop_at_failure, after which each file keeps its old
    // content. A file whose step failed gets its old content back under its name; where even that fails,
    // every part of its chain stays for the next run, named. The names of the files up to there go.
    std::size_t move_in_by_chain(Batch& batch, std::size_t begin, std::size_t end,
                                 const std::vector<int>& errors, std::vector<Moved>& moved) {
        struct Link {
            Staged* entry = nullptr;
            std::string aside;
            int error = 0;
            bool changed = false;
            bool aside_done = false;  // the old file under the aside name
            bool in = false;          // the new content under the file's name
            bool stuck = false;       // a step back failed
            int aside_kept = 0;       // why the aside copy could not be removed
            bool record_gone = false;
        };
        const int dir_fd = batch.files[begin]->folder->fd;
        std::vector<Link> links(end - begin);
        for (std::size_t i = 0; i < links.size(); ++i) {
            links[i].entry = batch.files[begin + i].get();
            links[i].aside = aside_name(links[i].entry->temp_name);
            links[i].error = errors[begin + i];
        }
        const std::size_t n = links.size();
        // Where the outcomes end: past the first failure where that ends the commit.
        auto cut = [&] {
            if (stop_at_failure)
                for (std::size_t i = 0; i < n; ++i)
                    if (links[i].error != 0 || links[i].changed) return i + 1;
            return n;
        };
        // Puts the old content back under the name of each file that failed or lies past the cut.
        auto step_back = [&] {
            const std::size_t last = cut();
            chain_steps.run(n, [&](std::size_t i) {
                Link& link = links[i];
                const Staged& entry = *link.entry;
                if (link.stuck || (i < last && link.error == 0)) return;
                if (link.in) {
                    struct stat st {};
                    if (renameat(dir_fd, entry.name.c_str(), dir_fd, entry.temp_name.c_str()) != 0 &&
                        fstatat(dir_fd, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
                        // The new content stays under the name, for the next run to finish with.
                        link.stuck = true;
                        return;
                    }
                    link.in = false;
                }
                if (link.aside_done) {
                    // As a copy: a rename that fails may drop its source, here the only old content.
                    if (put_back(dir_fd, link.aside, entry.name) != 0) {
                        link.stuck = true;
                        return;
                    }
                    link.aside_done = false;
                }
            });
        };
        // Makes the step that set `done` durable; a failed sync fails each file that took it.
        auto sync_step = [&](bool Link::*done) {
            if (std::none_of(links.begin(), links.end(), [&](const Link& link) { return link.*done; }))
                return 0;
            const int error = fsync(dir_fd) == 0 ? 0 : errno;
            for (Link& link : links)
                if (error != 0 && link.*done && link.error == 0) link.error = error;
            return error;
        };

        // Each file, found as it was read just before, moved aside.
        chain_steps.run(n, [&](std::size_t i) {
            Link& link = links[i];
            if (link.error != 0) return;
            link.error = still_as_read(*link.entry, link.changed);
            if (link.error != 0 || link.changed) return;
            if (renameat(dir_fd, link.entry->name.c_str(), dir_fd, link.aside.c_str()) == 0)
                link.aside_done = true;
            else
                link.error = errno;
        });
        sync_step(&Link::aside_done);
        step_back();
        // Each new content moved in.
        const std::size_t moving = cut();
        chain_steps.run(n, [&](std::size_t i) {
            Link& link = links[i];
            if (i >= moving || link.error != 0 || !link.aside_done) return;
            if (renameat(dir_fd, link.entry->temp_name.c_str(), dir_fd, link.entry->name.c_str()) == 0)
                link.in = true;
            else
                link.error = errno;
        });
        step_back();
        // The new contents under the files' names durable before any old copy goes; where that fails, the
        // next run finishes each chain once it sees the name hold the new content whole.
        const int in_error = sync_step(&Link::in);
        auto finished = [&](const Link& link) { return link.in && !link.stuck && in_error == 0; };
        chain_steps.run(n, [&](std::size_t i) {
            Link& link = links[i];
            if (!finished(link)) return;
            if (unlinkat(dir_fd, link.aside.c_str(), 0) != 0) link.aside_kept = errno;
            link.record_gone = unlinkat(dir_fd, link.entry->record.c_str(), 0) == 0 || errno == ENOENT;
        });

        const std::size_t last = cut();
        for (std::size_t i = 0; i < n; ++i) {
            Link& link = links[i];
            Staged& entry = *link.entry;
            if (finished(link)) {
                if (link.aside_kept != 0)
                    leave(entry, link.aside, {Reason::Code::old_copy_kept, link.aside_kept, entry.name});
                if (link.record_gone) entry.record.clear();
                entry.temp_name.clear();
            } else if (link.in || link.stuck) {
                // Nothing of the chain may go now: the next run puts the old content back from the aside
                // copy, or removes that once the name holds the new content whole.
                leave(entry, link.aside,
                      {link.in ? Reason::Code::old_for_next_run_to_remove
                               : Reason::Code::old_for_next_run_to_put_back,
                       0, entry.name});
                leave(entry, entry.record, {Reason::Code::chain_record});
                struct stat temp {};
                if (!link.in && fstatat(dir_fd, entry.temp_name.c_str(), &temp, AT_SYMLINK_NOFOLLOW) == 0)
                    leave(entry, entry.temp_name, {Reason::Code::new_content_of, 0, entry.name});
                entry.temp_name.clear();
                entry.record.clear();
            }
            if (i >= last) continue;  // dropped with the rest of the batch
            Moved& move = moved[begin + i];
            move.error = link.error;
            move.changed = link.changed;
            if (!move.failed()) entry.stage = Stage::renamed;
            remove_names(entry);
        }
        return begin + last;
    }

    // Lets the old files go on the reapers' threads. A file renamed over is freed when its last reference
    // goes, and a file system may free its blocks there and then (ext4 with `discard` sends the device a
    // discard for each, a round trip): on this thread that would hold up the folder sync and the next batch.
    void reap(Batch& batch, std::size_t count) noexcept {
        try {
            std::vector<UniqueFd> fds;
            fds.reserve(2 * count);
            for (std::size_t i = 0; i < count; ++i) {
                // The temporaries too: closing one is a good part of a small file's commit.
                for (UniqueFd* fd : {&batch.files[i]->old, &batch.files[i]->fd})
                    if (*fd) fds.push_back(std::move(*fd));
            }
            const std::size_t share = (fds.size() + reaper_threads - 1) / reaper_threads;
            for (std::size_t from = 0; from < fds.size(); from += share) {
                auto old = std::make_shared<std::vector<UniqueFd>>(
                    std::make_move_iterator(fds.begin() + static_cast<std::ptrdiff_t>(from)),
                    std::make_move_iterator(fds.begin() +
                                            static_cast<std::ptrdiff_t>(std::min(from + share, fds.size()))));
                reapers[next_reaper].post([old] { old->clear(); });
                next_reaper = (next_reaper + 1) % reaper_threads;
            }
        } catch (...) {
            // Out of memory: the descriptors close here.
        }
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
        if (open_batch.alone) {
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
        return open_batch.alone || open_batch.files.size() >= limits.max_files ||
               open_batch.bytes >= limits.max_bytes ||
               std::chrono::steady_clock::now() - open_batch.started >= limits.max_age;
    }
};

FileReplacer::FileReplacer(BatchLimits limits, bool stop_at_failure, bool secret)
    : impl_(std::make_unique<Impl>(limits, stop_at_failure, secret)) {}
FileReplacer::~FileReplacer() = default;

NewContent::NewContent() noexcept = default;
NewContent::~NewContent() = default;
NewContent::NewContent(NewContent&&) noexcept = default;
NewContent& NewContent::operator=(NewContent&&) noexcept = default;

void NewContent::write(std::string_view bytes) {
    Impl& c = *impl_;
    while (!bytes.empty()) {
        const std::size_t want = std::min(bytes.size(), write_chunk_bytes);
        ssize_t put = ::write(c.fd.get(), bytes.data(), want);
        if (put < 0) {
            if (errno == EINTR) continue;
            throw_write_error(c.path, errno, c.size + want);
        }
        if (put == 0) throw FileError(c.path, system_reason(ENOSPC));
        bytes.remove_prefix(static_cast<std::size_t>(put));
        c.size += static_cast<std::uint64_t>(put);
    }
    // The disk starts on a large file while the rest of it is made, so that the commit's sync finds little
    // left to write; pages written out are clean and cheap to reclaim under a memory limit.
    if (c.size - c.written_out >= write_chunk_bytes) {
        (void)sync_file_range(c.fd.get(), static_cast<off_t>(c.written_out),
                              static_cast<off_t>(c.size - c.written_out), SYNC_FILE_RANGE_WRITE);
        c.written_out = c.size;
    }
}

void NewContent::complete() {
    Impl& c = *impl_;
    if (c.outside) {
        // The content checked out: only now does it get a name beside its file.
        std::string name;
        UniqueFd named = create_named(c.dir->get(), c.name, name, c.path);
        c.temp_name = std::move(name);  // removed with the content from here on
        if (int error = copy_all(c.fd.get(), named.get(), c.size); error != 0)
            throw_write_error(c.path, error, c.size);
        c.fd = std::move(named);
        c.outside = false;
    }
    // After the content: writing clears set-id bits and file capabilities.
    const FolderFacts& folder = facts_of(c.dir);
    if (int error = copy_metadata(c.fd.get(), c.dir, c.name, c.read_as); error != 0)
        throw FileError(c.path, step_reason(Stage::written, error));
    c.stage = Stage::written;
    if (c.temp_name.empty() || folder.atomic_rename) return;
    // The chain's first step, here rather than at the commit: over a share each sync waits for the server,
    // and the files in flight wait side by side.
    std::string record = record_name(c.temp_name);
    if (int error = write_record(c.dir->get(), record, c.name); error != 0) {
        if (error != EEXIST) c.record = std::move(record);
        throw FileError(c.path, step_reason(Stage::linked, error));
    }
    c.record = std::move(record);
    c.stage = Stage::linked;
    if (fsync(c.fd.get()) != 0) throw FileError(c.path, step_reason(Stage::synced, errno));
    c.synced = true;
}

std::uint64_t NewContent::size() const noexcept {
    return impl_ ? impl_->size : 0;
}

bool NewContent::named() const noexcept {
    return impl_ && !impl_->temp_name.empty();
}

NewContent FileReplacer::open_unnamed(const RegularFile& file) {
    // The rename at the commit would replace a file that the user may not write, as long as its directory is
    // writable; refuse such a file as writing it in place would be refused. A file that no one may write is
    // read-only by choice and refused to root too, who passes the check, as Windows keeps a read-only file.
    if ((file.state().mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0)
        throw FileError(file.path(), system_reason(EACCES));
    if (faccessat(file.dir()->get(), file.name().c_str(), W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0)
        throw FileError(file.path(), system_reason(errno));
    UniqueFd fd(openat(file.dir()->get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    if (!fd) {
        if (tmpfile_unsupported(errno)) return {};
        throw FileError(file.path(), system_reason(errno));
    }
    return Impl::new_content(file, std::move(fd), {});
}

NewContent FileReplacer::open(const RegularFile& file) {
    NewContent content = open_unnamed(file);
    if (!content) content = impl_->open_named(file);
    return content;
}

NewContent FileReplacer::open_beside(const RegularFile& file) const {
    NewContent content = open_unnamed(file);
    if (!content && facts_of(file.dir()).many_at_once) content = Impl::open_beside(file, impl_->secret);
    return content;
}

void FileReplacer::stage(NewContent content, std::size_t position) {
    impl_->stage(std::move(content), position);
}

std::optional<std::size_t> FileReplacer::oldest_staged() const noexcept {
    for (const Impl::Batch* batch : {&impl_->set_aside, &impl_->open_batch})
        if (!batch->files.empty()) return batch->files.front()->position;
    return std::nullopt;
}

std::vector<FileFailure> FileReplacer::take_left() {
    return std::exchange(impl_->left, {});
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
