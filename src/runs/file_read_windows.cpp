// Reading files on Windows, through extended-length paths.
#include <cstdint>
#include <utility>

#include "runs/file_error.h"
#include "runs/file_read.h"
#include "runs/file_state_windows.h"
#include "runs/long_path_windows.h"

namespace vorelin {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t read_chunk_bytes = std::size_t{8} << 20;  // one ReadFile, and one look at the stop flag

HANDLE as_handle(std::intptr_t handle) {
    return reinterpret_cast<HANDLE>(handle);
}

}  // namespace

RegularFile::RegularFile(const fs::path& path) : path_(path.native()) {
    // Sharing read, write and delete lets other programs keep writing, renaming or deleting the
    // file while it is open here. Without FILE_FLAG_OPEN_REPARSE_POINT a symbolic link is followed
    // to its target.
    HANDLE file = CreateFileW(long_path(path).c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (file == INVALID_HANDLE_VALUE) throw FileError(path, system_reason(GetLastError()));
    BY_HANDLE_FILE_INFORMATION info{};
    // A pipe or console fails the first test; a failed information query is also reported as not
    // regular.
    if (GetFileType(file) != FILE_TYPE_DISK || !GetFileInformationByHandle(file, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        // A constructor that throws runs no destructor, so the handle is closed here.
        CloseHandle(file);
        throw FileError(path, not_regular_reason);
    }
    handle_ = reinterpret_cast<std::intptr_t>(file);
    state_ = state_of(info);
}

RegularFile::RegularFile(RegularFile&& other) noexcept
    : path_(std::move(other.path_)), handle_(other.handle_), state_(other.state_) {
    // Otherwise both destructors would close the same handle.
    other.handle_ = -1;
}

RegularFile::~RegularFile() {
    close();
}

void RegularFile::close() noexcept {
    if (handle_ != -1) CloseHandle(as_handle(handle_));
    // Makes a second call harmless, such as the destructor's after an explicit close.
    handle_ = -1;
}

std::size_t RegularFile::read_some(char* data, std::size_t n) {
    DWORD got = 0;
    // Clamped before the cast: 4 GiB would become 0 as a DWORD, and read_all would take the empty
    // read for the end.
    if (!ReadFile(as_handle(handle_), data, static_cast<DWORD>(n < read_chunk_bytes ? n : read_chunk_bytes),
                  &got, nullptr))
        throw FileError(path_, system_reason(GetLastError()));
    return got;
}

void RegularFile::rewind() {
    LARGE_INTEGER start{};
    if (!SetFilePointerEx(as_handle(handle_), start, nullptr, FILE_BEGIN))
        throw FileError(path_, system_reason(GetLastError()));
}

}  // namespace vorelin
