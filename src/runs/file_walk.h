// Lists the files a folder run handles, in walk order, from the chosen folder's own handle.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "runs/file_error.h"
#include "runs/file_read.h"
#include "runs/folder_lock.h"

namespace vorelin {

// The files of one run. It keeps the chosen folder open and holds the run's lock on it for as long as it
// lives, and opens each file again from that handle, never by its path.
class FileList {
public:
    FileList();
    ~FileList();
    FileList(FileList&&) noexcept;
    FileList& operator=(FileList&&) noexcept;

    [[nodiscard]] std::size_t size() const noexcept;
    [[nodiscard]] bool empty() const noexcept { return size() == 0; }
    // The file's path as shown: the folder as given, the names of the folders on the way and its own name
    // (a link's own name, for a link to a file).
    [[nodiscard]] std::filesystem::path path(std::size_t i) const;
    // Opens the file for reading, from the folder's handle; any thread may call it. Throws FileError.
    [[nodiscard]] RegularFile open(std::size_t i) const;

    // Folders and files that could not be listed or reached, with the system's reason.
    [[nodiscard]] const std::vector<FileFailure>& unreachable() const noexcept;
    // Folders on another file system than the chosen folder's, not entered.
    [[nodiscard]] const std::vector<FileFailure>& other_file_systems() const noexcept;

    // The run's lock on the folder, when another run took it over (FolderLock::lost): else nothing.
    [[nodiscard]] std::optional<FileFailure> lock_taken_over() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
    friend FileList collect_files(const std::filesystem::path& folder);
#ifdef _WIN32
    friend FileList collect_files(const std::filesystem::path& folder, FolderLock& lock);
#else
    friend FileList collect_files(DirHandle root, const std::filesystem::path& folder, FolderLock& lock);
#endif
};

// Depth first, pre-order, in the file system's own listing order. Regular files and links to regular files
// whose target lies inside `folder` (under the link's own path); links to directories are not walked, nor
// folders on another file system, nor a run's own temporaries (leftovers.h) and lock file (folder_lock.h). A
// missing folder gives an empty list. The list holds the run's FolderLock: it throws FolderInUse, and leaves
// every file alone, when another run or program holds the folder, a folder inside it or a folder around it,
// and FileError when a lock cannot be taken.
[[nodiscard]] FileList collect_files(const std::filesystem::path& folder);

// The same walk for a run that holds its folder already (run_session.h): from the chosen folder's open
// handle `root`, shown as `folder`, each folder it enters held in `lock`, which must outlive the list.
#ifdef _WIN32
[[nodiscard]] FileList collect_files(const std::filesystem::path& folder, FolderLock& lock);
#else
[[nodiscard]] FileList collect_files(DirHandle root, const std::filesystem::path& folder, FolderLock& lock);
#endif

}  // namespace vorelin
