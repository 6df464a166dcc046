// The one way into a run: the chosen folder opened once, guarded, locked, cleared of leftovers, walked and
// run, every step from the same handle.
#pragma once

#include <atomic>
#include <filesystem>
#include <stdexcept>
#include <utility>

#include "keys/fernet.h"
#include "runs/folder_run.h"
#include "runs/system_guard.h"

namespace vorelin {

// The chosen folder is not there (any more): a drive pulled out after it was chosen, a folder removed or
// renamed. Nothing was touched.
class FolderGone : public std::runtime_error {
public:
    explicit FolderGone(std::filesystem::path folder)
        : std::runtime_error("the folder is not there"), folder_(std::move(folder)) {}
    [[nodiscard]] const std::filesystem::path& folder() const noexcept { return folder_; }

private:
    std::filesystem::path folder_;
};

// The guard refused what the chosen folder is (system_guard.h). Nothing was touched.
class FolderRefused : public std::runtime_error {
public:
    explicit FolderRefused(GuardRefusal refusal)
        : std::runtime_error(refusal.reason()), refusal_(std::move(refusal)) {}
    [[nodiscard]] const GuardRefusal& refusal() const noexcept { return refusal_; }

private:
    GuardRefusal refusal_;
};

// Runs `mode` over `folder` under `key`: opens the folder once; refuses what the guard refuses, by what the
// handle is, not by the path; holds the folder's lock for the whole run; clears the leftovers of earlier runs
// beneath it (finishing or rolling back a cut replacement first); lists its files and runs the loop over
// them (run_folder), telling `observer` when the run begins. Throws FolderGone, FolderRefused, FolderInUse,
// and FileError when the folder cannot be opened or locked; a run that began returns its result, in which
// the leftovers that stay and the files put back are named.
[[nodiscard]] RunResult run_session(const std::filesystem::path& folder, RunMode mode, const Fernet& key,
                                    RunObserver& observer, const std::atomic<bool>& stop,
                                    const RunOptions& options = {});

}  // namespace vorelin
