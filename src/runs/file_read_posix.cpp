// Reading files on POSIX systems.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <system_error>

#include "runs/file_read.h"

namespace vorelin {
namespace {

constexpr std::size_t huge_page = std::size_t{2} << 20;
constexpr std::size_t read_chunk = std::size_t{8} << 20;  // between two looks at the stop flag

std::string reason(int error) {
    return std::system_category().message(error);
}

std::size_t round_up(std::size_t n, std::size_t to) {
    return (n + to - 1) / to * to;
}

}  // namespace

ByteBuffer::~ByteBuffer() {
    if (data_ != nullptr) munmap(data_, capacity_);
}

void ByteBuffer::reserve(std::size_t n) {
    if (n <= capacity_) return;
    // Large buffers get huge pages: the first touch of fresh 4 KiB pages dominates copying big files.
    std::size_t wanted = n >= huge_page ? round_up(n, huge_page) : round_up(n > 65536 ? n : 65536, 4096);
    void* memory = data_ == nullptr
                       ? mmap(nullptr, wanted, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                       : mremap(data_, capacity_, wanted, MREMAP_MAYMOVE);
    if (memory == MAP_FAILED) throw std::bad_alloc();
    if (wanted >= huge_page) (void)madvise(memory, wanted, MADV_HUGEPAGE);
    data_ = static_cast<char*>(memory);
    capacity_ = wanted;
}

RegularFile::RegularFile(const std::filesystem::path& path) : path_(path) {
    // O_NONBLOCK: a FIFO swapped in after the listing must not hang the run; fstat then refuses it.
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) throw FileError(path, reason(errno));
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        int error = errno;
        close(fd);
        throw FileError(path, reason(error));
    }
    if (!S_ISREG(st.st_mode)) {
        close(fd);
        throw FileError(path, "not a regular file");
    }
    handle_ = fd;
    identity_ = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
    size_hint_ = static_cast<std::uint64_t>(st.st_size);
}

RegularFile::~RegularFile() {
    if (handle_ >= 0) close(static_cast<int>(handle_));
}

bool RegularFile::read_all(ByteBuffer& buffer, const std::atomic<bool>* stop) {
    int fd = static_cast<int>(handle_);
    std::size_t have = 0;
    try {
        // One byte more than the size we know, so that an unchanged file ends with its first short read.
        buffer.resize(static_cast<std::size_t>(size_hint_) + 1);
    } catch (const std::bad_alloc&) {
        throw FileError(path_, "file too large for memory");
    }
    for (;;) {
        if (have == buffer.size()) {
            try {
                buffer.resize(buffer.size() * 2);
            } catch (const std::bad_alloc&) {
                throw FileError(path_, "file too large for memory");
            }
        }
        std::size_t want = buffer.size() - have;
        if (want > read_chunk) want = read_chunk;
        ssize_t got = read(fd, buffer.data() + have, want);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw FileError(path_, reason(errno));
        }
        if (got == 0) break;
        have += static_cast<std::size_t>(got);
        if (stop != nullptr && have >= read_chunk && stop->load(std::memory_order_relaxed)) return false;
    }
    buffer.resize(have);
    return true;
}

}  // namespace vorelin
