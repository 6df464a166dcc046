// The walk of a folder run on POSIX systems: every folder is opened from its parent's handle, starting at the
// chosen folder's, so that nothing swapped in during the run can lead the walk or the run outside it.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "runs/beneath_posix.h"
#include "runs/file_error.h"
#include "runs/file_walk.h"
#include "runs/folder_lock.h"
#include "runs/leftovers.h"

namespace vorelin {

namespace fs = std::filesystem;

namespace {

// A run keeps one handle open for each folder level it is in, and the replacer one for each staged file: let
// the process have all the descriptors it may.
void raise_descriptor_limit() {
    static const bool raised = [] {
        rlimit files{};
        if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur >= files.rlim_max) return false;
        files.rlim_cur = files.rlim_max;
        return setrlimit(RLIMIT_NOFILE, &files) == 0;
    }();
    (void)raised;
}

struct DirCloser {
    void operator()(DIR* dir) const noexcept { closedir(dir); }
};

// `folder` / `name` as std::filesystem::path's operator/ joins them, for a name of one component, without
// splitting the folder into its components on the way.
std::string joined(const std::string& folder, const std::string& name) {
    std::string path;
    path.reserve(folder.size() + 1 + name.size());
    path += folder;
    if (!path.empty() && path.back() != '/') path += '/';
    path += name;
    return path;
}

}  // namespace

struct FileList::Impl {
    struct Dir {
        std::size_t parent = 0;  // index 0 is the chosen folder, its own parent
        std::size_t depth = 0;   // folders between it and the chosen folder, itself included
        std::string name;
        // As the user names it. A string: a path keeps each of its components as a path of its own, which
        // in a tree 1,000 folders deep comes to tens of MiB over its folders.
        std::string shown;
    };
    struct Entry {
        std::size_t dir = 0;    // where the file lives
        std::string name;       // its name there
        std::size_t shown_dir;  // a link's own folder and name, for a link to a file
        std::string shown_name;
    };

    DirHandle root;
    std::string root_path;               // resolved, for links that name the folder absolutely
    FolderLock* lock = nullptr;          // the run's: every folder walked is held in it, for the whole run
    std::optional<FolderLock> own_lock;  // where the list takes the lock itself
    std::vector<Dir> dirs;
    std::vector<Entry> files;
    std::vector<FileFailure> unreachable;
    std::vector<FileFailure> other_file_systems;
    std::map<std::pair<std::size_t, std::string>, std::size_t> target_dirs;  // folders that links lead into

    // The open folders from the chosen one down to the one used last: chain[d] is at depth d.
    mutable std::vector<std::pair<std::size_t, DirHandle>> chain;
    // The last folders handed out. Workers open files of a few neighbouring folders at once, and going back
    // to one of them along the chain would close and open again the folders between.
    mutable std::array<std::pair<std::size_t, DirHandle>, 16> recent;
    mutable std::size_t recent_next = 0;
    mutable std::mutex chain_mutex;  // open() may be called from several threads at once

    void add_failure(std::vector<FileFailure>& to, const fs::path& path, Reason why) {
        to.push_back({path, std::move(why)});
    }

    std::size_t target_dir(std::size_t parent, const std::string& name) {
        auto found = target_dirs.find({parent, name});
        if (found != target_dirs.end()) return found->second;
        dirs.push_back({parent, dirs[parent].depth + 1, name, joined(dirs[parent].shown, name)});
        target_dirs.emplace(std::make_pair(parent, name), dirs.size() - 1);
        return dirs.size() - 1;
    }

    void take_link(std::size_t dir, const std::vector<std::string>& below, const std::string& name) {
        std::optional<std::vector<std::string>> target =
            resolve_link_beneath(root->get(), root_path, below, name);
        if (!target) return;  // leads outside, nowhere, or to no regular file
        std::size_t at = 0;
        for (std::size_t k = 0; k + 1 < target->size(); ++k) at = target_dir(at, (*target)[k]);
        files.push_back({at, target->back(), dir, name});
    }

    void walk(std::size_t dir, int fd, std::vector<std::string>& below) {
        std::vector<std::string> subdirs;
        {
            int listing_fd = dup(fd);
            std::unique_ptr<DIR, DirCloser> listing(listing_fd >= 0 ? fdopendir(listing_fd) : nullptr);
            if (!listing) {
                int error = errno;
                if (listing_fd >= 0) ::close(listing_fd);
                add_failure(unreachable, dirs[dir].shown, system_reason(error));
                return;
            }
            // The copy shares its position with the folder's handle, which an earlier listing moved on.
            rewinddir(listing.get());
            for (;;) {
                errno = 0;
                const dirent* entry = readdir(listing.get());
                if (entry == nullptr) {
                    if (errno != 0) add_failure(unreachable, dirs[dir].shown, system_reason(errno));
                    break;
                }
                std::string name = entry->d_name;
                if (name == "." || name == "..") continue;
                // A run's own (leftovers.h, folder_lock.h), never a file.
                if (is_temporary_name(name) || name == folder_lock_name ||
                    name.starts_with(lease_aside_prefix))
                    continue;
                unsigned char type = entry->d_type;
                if (type == DT_UNKNOWN) {
                    struct stat st {};
                    if (fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone
                    type = S_ISDIR(st.st_mode)   ? DT_DIR
                           : S_ISREG(st.st_mode) ? DT_REG
                           : S_ISLNK(st.st_mode) ? DT_LNK
                                                 : DT_UNKNOWN;
                }
                if (type == DT_DIR) {
                    subdirs.push_back(std::move(name));
                } else if (type == DT_REG) {
                    files.push_back({dir, name, dir, std::string()});
                } else if (type == DT_LNK) {
                    take_link(dir, below, name);
                }
            }
        }
        for (std::string& name : subdirs) {
            std::string shown = joined(dirs[dir].shown, name);
            UniqueFd sub = open_beneath(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
            if (!sub) {
                int error = errno;
                if (error == EXDEV) {
                    add_failure(other_file_systems, shown, other_file_system_reason);
                } else if (error != ENOENT && error != ELOOP && error != ENOTDIR) {
                    // Gone or swapped for a link or a file since the listing: nothing of it is ours to
                    // handle.
                    add_failure(unreachable, shown, system_reason(error));
                }
                continue;
            }
            lock->hold(sub.get(), shown);
            dirs.push_back({dir, dirs[dir].depth + 1, name, std::move(shown)});
            below.push_back(std::move(name));
            walk(dirs.size() - 1, sub.get(), below);
            below.pop_back();
        }
    }

    // The file's path as shown, built as text: every file is opened with it at hand, and a path parses each
    // of the folders above into a component of its own.
    std::string shown(std::size_t i) const {
        const Entry& entry = files[i];
        return joined(dirs[entry.shown_dir].shown, entry.shown_name.empty() ? entry.name : entry.shown_name);
    }

    bool on_chain(std::size_t index) const {
        const std::size_t depth = dirs[index].depth;
        return depth < chain.size() && chain[depth].first == index;
    }

    // The cost goes with the folders opened, not with the depth: a tree 1,000 folders deep walks up only to
    // the nearest folder still open.
    DirHandle dir_handle(std::size_t index, const std::string& file) const {
        for (const auto& [at, handle] : recent)
            if (handle && at == index) return handle;
        if (chain.empty()) chain.emplace_back(0, root);
        std::vector<std::size_t> up;  // the folders to open, from this one up to below the nearest open one
        std::size_t at = index;
        for (; !on_chain(at); at = dirs[at].parent) up.push_back(at);
        chain.resize(dirs[at].depth + 1);
        for (auto next = up.rbegin(); next != up.rend(); ++next) {
            UniqueFd fd =
                open_beneath(chain.back().second->get(), dirs[*next].name.c_str(), O_RDONLY | O_DIRECTORY);
            if (!fd) throw FileError(file, system_reason(errno));
            chain.emplace_back(*next, std::make_shared<const UniqueFd>(std::move(fd)));
        }
        recent[recent_next] = chain.back();
        recent_next = (recent_next + 1) % recent.size();
        return chain.back().second;
    }
};

FileList::FileList() : impl_(std::make_unique<Impl>()) {}
FileList::~FileList() = default;
FileList::FileList(FileList&&) noexcept = default;
FileList& FileList::operator=(FileList&&) noexcept = default;

std::size_t FileList::size() const noexcept {
    return impl_->files.size();
}

fs::path FileList::path(std::size_t i) const {
    return impl_->shown(i);
}

RegularFile FileList::open(std::size_t i) const {
    const Impl::Entry& entry = impl_->files[i];
    std::string shown = impl_->shown(i);
    DirHandle dir;
    {
        // Only the folders on the way are shared; the file itself is opened beside other threads' files.
        std::lock_guard lock(impl_->chain_mutex);
        dir = impl_->dir_handle(entry.dir, shown);
    }
    return RegularFile(std::move(dir), entry.name, std::move(shown));
}

const std::vector<FileFailure>& FileList::unreachable() const noexcept {
    return impl_->unreachable;
}

const std::vector<FileFailure>& FileList::other_file_systems() const noexcept {
    return impl_->other_file_systems;
}

std::optional<FileFailure> FileList::lock_taken_over() const {
    if (impl_->lock == nullptr || !impl_->lock->lost()) return std::nullopt;
    return FileFailure{impl_->lock->lock_path().native(), lock_taken_over_reason};
}

FileList collect_files(DirHandle root, const fs::path& folder, FolderLock& lock) {
    raise_descriptor_limit();
    FileList list;
    FileList::Impl& impl = *list.impl_;
    impl.root_path = resolved_path(root->get(), folder);
    impl.root = std::move(root);
    impl.dirs.push_back({0, 0, std::string(), folder.string()});
    impl.lock = &lock;
    std::vector<std::string> below;
    impl.walk(0, impl.root->get(), below);
    return list;
}

FileList collect_files(const fs::path& folder) {
    // The folder as given, its links followed this once; from here on only its handle is used.
    UniqueFd root(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root) {
        int error = errno;
        FileList list;
        if (error != ENOENT && error != ENOTDIR)
            list.impl_->add_failure(list.impl_->unreachable, folder, system_reason(error));
        return list;
    }
    FolderLock lock(root.get(), folder);
    FileList list = collect_files(std::make_shared<const UniqueFd>(std::move(root)), folder, lock);
    list.impl_->own_lock.emplace(std::move(lock));
    list.impl_->lock = &*list.impl_->own_lock;
    return list;
}

}  // namespace vorelin
