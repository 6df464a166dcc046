// The folders a run must never touch: the system's own, and those that hold this program.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace vorelin {

struct GuardRefusal {
    enum class Why {
        system_folder,   // the system's root, or one of the system's own folders or inside one
        program_folder,  // holds the running program or a library it loaded
    };
    Why why = Why::system_folder;
    std::filesystem::path folder;  // the folder as checked (resolved where it exists)

    [[nodiscard]] std::string reason() const {
        return why == Why::system_folder ? "a folder of the operating system"
                                         : "holds this program's own files";
    }
};

// Why `folder` must not be run on, or nothing when it may be.
[[nodiscard]] std::optional<GuardRefusal> guard_folder(const std::filesystem::path& folder);
#ifndef _WIN32
// The same for the folder open as `dir_fd` (any handle to it, O_PATH too), `shown` its path as given.
[[nodiscard]] std::optional<GuardRefusal> guard_folder(int dir_fd, const std::filesystem::path& shown);
#endif

// Whether `folder` is the user's home folder itself (`home` as the desktop names it).
[[nodiscard]] bool is_home_folder(const std::filesystem::path& folder, const std::filesystem::path& home);

}  // namespace vorelin
