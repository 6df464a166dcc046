// The walk of a folder run where there is no openat (Windows): depth first, pre-order, in listing order, by
// path, never leaving the folder through a link. Listing goes through extended-length paths, so that folders
// deeper than MAX_PATH are walked too; the paths kept are the ones shown, the folder as given and the names.
#include "runs/file_walk.h"

#include <optional>
#include <string>

#include "runs/leftovers.h"
#include "runs/long_path_windows.h"

namespace vorelin {

namespace fs = std::filesystem;

struct FileList::Impl {
    std::vector<fs::path> paths;
    std::vector<FileFailure> unreachable;
    std::vector<FileFailure> other_file_systems;
    std::optional<FolderLock> own_lock;  // where the list takes the lock itself
};

namespace {

std::string utf8(const std::wstring& name) {
    std::u8string text = fs::path(name).u8string();
    return std::string(text.begin(), text.end());
}

// The final path of what `name` leads to, through every link; empty when it cannot be opened.
std::wstring final_path(const std::wstring& name) {
    HANDLE handle = CreateFileW(name.c_str(), FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return {};
    std::wstring path(name.size() + MAX_PATH, L'\0');
    DWORD length = GetFinalPathNameByHandleW(handle, path.data(), static_cast<DWORD>(path.size()), 0);
    if (length >= path.size()) {
        path.resize(length);
        length = GetFinalPathNameByHandleW(handle, path.data(), static_cast<DWORD>(path.size()), 0);
    }
    CloseHandle(handle);
    if (length == 0 || length >= path.size()) return {};
    path.resize(length);
    return path;
}

class Walk {
public:
    Walk(const fs::path& folder, std::vector<fs::path>& files, std::vector<FileFailure>& unreachable,
         FolderLock* lock)
        : files_(files), unreachable_(unreachable), lock_(lock) {
        root_ = final_path(long_path(folder));
        if (!root_.empty() && root_.back() != L'\\') root_ += L'\\';
    }

    void walk(const fs::path& shown, const std::wstring& dir) {
        std::vector<std::wstring> subdirs;
        std::size_t first_new = files_.size();
        WIN32_FIND_DATAW found;
        HANDLE search = FindFirstFileExW((dir + L"\\*").c_str(), FindExInfoBasic, &found,
                                         FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
        if (search == INVALID_HANDLE_VALUE) {
            DWORD error = GetLastError();
            if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND)
                unreachable_.push_back({shown, system_reason(error)});
            return;
        }
        do {
            std::wstring name = found.cFileName;
            if (name == L"." || name == L"..") continue;
            // A run's own (leftovers.h, folder_lock.h), never a file.
            if (is_temporary_name(utf8(name)) || utf8(name) == folder_lock_name) continue;
            DWORD attributes = found.dwFileAttributes;
            bool link = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
                        (found.dwReserved0 == IO_REPARSE_TAG_SYMLINK ||
                         found.dwReserved0 == IO_REPARSE_TAG_MOUNT_POINT);
            if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
                // Links and junctions to directories are never walked.
                if (!link) subdirs.push_back(name);
            } else if (!link || inside(dir + L"\\" + name)) {
                // Links to files count only when their target stays inside.
                files_.push_back(shown / name);
            }
        } while (FindNextFileW(search, &found));
        DWORD error = GetLastError();
        FindClose(search);
        if (error != ERROR_NO_MORE_FILES) {
            // A listing that failed partway passes the directory over as a whole, and says so.
            files_.resize(first_new);
            unreachable_.push_back({shown, system_reason(error)});
            return;
        }
        for (const std::wstring& subdir : subdirs) {
            if (lock_ != nullptr) lock_->hold(shown / subdir);
            walk(shown / subdir, dir + L"\\" + subdir);
        }
    }

private:
    bool inside(const std::wstring& link) const {
        if (root_.empty()) return false;
        std::wstring resolved = final_path(link);
        return resolved.size() > root_.size() && resolved.compare(0, root_.size(), root_) == 0;
    }

    std::vector<fs::path>& files_;
    std::vector<FileFailure>& unreachable_;
    FolderLock* lock_;
    std::wstring root_;  // final path of the folder, with a trailing backslash
};

}  // namespace

FileList::FileList() : impl_(std::make_unique<Impl>()) {}
FileList::~FileList() = default;
FileList::FileList(FileList&&) noexcept = default;
FileList& FileList::operator=(FileList&&) noexcept = default;

std::size_t FileList::size() const noexcept {
    return impl_->paths.size();
}

fs::path FileList::path(std::size_t i) const {
    return impl_->paths[i];
}

RegularFile FileList::open(std::size_t i) const {
    return RegularFile(impl_->paths[i]);
}

const std::vector<FileFailure>& FileList::unreachable() const noexcept {
    return impl_->unreachable;
}

const std::vector<FileFailure>& FileList::other_file_systems() const noexcept {
    return impl_->other_file_systems;
}

std::optional<FileFailure> FileList::lock_taken_over() const {
    return std::nullopt;  // a lock here lasts as long as its run
}

FileList collect_files(const fs::path& folder, FolderLock& lock) {
    FileList list;
    Walk walk(folder, list.impl_->paths, list.impl_->unreachable, &lock);
    walk.walk(folder, long_path(folder));
    return list;
}

FileList collect_files(const fs::path& folder) {
    // A folder that is not there holds nothing to lock: the walk says what is missing.
    const DWORD attributes = GetFileAttributesW(long_path(folder).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        FileList list;
        Walk walk(folder, list.impl_->paths, list.impl_->unreachable, nullptr);
        walk.walk(folder, long_path(folder));
        return list;
    }
    FolderLock lock(folder);
    FileList list = collect_files(folder, lock);
    list.impl_->own_lock.emplace(std::move(lock));
    return list;
}

}  // namespace vorelin
