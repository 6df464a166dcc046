// What a run may rely on in a file system, on POSIX systems.
#include "runs/file_system_posix.h"

#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <memory>

#include "runs/mount_paths_posix.h"

namespace vorelin {

namespace {

constexpr unsigned long smb2_magic = 0xfe534d42, cifs_magic = 0xff534d42;

}  // namespace

// Every path out returns a usable value: when fstatfs fails, or the type matches no case, the
// defaults stand, with only writes_back true.
FileSystemTraits file_system_traits(int fd) {
    FileSystemTraits traits;
    struct statfs fs {};
    if (fstatfs(fd, &fs) != 0) return traits;
    // Where f_type is a signed 32-bit long, a magic such as 0xff534d42 reads as negative; the cast
    // makes it equal its case label again.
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
            traits.state_shows_changes = true;
            break;
        case NFS_SUPER_MAGIC:
            traits.state_shows_changes = traits.many_at_once = true;
            break;
        case smb2_magic:
        case cifs_magic:
            traits.many_at_once = true;
            break;
        case FUSE_SUPER_MAGIC: {
            // Which program serves it only the mount table says.
            struct stat st {};
            // All FUSE file systems share one magic, so the mount is looked up by device number;
            // if fstat fails, many_at_once stays false.
            traits.many_at_once = fstat(fd, &st) == 0 && mount_type(st.st_dev) == "fuse.sshfs";
            break;
        }
        default:
            break;
    }
    return traits;
}

// Remembers one folder per thread, so alternating between two looks up each time. The next call on
// this thread for another folder overwrites the returned reference's target.
const FileSystemTraits& folder_traits(const DirHandle& dir) {
    // Weak, so the cache doesn't keep the folder's descriptor open.
    thread_local std::weak_ptr<const UniqueFd> last;
    thread_local FileSystemTraits traits;
    if (last.lock() != dir) {
        traits = file_system_traits(dir->get());
        // Set last: if the lookup throws, `last` and `traits` still belong together.
        last = dir;
    }
    return traits;
}

}  // namespace vorelin
