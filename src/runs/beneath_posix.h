// Opening names relative to a directory handle without ever leaving the chosen folder: no symbolic link is
// followed and no mount point is crossed.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runs/unique_fd.h"

namespace vorelin {

// Whether openat2 is used where the kernel has it (the default); off, every open takes the openat path that
// older kernels get, so that tests can check it here.
void use_openat2(bool on) noexcept;

// Opens the single name `name` in `dir_fd` with `flags` (O_NOFOLLOW and O_CLOEXEC are added). An empty
// handle with errno set when it fails: ELOOP for a symbolic link, EXDEV for a mount point.
[[nodiscard]] UniqueFd open_beneath(int dir_fd, const char* name, int flags);

// The path the open folder `fd` has now, from the system; else `given` resolved, else empty.
[[nodiscard]] std::string resolved_path(int fd, const std::filesystem::path& given);

// The regular file a symbolic link found in the folder leads to, as names below the chosen folder, every link
// on the way resolved without leaving it. `from` holds the names of the link's own directory below the
// folder; `root_path` is the folder's resolved path, for links that name it absolutely. Nothing when the link
// leads outside the folder, into another file system, to anything but a regular file, or nowhere.
[[nodiscard]] std::optional<std::vector<std::string>> resolve_link_beneath(int root_fd,
                                                                           const std::string& root_path,
                                                                           std::vector<std::string> from,
                                                                           std::string_view link_name);

}  // namespace vorelin
