// Reading regular files: piece by piece for a run, or whole into a buffer that is reused from file to file.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "runs/file_error.h"
#ifndef _WIN32
#include "runs/unique_fd.h"
#endif

namespace vorelin {

// Identifies the file behind a path, so that two paths to one file are recognised.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// What a file was when it was opened for reading: the replacement checks, just before its rename, that the
// name still holds this very file, unchanged.
struct FileState {
    FileIdentity identity;
    std::uint64_t size = 0;
    std::int64_t modified_ns = 0;
    std::int64_t changed_ns = 0;  // status change time
    std::uint32_t mode = 0;
    std::uint32_t owner = 0;
    std::uint32_t group = 0;
    friend bool operator==(const FileState&, const FileState&) = default;
};

#ifndef _WIN32
// The state of the file `name` in `dir_fd` as its file system has it now, asked of the server where there is
// one rather than of a cache. Taken alike when a file is read and just before its rename, so that the two
// compare: an open file's state and its name's can come from different caches (SMB). 0 or the error.
[[nodiscard]] int fresh_state(int dir_fd, const std::string& name, FileState& state);

// A digest of what a file gave when it was read, front to back, kept where the file system's state cannot
// show every change another program makes: sshfs numbers inodes per path, keeps an inode through a rename
// over it, gives times in whole seconds and no status change time; other FUSE and network file systems may
// answer from caches. Just before the rename the file is read again and must give the same digest.
class ReadDigest {
public:
    ReadDigest();
    ~ReadDigest();
    ReadDigest(const ReadDigest&) = delete;
    ReadDigest& operator=(const ReadDigest&) = delete;

    // Forgets what was read: the file is read again from its beginning.
    void restart();
    void add(const char* data, std::size_t n);
    // Whether the file `name` in `dir_fd`, read again now, gives what was read. 0 or the error.
    [[nodiscard]] int matches(int dir_fd, const std::string& name, bool& same) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
#endif

// An open regular file. Opening never blocks and refuses anything but a regular file (a FIFO, a device, a
// socket, a directory, a symbolic link), also one that was swapped in after the folder was listed.
class RegularFile {
public:
#ifndef _WIN32
    // The file `name` in the directory `dir`, never through a link or into another file system; `shown` is
    // its path for reports. Throws FileError.
    RegularFile(DirHandle dir, std::string name, std::string shown);
#endif
    // The file a path names, following symbolic links. Throws FileError.
    explicit RegularFile(const std::filesystem::path& path);
    ~RegularFile();
    RegularFile(RegularFile&& other) noexcept;
    RegularFile& operator=(RegularFile&&) = delete;
    RegularFile(const RegularFile&) = delete;
    RegularFile& operator=(const RegularFile&) = delete;

    [[nodiscard]] std::filesystem::path path() const {
        return path_;
    }
    // The same as text, for the run's every file: a path keeps one allocation per component.
    [[nodiscard]] const std::filesystem::path::string_type& shown() const noexcept {
        return path_;
    }
    [[nodiscard]] FileIdentity identity() const noexcept {
        return state_.identity;
    }
    [[nodiscard]] const FileState& state() const noexcept {
        return state_;
    }
#ifndef _WIN32
    [[nodiscard]] const DirHandle& dir() const noexcept {
        return dir_;
    }
    [[nodiscard]] const std::string& name() const noexcept {
        return name_;
    }
    [[nodiscard]] int fd() const noexcept {
        return fd_.get();
    }
    // What was read of the file, where its state cannot show every change (see ReadDigest); else empty.
    [[nodiscard]] const std::shared_ptr<ReadDigest>& digest() const noexcept {
        return digest_;
    }
#endif

    // Reads the next bytes, at most `n`, into `data`: how many, 0 at the end. Throws FileError.
    [[nodiscard]] std::size_t read_some(char* data, std::size_t n);
    // Reads from the beginning again. Throws FileError.
    void rewind();

    // Reads the whole file into `out`, whose memory is reused from file to file. Throws FileError.
    void read_all(std::string& out);

    // Lets go of the open file; what was learnt of it stays.
    void close() noexcept;

private:
    std::filesystem::path::string_type path_;
#ifdef _WIN32
    std::intptr_t handle_ = -1;
#else
    void open_in(int dir_fd);
    DirHandle dir_;
    std::string name_;
    UniqueFd fd_;
    std::shared_ptr<ReadDigest> digest_;
#endif
    FileState state_;
};

// Reads a whole regular file into a string. Throws FileError.
[[nodiscard]] inline std::string read_whole_file(const std::filesystem::path& path) {
    RegularFile file(path);
    std::string content;
    file.read_all(content);
    return content;
}

}  // namespace vorelin
