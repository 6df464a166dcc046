// Trees of random files for the folder benchmark, rebuilt from a seed so that every rebuild holds the same
// bytes.
#pragma once

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vorelin::bench {

// A broken measurement: a round trip that did not give the plaintext back, a run that failed, a tool that
// died.
class BenchFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline std::string errno_text(const std::string& what, const std::filesystem::path& path) {
    return what + " " + path.string() + ": " + std::strerror(errno);
}

struct TreeSpec {
    std::string name;
    std::size_t files;
    std::size_t file_size;
    std::size_t dirs;  // files are spread evenly over this many subfolders
};

inline const std::vector<TreeSpec>& tree_specs() {
    static const std::vector<TreeSpec> specs = {
        {"small", 10'000, 4 * 1024, 50},
        {"medium", 1'000, 100 * 1024, 10},
        {"large", 4, 256 * 1024 * 1024, 1},
    };
    return specs;
}

// Length of the token text for `plain_size` bytes: version, time, IV, padded AES blocks, HMAC, in padded
// base64.
[[nodiscard]] inline std::size_t token_size(std::size_t plain_size) {
    const std::size_t raw = 1 + 8 + 16 + (plain_size / 16 + 1) * 16 + 32;
    return (raw + 2) / 3 * 4;
}

// xoshiro256**: fast enough that building a tree costs the disk, not the generator.
class ContentStream {
public:
    ContentStream(std::uint64_t seed, std::uint64_t file_index) {
        std::uint64_t x = seed ^ (file_index * 0x9E3779B97F4A7C15ULL);
        for (auto& word : state_) {
            x += 0x9E3779B97F4A7C15ULL;
            std::uint64_t z = x;
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
            word = z ^ (z >> 31);
        }
    }

    // Chunks whose sizes are multiples of 8 continue one stream, so a file reads the same however it is cut.
    void fill(char* out, std::size_t size) {
        std::size_t i = 0;
        for (; i + 8 <= size; i += 8) {
            const std::uint64_t word = next();
            std::memcpy(out + i, &word, 8);
        }
        if (i < size) {
            const std::uint64_t word = next();
            std::memcpy(out + i, &word, size - i);
        }
    }

private:
    static std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
    std::uint64_t next() {
        const std::uint64_t result = rotl(state_[1] * 5, 7) * 9;
        const std::uint64_t t = state_[1] << 17;
        state_[2] ^= state_[0];
        state_[3] ^= state_[1];
        state_[1] ^= state_[2];
        state_[0] ^= state_[3];
        state_[2] ^= t;
        state_[3] = rotl(state_[3], 45);
        return result;
    }
    std::array<std::uint64_t, 4> state_{};
};

using Digest = std::array<unsigned char, 32>;

class Sha256 {
public:
    Sha256() : ctx_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
        if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1)
            throw BenchFailure("SHA-256 init failed");
    }
    void update(const char* data, std::size_t size) {
        if (EVP_DigestUpdate(ctx_.get(), data, size) != 1) throw BenchFailure("SHA-256 update failed");
    }
    [[nodiscard]] Digest final() {
        Digest digest{};
        unsigned int length = 0;
        if (EVP_DigestFinal_ex(ctx_.get(), digest.data(), &length) != 1 || length != digest.size())
            throw BenchFailure("SHA-256 final failed");
        return digest;
    }

private:
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    [[nodiscard]] int get() const { return fd_; }

private:
    int fd_;
};

inline void write_all(int fd, const char* data, std::size_t size, const std::filesystem::path& path) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw BenchFailure(errno_text("write", path));
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

// Flushes the whole file system that holds `path`, so that one run's write-back never lands in the next one.
inline void sync_fs_of(const std::filesystem::path& path) {
    const Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0 || ::syncfs(fd.get()) != 0) throw BenchFailure(errno_text("syncfs", path));
}

// A scratch buffer mapped and unmapped directly: the benchmark's own big buffers must neither stay resident
// nor raise malloc's mmap threshold, or every measured child forked later would start larger.
class ScratchBuffer {
public:
    explicit ScratchBuffer(std::size_t size) : size_(size) {
        void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw BenchFailure("mmap of a scratch buffer failed");
        data_ = static_cast<char*>(p);
    }
    ~ScratchBuffer() { ::munmap(data_, size_); }
    ScratchBuffer(const ScratchBuffer&) = delete;
    ScratchBuffer& operator=(const ScratchBuffer&) = delete;
    [[nodiscard]] char* data() const { return data_; }
    [[nodiscard]] std::size_t size() const { return size_; }

private:
    char* data_ = nullptr;
    std::size_t size_;
};

struct TreeFile {
    std::filesystem::path path;
    std::size_t size;
    Digest digest;
};

// Removes `root`, writes the tree afresh below it and syncs it; returns its files with their digests.
inline std::vector<TreeFile> make_tree(const TreeSpec& spec, const std::filesystem::path& root,
                                       std::uint64_t seed) {
    namespace fs = std::filesystem;
    fs::remove_all(root);
    fs::create_directories(root);
    constexpr std::size_t chunk = 1 << 20;
    const ScratchBuffer buffer(chunk);
    std::vector<TreeFile> files;
    files.reserve(spec.files);
    const std::size_t per_dir = (spec.files + spec.dirs - 1) / spec.dirs;
    for (std::size_t i = 0; i < spec.files; ++i) {
        char dir_name[32];
        char file_name[32];
        std::snprintf(dir_name, sizeof dir_name, "d%03zu", i / per_dir);
        std::snprintf(file_name, sizeof file_name, "f%05zu.bin", i);
        const fs::path dir = root / dir_name;
        if (i % per_dir == 0) fs::create_directory(dir);
        const fs::path path = dir / file_name;
        const Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
        if (fd.get() < 0) throw BenchFailure(errno_text("create", path));
        ContentStream stream(seed, i);
        Sha256 sha;
        for (std::size_t left = spec.file_size; left > 0;) {
            const std::size_t n = std::min(left, chunk);
            stream.fill(buffer.data(), n);
            sha.update(buffer.data(), n);
            write_all(fd.get(), buffer.data(), n, path);
            left -= n;
        }
        files.push_back({path, spec.file_size, sha.final()});
    }
    sync_fs_of(root);
    return files;
}

[[nodiscard]] inline Digest hash_file(const std::filesystem::path& path, const ScratchBuffer& buffer,
                                      std::size_t& size) {
    const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) throw BenchFailure(errno_text("open", path));
    Sha256 sha;
    size = 0;
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw BenchFailure(errno_text("read", path));
        }
        if (n == 0) break;
        sha.update(buffer.data(), static_cast<std::size_t>(n));
        size += static_cast<std::size_t>(n);
    }
    return sha.final();
}

// Every path under `root` must be one of the tree's files: a temporary left behind is a failed run.
inline void check_no_strays(const std::vector<TreeFile>& files, const std::filesystem::path& root,
                            const std::string& who) {
    namespace fs = std::filesystem;
    std::set<fs::path> expected;
    for (const auto& file : files) expected.insert(file.path);
    std::size_t found = 0;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_directory()) continue;
        if (!expected.contains(entry.path()))
            throw BenchFailure(who + " left a file that is not part of the tree: " + entry.path().string());
        ++found;
    }
    if (found != files.size())
        throw BenchFailure(who + ": " + std::to_string(found) + " files in the tree, expected " +
                           std::to_string(files.size()));
}

// After encryption every file must hold a token of its plaintext's length: "gA" is base64 of the version
// 0x80.
inline void check_encrypted(const std::vector<TreeFile>& files, const std::filesystem::path& root,
                            const std::string& who) {
    for (const auto& file : files) {
        struct stat st {};
        if (::stat(file.path.c_str(), &st) != 0)
            throw BenchFailure(who + ": " + errno_text("stat", file.path));
        if (static_cast<std::size_t>(st.st_size) != token_size(file.size))
            throw BenchFailure(who + " did not encrypt " + file.path.string() + ": size " +
                               std::to_string(st.st_size) + ", a token would be " +
                               std::to_string(token_size(file.size)));
        const Fd fd(::open(file.path.c_str(), O_RDONLY | O_CLOEXEC));
        char head[2] = {};
        if (fd.get() < 0 || ::read(fd.get(), head, 2) != 2 || head[0] != 'g' || head[1] != 'A')
            throw BenchFailure(who + " did not encrypt " + file.path.string() + ": no token version byte");
    }
    check_no_strays(files, root, who);
}

// The round trip: every file must hash as it did before encryption.
inline void check_restored(const std::vector<TreeFile>& files, const std::filesystem::path& root,
                           const std::string& who) {
    const ScratchBuffer buffer(1 << 20);
    for (const auto& file : files) {
        std::size_t size = 0;
        if (hash_file(file.path, buffer, size) != file.digest || size != file.size)
            throw BenchFailure("ROUND TRIP FAILED after " + who + ": " + file.path.string() +
                               " does not hold its original content");
    }
    check_no_strays(files, root, who);
}

}  // namespace vorelin::bench
