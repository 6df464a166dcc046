// Reading and whole-file replacement on Windows: a named temporary beside the file, flushed, then moved over
// it.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <system_error>
#include <utility>

#include "runs/file_read.h"
#include "runs/file_replace.h"

namespace vorelin {
namespace {

constexpr std::size_t chunk = std::size_t{8} << 20;  // one ReadFile/WriteFile, and one look at the stop flag

std::string reason(DWORD error) {
    return std::system_category().message(static_cast<int>(error));
}

HANDLE as_handle(std::intptr_t handle) {
    return reinterpret_cast<HANDLE>(handle);
}

}  // namespace

ByteBuffer::~ByteBuffer() {
    std::free(data_);
}

void ByteBuffer::reserve(std::size_t n) {
    if (n <= capacity_) return;
    void* memory = std::realloc(data_, n);
    if (memory == nullptr) throw std::bad_alloc();
    data_ = static_cast<char*>(memory);
    capacity_ = n;
}

RegularFile::RegularFile(const std::filesystem::path& path) : path_(path) {
    HANDLE file =
        CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) throw FileError(path, reason(GetLastError()));
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileType(file) != FILE_TYPE_DISK || !GetFileInformationByHandle(file, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        CloseHandle(file);
        throw FileError(path, "not a regular file");
    }
    handle_ = reinterpret_cast<std::intptr_t>(file);
    state_.identity = {info.dwVolumeSerialNumber,
                       (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
    state_.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
}

RegularFile::RegularFile(RegularFile&& other) noexcept
    : path_(std::move(other.path_)), handle_(other.handle_), state_(other.state_) {
    other.handle_ = -1;
}

RegularFile::~RegularFile() {
    close();
}

void RegularFile::close() noexcept {
    if (handle_ != -1) CloseHandle(as_handle(handle_));
    handle_ = -1;
}

std::size_t RegularFile::read_some(char* data, std::size_t n) {
    DWORD got = 0;
    if (!ReadFile(as_handle(handle_), data, static_cast<DWORD>(n < chunk ? n : chunk), &got, nullptr))
        throw FileError(path_, reason(GetLastError()));
    return got;
}

void RegularFile::rewind() {
    LARGE_INTEGER start{};
    if (!SetFilePointerEx(as_handle(handle_), start, nullptr, FILE_BEGIN))
        throw FileError(path_, reason(GetLastError()));
}

bool RegularFile::read_all(ByteBuffer& buffer, const std::atomic<bool>* stop) {
    std::size_t have = 0;
    try {
        buffer.resize(static_cast<std::size_t>(state_.size) + 1);
        for (;;) {
            if (have == buffer.size()) buffer.resize(buffer.size() * 2);
            std::size_t want = buffer.size() - have;
            if (want > chunk) want = chunk;
            DWORD got = 0;
            if (!ReadFile(as_handle(handle_), buffer.data() + have, static_cast<DWORD>(want), &got, nullptr))
                throw FileError(path_, reason(GetLastError()));
            if (got == 0) break;
            have += got;
            if (stop != nullptr && have >= chunk && stop->load(std::memory_order_relaxed)) return false;
        }
    } catch (const std::bad_alloc&) {
        throw FileError(path_, "file too large for memory");
    }
    buffer.resize(have);
    return true;
}

struct NewContent::Impl {
    std::filesystem::path path;    // as the caller named it, for errors
    std::filesystem::path target;  // the file whose content is replaced
    std::filesystem::path temp;
    HANDLE file = INVALID_HANDLE_VALUE;
    FileIdentity identity;
    std::uint64_t size = 0;

    ~Impl() {
        if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
        if (!temp.empty()) DeleteFileW(temp.c_str());
    }
};

NewContent::NewContent() noexcept = default;
NewContent::~NewContent() = default;
NewContent::NewContent(NewContent&&) noexcept = default;
NewContent& NewContent::operator=(NewContent&&) noexcept = default;

void NewContent::write(std::string_view bytes) {
    Impl& c = *impl_;
    while (!bytes.empty()) {
        DWORD put = 0;
        const std::size_t want = bytes.size() < chunk ? bytes.size() : chunk;
        if (!WriteFile(c.file, bytes.data(), static_cast<DWORD>(want), &put, nullptr))
            throw FileError(c.path, reason(GetLastError()));
        if (put == 0) throw FileError(c.path, reason(ERROR_DISK_FULL));
        bytes.remove_prefix(put);
        c.size += put;
    }
}

std::uint64_t NewContent::size() const noexcept {
    return impl_ ? impl_->size : 0;
}

bool NewContent::named() const noexcept {
    return impl_ != nullptr;
}

// One file at a time: a named temporary is visible until it is moved, and there should never be more than
// one.
struct FileReplacer::Impl {
    std::filesystem::path path;    // as the caller named it, for errors
    std::filesystem::path target;  // the file whose content is replaced
    std::filesystem::path temp;    // empty when nothing is staged
    std::size_t position = 0;      // the caller's number for the staged file
    FileIdentity identity;
    std::mt19937_64 names{std::random_device{}()};

    void drop() noexcept {
        if (!temp.empty()) DeleteFileW(temp.c_str());
        temp.clear();
    }

    NewContent open(const RegularFile& read) {
        drop();
        const std::filesystem::path& file_path = read.path();
        NewContent content;
        content.impl_ = std::make_unique<NewContent::Impl>();
        NewContent::Impl& c = *content.impl_;
        c.path = file_path;
        c.identity = read.identity();
        std::error_code error;
        c.target = std::filesystem::is_symlink(file_path, error)
                       ? std::filesystem::canonical(file_path, error)
                       : file_path;
        if (error) throw FileError(file_path, error.message());
        DWORD attributes = GetFileAttributesW(c.target.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES) throw FileError(file_path, reason(GetLastError()));
        if ((attributes & FILE_ATTRIBUTE_READONLY) != 0)
            throw FileError(file_path, reason(ERROR_ACCESS_DENIED));

        while (c.file == INVALID_HANDLE_VALUE) {
            c.temp = c.target.parent_path() / (L".vorelin-" + std::to_wstring(names()) + L".tmp");
            c.file = CreateFileW(c.temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                                 nullptr);
            if (c.file == INVALID_HANDLE_VALUE) {
                DWORD last = GetLastError();
                c.temp.clear();
                if (last != ERROR_FILE_EXISTS) throw FileError(file_path, reason(last));
            }
        }
        return content;
    }

    void stage(NewContent content, std::size_t file_position) {
        NewContent::Impl& c = *content.impl_;
        if (!FlushFileBuffers(c.file)) throw FileError(c.path, reason(GetLastError()));
        CloseHandle(c.file);
        c.file = INVALID_HANDLE_VALUE;
        path = c.path;
        target = c.target;
        temp = std::exchange(c.temp, {});
        identity = c.identity;
        position = file_position;
    }

    bool stage(const RegularFile& read, std::string_view content, std::size_t file_position,
               const std::atomic<bool>* stop) {
        NewContent next = open(read);
        std::size_t done = 0;
        while (done < content.size()) {
            std::size_t want = content.size() - done;
            if (want > chunk) want = chunk;
            next.write(content.substr(done, want));
            done += want;
            if (stop != nullptr && done < content.size() && stop->load(std::memory_order_relaxed))
                return false;
        }
        stage(std::move(next), file_position);
        return true;
    }

    std::vector<Outcome> commit() {
        std::vector<Outcome> outcomes;
        if (temp.empty()) return outcomes;
        if (MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            temp.clear();
            outcomes.push_back({position, std::nullopt});
        } else {
            DWORD error = GetLastError();
            drop();
            outcomes.push_back({position, FileFailure{path, reason(error)}});
        }
        return outcomes;
    }
};

FileReplacer::FileReplacer(BatchLimits, bool) : impl_(std::make_unique<Impl>()) {}
FileReplacer::~FileReplacer() {
    impl_->drop();
}

// No unnamed temporaries here: every file goes through open().
NewContent FileReplacer::open_unnamed(const RegularFile&) {
    return {};
}

NewContent FileReplacer::open(const RegularFile& file) {
    return impl_->open(file);
}

void FileReplacer::stage(NewContent content, std::size_t position) {
    impl_->stage(std::move(content), position);
}

bool FileReplacer::stage(const RegularFile& file, std::string_view content, std::size_t position,
                         const std::atomic<bool>* stop) {
    return impl_->stage(file, content, position, stop);
}

std::optional<std::size_t> FileReplacer::oldest_staged() const noexcept {
    if (impl_->temp.empty()) return std::nullopt;
    return impl_->position;
}

bool FileReplacer::holds(const FileIdentity& identity) const noexcept {
    return !impl_->temp.empty() && impl_->identity == identity;
}

bool FileReplacer::full() const noexcept {
    return !impl_->temp.empty();
}
// Nothing waits beside its file here: every batch is one file, moved in at once.
std::vector<FileReplacer::Outcome> FileReplacer::rotate() {
    return impl_->commit();
}
std::vector<FileReplacer::Outcome> FileReplacer::commit() {
    return impl_->commit();
}
void FileReplacer::discard() noexcept {
    impl_->drop();
}

}  // namespace vorelin
