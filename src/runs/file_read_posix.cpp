// Reading files on POSIX systems.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <system_error>

#include "runs/beneath_posix.h"
#include "runs/file_error.h"
#include "runs/file_read.h"
#include "runs/file_system_posix.h"

namespace vorelin {
namespace {

constexpr std::size_t read_chunk_bytes = std::size_t{8} << 20;   // between two looks at the stop flag
constexpr std::size_t check_piece_bytes = std::size_t{1} << 20;  // a file read again to check its content
constexpr std::size_t direct_align_bytes = 4096;

}  // namespace

namespace {

FileIdentity identity_of(const struct stat& st) {
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

}  // namespace

int fresh_state(int dir_fd, const std::string& name, FileState& state) {
    // AT_STATX_FORCE_SYNC: NFS, CIFS and FUSE ask the server instead of answering from their caches.
    struct statx st {};
    if (statx(dir_fd, name.c_str(), AT_SYMLINK_NOFOLLOW | AT_STATX_FORCE_SYNC, STATX_BASIC_STATS, &st) != 0)
        return errno;
    state.identity = {static_cast<std::uint64_t>(makedev(st.stx_dev_major, st.stx_dev_minor)), st.stx_ino};
    state.size = st.stx_size;
    state.modified_ns = std::int64_t{st.stx_mtime.tv_sec} * 1000000000 + st.stx_mtime.tv_nsec;
    state.changed_ns = std::int64_t{st.stx_ctime.tv_sec} * 1000000000 + st.stx_ctime.tv_nsec;
    state.mode = st.stx_mode;
    state.owner = st.stx_uid;
    state.group = st.stx_gid;
    return 0;
}

struct ReadDigest::Impl {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context{EVP_MD_CTX_new(), EVP_MD_CTX_free};

    static void start(EVP_MD_CTX* into) {
        if (into == nullptr || EVP_DigestInit_ex(into, EVP_sha256(), nullptr) != 1)
            throw std::runtime_error("no SHA-256 digest");
    }
    static void add(EVP_MD_CTX* into, const char* data, std::size_t n) {
        if (EVP_DigestUpdate(into, data, n) != 1) throw std::runtime_error("SHA-256 failed");
    }
};

ReadDigest::ReadDigest() : impl_(std::make_unique<Impl>()) {
    Impl::start(impl_->context.get());
}
ReadDigest::~ReadDigest() = default;

void ReadDigest::restart() {
    Impl::start(impl_->context.get());
}

void ReadDigest::add(const char* data, std::size_t n) {
    Impl::add(impl_->context.get(), data, n);
}

int ReadDigest::matches(int dir_fd, const std::string& name, bool& same) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> read(EVP_MD_CTX_new(), EVP_MD_CTX_free),
        now(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!read || !now || EVP_MD_CTX_copy_ex(read.get(), impl_->context.get()) != 1 ||
        EVP_DigestInit_ex(now.get(), EVP_sha256(), nullptr) != 1)
        return ENOMEM;
    // Never opened as the file was read: an SMB client answers an open of a name with the very flags of a
    // recent one from the handle it keeps a second or so past that one's close (and a stat from any such
    // handle), whatever file the server has under the name by now. Opened otherwise, it asks the server, and
    // refuses with EINVAL while the name holds another file than the one it knows. O_DIRECT also reads past
    // the client's page cache; where a file system refuses it, O_DSYNC still sets the open apart.
    constexpr int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    UniqueFd fd(openat(dir_fd, name.c_str(), flags | O_DIRECT));
    if (!fd && errno == EINVAL) fd.reset(openat(dir_fd, name.c_str(), flags | O_DSYNC));
    if (!fd && (errno == EINVAL || errno == ESTALE)) {
        same = false;
        return 0;
    }
    if (!fd) return errno;
    struct stat st {};
    if (fstat(fd.get(), &st) != 0) return errno;
    if (!S_ISREG(st.st_mode)) {
        same = false;
        return 0;
    }
    // Aligned as direct reads need.
    struct Free {
        void operator()(char* p) const noexcept { std::free(p); }
    };
    thread_local std::unique_ptr<char, Free> buffer(
        static_cast<char*>(std::aligned_alloc(direct_align_bytes, check_piece_bytes)));
    if (!buffer) return ENOMEM;
    // Each read asks for what the file holds and a block more, which finds its end: FUSE serves a direct
    // read in pieces of its own (32 KiB over sshfs), each a request to the server, also past the end.
    const auto size = static_cast<std::uint64_t>(st.st_size);
    for (std::uint64_t done = 0;;) {
        const std::uint64_t left = size > done ? size - done : 0;
        const auto want = static_cast<std::size_t>(
            std::min<std::uint64_t>(check_piece_bytes, (left / direct_align_bytes + 1) * direct_align_bytes));
        ssize_t got = ::read(fd.get(), buffer.get(), want);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return errno;
        if (got == 0) break;
        done += static_cast<std::uint64_t>(got);
        if (EVP_DigestUpdate(now.get(), buffer.get(), static_cast<std::size_t>(got)) != 1) return ENOMEM;
    }
    std::array<unsigned char, 32> then_value{}, now_value{};
    if (EVP_DigestFinal_ex(read.get(), then_value.data(), nullptr) != 1 ||
        EVP_DigestFinal_ex(now.get(), now_value.data(), nullptr) != 1)
        return ENOMEM;
    same = then_value == now_value;
    return 0;
}

RegularFile::RegularFile(DirHandle dir, std::string name, std::string shown)
    : path_(std::move(shown)), dir_(std::move(dir)), name_(std::move(name)) {
    open_in(dir_->get());
}

RegularFile::RegularFile(const std::filesystem::path& path) : path_(path.native()) {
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
    // The state the commit compares with is taken as the commit takes it, through the name; the name must
    // still hold the file just opened.
    if (int error = fresh_state(dir_fd, name_, state_); error != 0)
        throw FileError(path_, system_reason(error));
    if (state_.identity != identity_of(st)) throw FileError(path_, changed_reason);
    // The file is on its folder's file system: the walk enters no other.
    if (!folder_traits(dir_).state_shows_changes) digest_ = std::make_shared<ReadDigest>();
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
        if (got > 0 && digest_) digest_->add(data, static_cast<std::size_t>(got));
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) throw FileError(path_, system_reason(errno));
    }
}

void RegularFile::rewind() {
    if (lseek(fd_.get(), 0, SEEK_SET) != 0) throw FileError(path_, system_reason(errno));
    if (digest_) digest_->restart();
}

}  // namespace vorelin
