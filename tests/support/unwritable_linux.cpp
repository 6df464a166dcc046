/*
 * Permissions block writing for an ordinary user, the inode's immutable flag does so for root. The
 * destructor chooses its branch by the effective user ID again, so that must stay the same during
 * the object's life.
 */
#include "support/unwritable.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <utility>

namespace test {

namespace fs = std::filesystem;

Unwritable::Unwritable(fs::path path) : path_(std::move(path)) {
    if (geteuid() != 0) {
        std::error_code error;
        fs::permissions(path_, fs::perms::owner_read, error);
        ok_ = !error;
        return;
    }
    ok_ = set_immutable(true);
}

Unwritable::~Unwritable() {
    if (geteuid() != 0) {
        std::error_code ignored;
        fs::permissions(path_, fs::perms::owner_read | fs::perms::owner_write, ignored);
    } else if (ok_) {
        set_immutable(false);
    }
}

bool Unwritable::set_immutable(bool on) {
    // Read-only is enough for the ioctls, and an immutable file would refuse to open for writing
    // when the flag is to be cleared.
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    done = done && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return done;
}

}  // namespace test
