// Reading a whole regular file into a buffer that is reused from file to file.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "runs/file_error.h"

namespace vorelin {

// Growable byte buffer that keeps its memory between files, so that later files cost no fresh page faults.
class ByteBuffer {
public:
    ByteBuffer() = default;
    ~ByteBuffer();
    ByteBuffer(const ByteBuffer&) = delete;
    ByteBuffer& operator=(const ByteBuffer&) = delete;

    // Makes room for `n` bytes, keeping the first size() bytes. Throws std::bad_alloc.
    void reserve(std::size_t n);
    void resize(std::size_t n) {
        reserve(n);
        size_ = n;
    }
    [[nodiscard]] char* data() noexcept { return data_; }
    [[nodiscard]] std::size_t size() const noexcept { return size_; }
    [[nodiscard]] std::size_t capacity() const noexcept { return capacity_; }
    [[nodiscard]] std::string_view view() const noexcept { return {data_, size_}; }

private:
    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// Identifies the file behind a path, so that two paths to one file are recognised.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// An open regular file. Opening never blocks and refuses anything but a regular file (a FIFO, a device, a
// socket, a directory), also one that was swapped in after the folder was listed.
class RegularFile {
public:
    // Follows symbolic links. Throws FileError.
    explicit RegularFile(const std::filesystem::path& path);
    ~RegularFile();
    RegularFile(const RegularFile&) = delete;
    RegularFile& operator=(const RegularFile&) = delete;

    [[nodiscard]] FileIdentity identity() const noexcept { return identity_; }

    // Reads the whole file into `buffer`. False when `stop` was raised in between; throws FileError.
    [[nodiscard]] bool read_all(ByteBuffer& buffer, const std::atomic<bool>* stop);

private:
    std::filesystem::path path_;
    std::intptr_t handle_ = -1;
    FileIdentity identity_;
    std::uint64_t size_hint_ = 0;
};

// Reads a whole regular file into a string. Throws FileError.
[[nodiscard]] inline std::string read_whole_file(const std::filesystem::path& path) {
    RegularFile file(path);
    ByteBuffer buffer;
    (void)file.read_all(buffer, nullptr);
    return std::string(buffer.view());
}

}  // namespace vorelin
