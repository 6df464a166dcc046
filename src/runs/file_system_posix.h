// What a run may rely on in the file system that holds a file or folder, told by the file system's type.
#pragma once

#include "runs/unique_fd.h"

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
    // Many files may be named and moved in at once, each replacement's steps for all of them together: a
    // network file system (NFS, SMB, sshfs), whose server names files on a file system of its own, answers
    // each call as it would one alone. A local disk's driver through FUSE may not: fusefat refuses to give a
    // long name back to a file once other new names took the folder's free entries, and loses both names
    // with the failed rename; so there, and wherever the file system is not known, one file at a time.
    bool many_at_once = false;
};

// A file system whose type cannot be read gets the traits of an unknown one: nothing is relied on.
[[nodiscard]] FileSystemTraits file_system_traits(int fd);

// The same for the folder `dir`, looked up once per folder and thread while its handle lives, rather than
// for each file in it: over a share each lookup is a round trip to the server.
[[nodiscard]] const FileSystemTraits& folder_traits(const DirHandle& dir);

}  // namespace vorelin
