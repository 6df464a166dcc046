// What a run may rely on in the file system that holds a file or folder, told by the file system's type.
#pragma once

namespace vorelin {

struct FileSystemTraits {
    // syncfs writes every dirty inode, folder and allocation bitmap and flushes the device. Elsewhere (FUSE,
    // network and FAT file systems, among others) it may do less than an fsync of each file and folder.
    bool syncfs_covers = false;
    // A rename over a file is atomic on the disk as well: after a cut the name holds the old file or the new
    // one. Elsewhere (FAT, exFAT and NTFS, every FUSE and network file system, and whatever else is not known
    // here) it may free the old content before the name points at the new, or keep the old under a second
    // name.
    bool renames_atomically = false;
    // A file's state shows every change of its content: a new inode for a file renamed over it, and a new
    // modification or status change time, in fine steps, for a write, also where a server is asked afresh.
    bool state_shows_changes = false;
    // Written data reaches a device only later (not so on tmpfs), so starting its write-out early pays.
    bool writes_back = true;
};

// A file system whose type cannot be read gets the traits of an unknown one: nothing is relied on.
[[nodiscard]] FileSystemTraits file_system_traits(int fd);

}  // namespace vorelin
