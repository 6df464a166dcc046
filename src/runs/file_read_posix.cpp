// Reading files on POSIX systems.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <new>
#include <system_error>

#include "runs/beneath_posix.h"
#include "runs/file_error.h"
#include "runs/file_read.h"

namespace vorelin {
namespace {

constexpr std::size_t read_chunk_bytes = std::size_t{8} << 20;  // between two looks at the stop flag

}  // namespace

namespace {

FileState state_of(const struct stat& st) {
    FileState state;
    state.identity = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
    state.size = static_cast<std::uint64_t>(st.st_size);
    state.modified_ns = std::int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
    state.changed_ns = std::int64_t{st.st_ctim.tv_sec} * 1000000000 + st.st_ctim.tv_nsec;
    state.mode = st.st_mode;
    state.owner = st.st_uid;
    state.group = st.st_gid;
    return state;
}

}  // namespace

RegularFile::RegularFile(DirHandle dir, std::string name, std::filesystem::path shown)
    : path_(std::move(shown)), dir_(std::move(dir)), name_(std::move(name)) {
    open_in(dir_->get());
}

RegularFile::RegularFile(const std::filesystem::path& path) : path_(path) {
    // The one place that looks a path up: a single file named by the caller, its links followed once here.
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved) == nullptr) throw FileError(path, system_reason(errno));
    std::filesystem::path target(resolved);
    UniqueFd dir(open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) throw FileError(path, system_reason(errno));
    dir_ = std::make_shared<const UniqueFd>(std::move(dir));
    name_ = target.filename().string();
    open_in(dir_->get());
}

void RegularFile::open_in(int dir_fd) {
    // O_NONBLOCK: a FIFO swapped in after the listing must not hang the run; fstat then refuses it.
    fd_ = open_beneath(dir_fd, name_.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (!fd_) throw FileError(path_, system_reason(errno));
    struct stat st {};
    if (fstat(fd_.get(), &st) != 0) throw FileError(path_, system_reason(errno));
    if (!S_ISREG(st.st_mode)) throw FileError(path_, not_regular_reason);
    state_ = state_of(st);
    // Read once, front to back: the kernel may read ahead further and drop what was read sooner.
    if (state_.size > read_chunk_bytes) (void)posix_fadvise(fd_.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
}

RegularFile::RegularFile(RegularFile&& other) noexcept = default;
RegularFile::~RegularFile() = default;

void RegularFile::close() noexcept {
    fd_.reset();
}

std::size_t RegularFile::read_some(char* data, std::size_t n) {
    for (;;) {
        ssize_t got = read(fd_.get(), data, n);
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) throw FileError(path_, system_reason(errno));
    }
}

void RegularFile::rewind() {
    if (lseek(fd_.get(), 0, SEEK_SET) != 0) throw FileError(path_, system_reason(errno));
}

}  // namespace vorelin
