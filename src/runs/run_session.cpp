#include "runs/run_session.h"

#ifndef _WIN32
#include <fcntl.h>

#include <cerrno>

#include "runs/unique_fd.h"
#else
#include <system_error>
#endif

#include <optional>

#include "runs/file_error.h"
#include "runs/file_walk.h"
#include "runs/folder_lock.h"
#include "runs/leftovers.h"

namespace vorelin {
namespace {

namespace fs = std::filesystem;

// Adds to a run's result what clearing the leftovers before it found.
void add_leftovers(RunResult& result, LeftoverReport report) {
    for (FileFailure& item : report.chains.recovered) result.recovered.push_back(std::move(item));
    for (FileFailure& item : report.chains.kept) result.temporaries_left.push_back(std::move(item));
    for (FileFailure& item : report.left) result.temporaries_left.push_back(std::move(item));
}

#ifndef _WIN32
// The chosen folder as given, its links followed this once; from here on only its handle is used.
DirHandle open_chosen(const fs::path& folder) {
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) {
        const int error = errno;
        if (error == ENOENT || error == ENOTDIR) throw FolderGone(folder);
        throw FileError(folder, system_reason(error));
    }
    return std::make_shared<const UniqueFd>(std::move(fd));
}

// The guard, on the folder that the handle is now, whatever the path led to when it was chosen.
void guard_chosen(int root_fd, const fs::path& folder) {
    if (std::optional<GuardRefusal> refusal = guard_folder(root_fd, folder))
        throw FolderRefused(std::move(*refusal));
}
#endif

}  // namespace

RunResult run_session(const fs::path& folder, RunMode mode, const Fernet& key, RunObserver& observer,
                      const std::atomic<bool>& stop, const RunOptions& options) {
    LeftoverReport leftovers;
#ifndef _WIN32
    const DirHandle root = open_chosen(folder);
    guard_chosen(root->get(), folder);
    FolderLock lock(root->get(), folder);
    (void)remove_leftovers(root, folder, key, &leftovers);
    const FileList files = collect_files(root, folder, lock);
#else
    std::error_code error;
    if (!fs::is_directory(folder, error)) throw FolderGone(folder);
    if (std::optional<GuardRefusal> refusal = guard_folder(folder)) throw FolderRefused(std::move(*refusal));
    FolderLock lock(folder);
    (void)remove_leftovers(folder, key, &leftovers);
    const FileList files = collect_files(folder, lock);
#endif
    observer.started(files.size());
    RunResult result = run_folder(mode, key, files, observer, stop, options);
    add_leftovers(result, std::move(leftovers));
    return result;
}

}  // namespace vorelin
