// Where an open folder really is: its path, and the paths that a bind mount hides behind the path it shows.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace vorelin {

// The absolute paths of the folder `dir_fd` refers to: the one the kernel reports for the handle first, then
// the same folder wherever else its file system shows it (a bind mount shows a part of a file system under
// another name: there, the path where the file system shows that part too), and so on, through bind mounts
// of bind mounts. Each path is one at which the same folder (device and inode) is found now. Empty when even
// the first cannot be had.
[[nodiscard]] std::vector<std::string> folder_paths(int dir_fd);

// The type the mount table gives the file system on `device` ("ext4", "fuse.sshfs"); empty where none.
[[nodiscard]] std::string mount_type(dev_t device);

// The folders above `path` (absolute, normal), nearest first, ending with "/".
[[nodiscard]] std::vector<std::string> folders_above(const std::string& path);

}  // namespace vorelin
