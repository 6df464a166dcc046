// One run per folder on Windows: a lock file in the chosen folder with a byte-range lock (LockFileEx), which
// SMB takes to its server, opened delete-on-close, so that the system removes it when the run ends, however
// it ends. A run first takes its own lock file, then looks at those of the folders above it (by the folder's
// final path, through links and junctions), then, as it walks, at those of the folders below it: of two runs
// nested in each other, the later one to take its own lock file always finds the other's.
#include <optional>
#include <string>
#include <vector>

#include "runs/file_error.h"
#include "runs/folder_lock.h"
#include "runs/folder_lock_patience.h"
#include "runs/long_path_windows.h"

namespace vorelin {

namespace fs = std::filesystem;

namespace {

class Handle {
public:
    explicit Handle(HANDLE handle = INVALID_HANDLE_VALUE) noexcept : handle_(handle) {}
    ~Handle() { reset(); }
    Handle(Handle&& other) noexcept : handle_(other.handle_) { other.handle_ = INVALID_HANDLE_VALUE; }
    Handle& operator=(Handle&& other) noexcept {
        if (this != &other) {
            reset();
            handle_ = other.handle_;
            other.handle_ = INVALID_HANDLE_VALUE;
        }
        return *this;
    }
    [[nodiscard]] HANDLE get() const noexcept { return handle_; }
    [[nodiscard]] explicit operator bool() const noexcept { return handle_ != INVALID_HANDLE_VALUE; }
    void reset() noexcept {
        if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
        handle_ = INVALID_HANDLE_VALUE;
    }

private:
    HANDLE handle_;
};

std::wstring lock_file_in(const std::wstring& folder) {
    std::wstring path = folder;
    if (!path.empty() && path.back() != L'\\') path += L'\\';
    return path + fs::path(std::string(folder_lock_name)).wstring();
}

// The path as the user writes it: without the extended-length prefix.
fs::path shown_path(const std::wstring& path) {
    if (path.starts_with(LR"(\\?\UNC\)")) return fs::path(L"\\\\" + path.substr(8));
    if (path.starts_with(LR"(\\?\)")) return fs::path(path.substr(4));
    return fs::path(path);
}

// Takes the lock on the lock file's first byte, shared or exclusive. False when another holds it.
bool lock_byte(HANDLE file, bool exclusive, const fs::path& shown) {
    OVERLAPPED at{};
    DWORD flags = LOCKFILE_FAIL_IMMEDIATELY | (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0);
    if (LockFileEx(file, flags, 0, 1, 0, &at)) return true;
    const DWORD error = GetLastError();
    if (error == ERROR_LOCK_VIOLATION || error == ERROR_SHARING_VIOLATION) return false;
    throw FileError(shown, system_reason(static_cast<int>(error)));
}

// The folder's final path, through every link and junction; empty when it cannot be had.
std::wstring final_folder_path(const std::wstring& folder) {
    Handle dir(CreateFileW(folder.c_str(), FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!dir) return {};
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        DWORD length = GetFinalPathNameByHandleW(dir.get(), path.data(), static_cast<DWORD>(path.size()), 0);
        if (length == 0) return {};
        const bool fits = length < path.size();
        path.resize(length);
        if (fits) return path;
    }
}

// The folders above an extended-length path, nearest first, down to its drive or share.
std::vector<std::wstring> folders_above(std::wstring path) {
    std::size_t root = 0;  // the length of the drive's or the share's own part, with its last backslash
    if (path.starts_with(LR"(\\?\UNC\)")) {
        std::size_t server = path.find(L'\\', 8);
        std::size_t share = server == std::wstring::npos ? server : path.find(L'\\', server + 1);
        root = share == std::wstring::npos ? path.size() : share + 1;
    } else {
        root = path.size() < 7 ? path.size() : 7;
    }
    while (path.size() > root && path.back() == L'\\') path.pop_back();
    std::vector<std::wstring> above;
    for (;;) {
        std::size_t slash = path.rfind(L'\\');
        if (slash == std::wstring::npos || slash + 1 < root || path.size() <= root) break;
        path.resize(slash + 1 > root ? slash : root);
        above.push_back(path);
        if (path.size() <= root) break;
    }
    return above;
}

// Whether a run holds the folder above (never changed: opened for reading only).
bool run_holds(const std::wstring& folder) {
    const std::wstring path = lock_file_in(folder);
    Handle file(CreateFileW(path.c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return false;  // none, one we may not read, or one a run is letting go of
    const bool free = lock_byte(file.get(), false, shown_path(path));
    return !free;  // the lock goes with the handle
}

// A run's lock files are always empty: a file of that name with content is someone's own, never removed.
bool is_empty(HANDLE file) {
    LARGE_INTEGER size{};
    return GetFileSizeEx(file, &size) && size.QuadPart == 0;
}

void remove_on_close(HANDLE file) noexcept {
    FILE_DISPOSITION_INFO remove{};
    remove.DeleteFile = TRUE;
    (void)SetFileInformationByHandle(file, FileDispositionInfo, &remove, sizeof remove);
}

}  // namespace

struct FolderLock::Impl {
    fs::path shown;
    std::chrono::milliseconds patience{};
    std::wstring folder;        // extended-length
    Handle lock_file;           // locked; one the run made goes when the last handle to it closes
    bool remove_found = false;  // one found (a power cut left it) goes when the run lets go of it

    Impl() = default;
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
    ~Impl() { let_go_of_lock_file(); }

    void let_go_of_lock_file() noexcept {
        if (lock_file && remove_found) remove_on_close(lock_file.get());
        lock_file.reset();
        remove_found = false;
    }

    std::optional<FolderInUse> take() {
        const std::wstring path = lock_file_in(folder);
        constexpr DWORD access = GENERIC_READ | GENERIC_WRITE | DELETE;
        constexpr DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
        // Made delete-on-close, so that the system removes it however the run ends.
        Handle file(CreateFileW(path.c_str(), access, share, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
        bool found = false;
        if (!file && GetLastError() == ERROR_FILE_EXISTS) {
            found = true;
            file = Handle(CreateFileW(path.c_str(), access, share, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
            if (!file && GetLastError() == ERROR_FILE_NOT_FOUND) return FolderInUse(shown);  // gone meanwhile
        }
        if (!file) {
            const DWORD error = GetLastError();
            if (error == ERROR_ACCESS_DENIED || error == ERROR_WRITE_PROTECT) {
                const DWORD attributes = GetFileAttributesW(path.c_str());
                // A folder this user cannot add a file to: nothing in it can be written by this user either.
                if (attributes == INVALID_FILE_ATTRIBUTES && GetLastError() == ERROR_FILE_NOT_FOUND)
                    return std::nullopt;
                // The lock file of a run that is ending, or of one this user may not open.
                return FolderInUse(shown);
            }
            throw FileError(shown_path(path), system_reason(static_cast<int>(error)));
        }
        if (!lock_byte(file.get(), true, shown_path(path))) return FolderInUse(shown);
        lock_file = std::move(file);
        remove_found = found && is_empty(lock_file.get());
        const std::wstring real = final_folder_path(folder);
        for (const std::wstring& above : folders_above(real.empty() ? folder : real)) {
            if (run_holds(above)) {
                let_go_of_lock_file();
                return FolderInUse(shown_path(above));
            }
        }
        return std::nullopt;
    }

    static std::optional<FolderInUse> check(const fs::path& dir) {
        const std::wstring path = lock_file_in(long_path(dir));
        Handle file(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!file) {
            const DWORD error = GetLastError();
            if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return std::nullopt;
            // The lock file of a run that is ending, or one this user may not open: look again.
            if (error == ERROR_ACCESS_DENIED) return FolderInUse(dir);
            throw FileError(shown_path(path), system_reason(static_cast<int>(error)));
        }
        if (!lock_byte(file.get(), true, shown_path(path))) return FolderInUse(dir);
        // Left by a run the system could not finish (a power cut): it goes.
        if (is_empty(file.get())) remove_on_close(file.get());
        return std::nullopt;
    }
};

FolderLock::FolderLock(const fs::path& folder, std::chrono::milliseconds patience)
    : impl_(std::make_unique<Impl>()) {
    Impl& impl = *impl_;
    impl.shown = folder;
    impl.patience = patience;
    impl.folder = long_path(folder);
    with_patience(patience, static_cast<unsigned long>(GetCurrentProcessId()),
                  [&impl] { return impl.take(); });
}

void FolderLock::hold(const fs::path& dir) {
    with_patience(impl_->patience, static_cast<unsigned long>(GetCurrentProcessId()),
                  [&dir] { return Impl::check(dir); });
}

bool FolderLock::lost() const {
    return false;
}

fs::path FolderLock::lock_path() const {
    return {};
}

FolderLock::~FolderLock() = default;
FolderLock::FolderLock(FolderLock&&) noexcept = default;
FolderLock& FolderLock::operator=(FolderLock&&) noexcept = default;

}  // namespace vorelin
