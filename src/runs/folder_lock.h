// One run per folder: while a run holds its folder, a second run on the same folder, on one inside it or on
// one around it is refused, whatever path leads there (a link, a bind mount, another mount of the same share)
// and, where the file system takes byte-range locks to its server (NFS, SMB), from another machine too.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace vorelin {

// The file a run keeps in its chosen folder while it runs, locked; removed when the run ends. One that a
// killed run left is unlocked and harmless: the next run there takes it over, a run around it removes it.
inline constexpr std::string_view folder_lock_name = ".vorelin-lock";
// On sshfs, a lease that is over is moved to a name of this start for the moment before it is removed.
inline constexpr std::string_view lease_aside_prefix = ".vorelin-lock.over-";

// The folder, one inside it or one around it is held: by another run of this program, or locked by another
// program.
class FolderInUse : public std::runtime_error {
public:
    enum class Holder { run, other_program };
    explicit FolderInUse(std::filesystem::path folder, Holder holder = Holder::run)
        : std::runtime_error(holder == Holder::run ? "folder in use by another run"
                                                   : "folder locked by another program"),
          folder_(std::move(folder)),
          holder_(holder) {}
    [[nodiscard]] const std::filesystem::path& folder() const noexcept { return folder_; }
    [[nodiscard]] Holder holder() const noexcept { return holder_; }

private:
    std::filesystem::path folder_;
    Holder holder_;
};

// How long a run waits for a folder another run holds before it refuses: the system may take a moment to
// drop the locks of a run that has just been killed.
inline constexpr std::chrono::milliseconds folder_lock_patience{2000};

// The run's hold on its chosen folder and on every folder of it that the walk enters, for as long as it
// lives. Throws FolderInUse when another run or program holds one of them (after trying again for
// `patience`), and FileError (the lock file's path and the system's reason) when a lock cannot be taken or
// tested at all.
class FolderLock {
public:
#ifdef _WIN32
    // `folder` is the chosen folder as given.
    explicit FolderLock(const std::filesystem::path& folder,
                        std::chrono::milliseconds patience = folder_lock_patience);
    // Holds the folder `dir` of the run, found by the walk.
    void hold(const std::filesystem::path& dir);
#else
    // `root_fd` is the chosen folder's open handle (it is not kept: the lock opens the folder again from
    // it), `shown` its path as given.
    FolderLock(int root_fd, std::filesystem::path shown,
               std::chrono::milliseconds patience = folder_lock_patience);
    // Holds the folder `dir_fd` of the run, found by the walk beneath the root (`shown` its path as shown,
    // as text: a walk 1,000 folders deep holds each of them, and a path splits into its components).
    void hold(int dir_fd, const std::string& shown);
#endif
    // True once another run took the folder over: where the lock is a lease (sshfs), the lock file no longer
    // holds it, as looked at now and at each renewal. The run commits nothing more then.
    [[nodiscard]] bool lost() const;
    // The chosen folder's lock file, as shown.
    [[nodiscard]] std::filesystem::path lock_path() const;
    // Lets every folder go and removes the lock file.
    ~FolderLock();
    FolderLock(FolderLock&&) noexcept;
    FolderLock& operator=(FolderLock&&) noexcept;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace vorelin
