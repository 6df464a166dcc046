// What a run may rely on in a file system, on POSIX systems.
#include "runs/file_system_posix.h"

#include <linux/magic.h>
#include <sys/vfs.h>

namespace vorelin {

FileSystemTraits file_system_traits(int fd) {
    FileSystemTraits traits;
    struct statfs fs {};
    if (fstatfs(fd, &fs) != 0) return traits;
    switch (static_cast<unsigned long>(fs.f_type)) {
        case EXT4_SUPER_MAGIC:  // also ext2 and ext3
        case XFS_SUPER_MAGIC:
        case BTRFS_SUPER_MAGIC:
        case F2FS_SUPER_MAGIC:
            traits.syncfs_covers = traits.renames_atomically = traits.state_shows_changes = true;
            break;
        case TMPFS_MAGIC:
            traits.syncfs_covers = traits.renames_atomically = traits.state_shows_changes = true;
            traits.writes_back = false;
            break;
        case RAMFS_MAGIC:
        case OVERLAYFS_SUPER_MAGIC:
        case NFS_SUPER_MAGIC:
            traits.state_shows_changes = true;
            break;
        default:
            break;
    }
    return traits;
}

}  // namespace vorelin
