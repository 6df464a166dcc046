// Whole-file replacement on Windows: the new content goes to a temporary beside the file, takes on the file's
// attributes, creation time and access rights (file_rights_windows.h), is flushed, and replaces the file with
// ReplaceFileW.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <aclapi.h>
#include <windows.h>

#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <system_error>
#include <utility>

#include "runs/file_read.h"
#include "runs/file_replace.h"
#include "runs/file_rights_windows.h"
#include "runs/file_state_windows.h"
#include "runs/leftovers.h"
#include "runs/long_path_windows.h"

namespace vorelin {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t write_chunk_bytes = std::size_t{8}
                                          << 20;  // one WriteFile, and one look at the stop flag

std::string utf8(const std::wstring& text) {
    std::u8string bytes = fs::path(text).u8string();
    return std::string(bytes.begin(), bytes.end());
}

std::wstring wide(const std::string& text) {
    return fs::path(std::u8string(text.begin(), text.end())).wstring();
}

class Handle {
public:
    explicit Handle(HANDLE handle = INVALID_HANDLE_VALUE) noexcept : handle_(handle) {}
    ~Handle() { close(); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    void reset(HANDLE handle) noexcept {
        close();
        handle_ = handle;
    }
    [[nodiscard]] bool valid() const noexcept { return handle_ != INVALID_HANDLE_VALUE; }
    [[nodiscard]] HANDLE get() const noexcept { return handle_; }
    void close() noexcept {
        if (valid()) CloseHandle(handle_);
        handle_ = INVALID_HANDLE_VALUE;
    }

private:
    HANDLE handle_;
};

// What a file keeps across the replacement of its content. ReplaceFileW carries these over on NTFS; setting
// them on the temporary beforehand gives the same file where it does not (FAT, some network file systems,
// Wine) and where the MoveFileExW fallback is taken.
struct FileTraits {
    DWORD attributes = 0;
    FILETIME created{};
    PSECURITY_DESCRIPTOR security = nullptr;  // with its DACL; LocalAlloc'd by GetSecurityInfo

    FileTraits() = default;
    FileTraits(const FileTraits&) = delete;
    FileTraits& operator=(const FileTraits&) = delete;
    ~FileTraits() { LocalFree(security); }
};

// Attributes that describe the file rather than its content or its storage.
constexpr DWORD kept_attributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                                  FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

}  // namespace

struct NewContent::Impl {
    fs::path path;        // as the caller named it, for errors
    std::wstring target;  // extended-length path of the file whose content is replaced
    std::wstring temp;
    Handle file;
    FileState state;    // the file as it was read
    FileTraits traits;  // what it has besides its content
    std::uint64_t size = 0;

    ~Impl() {
        file.close();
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
        const std::size_t want = bytes.size() < write_chunk_bytes ? bytes.size() : write_chunk_bytes;
        if (!WriteFile(c.file.get(), bytes.data(), static_cast<DWORD>(want), &put, nullptr))
            throw FileError(c.path, system_reason(GetLastError()));
        if (put == 0) throw FileError(c.path, system_reason(ERROR_DISK_FULL));
        bytes.remove_prefix(put);
        c.size += put;
    }
}

// The attributes and the security descriptor come with ReplaceFileW.
void NewContent::complete() {}

std::uint64_t NewContent::size() const noexcept {
    return impl_ ? impl_->size : 0;
}

bool NewContent::named() const noexcept {
    return impl_ != nullptr;
}

namespace {

// Opens the file behind `c.path` (through a link, its final target), checks that it is the file that was
// read and that it may be replaced now, and learns what it must keep.
void inspect(NewContent::Impl& c) {
    std::wstring named = long_path(c.path);
    // DELETE as the replacement needs it: a file that another program holds open without FILE_SHARE_DELETE
    // fails here with the system's reason, before anything is written.
    Handle file(CreateFileW(named.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES | DELETE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0,
                            nullptr));
    if (!file.valid()) throw FileError(c.path, system_reason(GetLastError()));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(file.get(), &info))
        throw FileError(c.path, system_reason(GetLastError()));
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) throw FileError(c.path, not_regular_reason);
    if (state_of(info) != c.state) throw FileError(c.path, changed_reason);
    // Replacing would succeed on a read-only file; the attribute says the user does not want it changed.
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0)
        throw FileError(c.path, system_reason(ERROR_ACCESS_DENIED));
    c.traits.attributes = info.dwFileAttributes;
    c.traits.created = info.ftCreationTime;

    DWORD error = GetSecurityInfo(file.get(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                  nullptr, nullptr, &c.traits.security);
    if (error != ERROR_SUCCESS) throw FileError(c.path, system_reason(error));

    c.target = named;
    DWORD link = GetFileAttributesW(named.c_str());
    if (link != INVALID_FILE_ATTRIBUTES && (link & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        // The content is replaced beside the link's final target; the link itself stays a link.
        std::wstring final_path(named.size() + MAX_PATH, L'\0');
        DWORD length = GetFinalPathNameByHandleW(file.get(), final_path.data(),
                                                 static_cast<DWORD>(final_path.size()), VOLUME_NAME_DOS);
        if (length >= final_path.size()) {
            final_path.resize(length);
            length = GetFinalPathNameByHandleW(file.get(), final_path.data(),
                                               static_cast<DWORD>(final_path.size()), VOLUME_NAME_DOS);
        }
        if (length == 0 || length >= final_path.size())
            throw FileError(c.path, system_reason(GetLastError()));
        final_path.resize(length);
        c.target = final_path;
    }
}

// Gives the temporary what the file had, before it replaces it.
void take_on(NewContent::Impl& c) {
    FILE_BASIC_INFO basic{};
    basic.CreationTime.LowPart = c.traits.created.dwLowDateTime;
    basic.CreationTime.HighPart = static_cast<LONG>(c.traits.created.dwHighDateTime);
    DWORD attributes = c.traits.attributes & kept_attributes;
    basic.FileAttributes = attributes != 0 ? attributes : FILE_ATTRIBUTE_NORMAL;
    if (!SetFileInformationByHandle(c.file.get(), FileBasicInfo, &basic, sizeof basic))
        throw FileError(c.path, system_reason(GetLastError()));
    PSECURITY_DESCRIPTOR created = nullptr;
    DWORD error = GetSecurityInfo(c.file.get(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                  nullptr, nullptr, &created);
    if (error != ERROR_SUCCESS) throw FileError(c.path, system_reason(error));
    CarriedRights rights;
    try {
        rights = carried_rights(c.traits.security, created);
    } catch (const std::system_error& e) {
        LocalFree(created);
        throw FileError(c.path, system_reason(e.code().value()));
    }
    LocalFree(created);
    if (!rights.set) return;
    SECURITY_INFORMATION which =
        DACL_SECURITY_INFORMATION |
        (rights.dacl_protected ? PROTECTED_DACL_SECURITY_INFORMATION : UNPROTECTED_DACL_SECURITY_INFORMATION);
    error = SetSecurityInfo(c.file.get(), SE_FILE_OBJECT, which, nullptr, nullptr, rights.acl(), nullptr);
    if (error != ERROR_SUCCESS) throw FileError(c.path, system_reason(error));
}

}  // namespace

// One file at a time: a named temporary is visible until it is moved, and there should never be more than
// one.
struct FileReplacer::Impl {
    fs::path path;             // as the caller named it, for errors
    std::wstring target;       // extended-length path of the file whose content is replaced
    std::wstring temp;         // empty when nothing is staged
    std::size_t position = 0;  // the caller's number for the staged file
    FileState state;           // the file as it was read
    std::mt19937_64 names{std::random_device{}()};

    void drop() noexcept {
        if (!temp.empty()) DeleteFileW(temp.c_str());
        temp.clear();
    }

    NewContent open(const RegularFile& read) {
        drop();
        NewContent content;
        content.impl_ = std::make_unique<NewContent::Impl>();
        NewContent::Impl& c = *content.impl_;
        c.path = read.path();
        c.state = read.state();
        inspect(c);
        const std::size_t cut = c.target.find_last_of(L'\\') + 1;
        const std::string name = utf8(c.target.substr(cut));
        while (!c.file.valid()) {
            // Named so that the walk never lists it and the next run can clear it after a crash.
            c.temp =
                c.target.substr(0, cut) + wide(temporary_name(name, static_cast<std::uint32_t>(names())));
            // No sharing: nothing else reads or changes the new content before it is moved in.
            c.file.reset(CreateFileW(c.temp.c_str(), GENERIC_WRITE | READ_CONTROL | WRITE_DAC | DELETE, 0,
                                     nullptr, CREATE_NEW, FILE_ATTRIBUTE_HIDDEN, nullptr));
            if (!c.file.valid()) {
                DWORD last = GetLastError();
                c.temp.clear();
                if (last != ERROR_FILE_EXISTS) throw FileError(c.path, system_reason(last));
            }
        }
        return content;
    }

    void stage(NewContent content, std::size_t file_position) {
        NewContent::Impl& c = *content.impl_;
        take_on(c);
        if (!FlushFileBuffers(c.file.get())) throw FileError(c.path, system_reason(GetLastError()));
        c.file.close();
        path = c.path;
        target = c.target;
        temp = std::exchange(c.temp, {});
        state = c.state;
        position = file_position;
    }

    // Whether the file's name still holds the file that was read, unchanged.
    bool unchanged() const {
        Handle file(CreateFileW(target.c_str(), FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, 0, nullptr));
        BY_HANDLE_FILE_INFORMATION info{};
        return file.valid() && GetFileInformationByHandle(file.get(), &info) && state_of(info) == state;
    }

    std::vector<Outcome> commit() {
        std::vector<Outcome> outcomes;
        if (temp.empty()) return outcomes;
        std::optional<FileFailure> failure;
        if (!unchanged()) {
            failure = FileFailure{path, changed_reason};
        } else if (!ReplaceFileW(target.c_str(), temp.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS,
                                 nullptr, nullptr)) {
            DWORD last = GetLastError();
            switch (last) {
                case ERROR_UNABLE_TO_MOVE_REPLACEMENT:
                    // The old file is gone and the new content is whole under the temporary's name: it must
                    // reach the file's name, and if it cannot, it stays where it is rather than be deleted.
                    if (!MoveFileExW(temp.c_str(), target.c_str(),
                                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
                        outcomes.push_back({position, FileFailure{path, system_reason(GetLastError())}});
                        temp.clear();
                        return outcomes;
                    }
                    break;
                case ERROR_INVALID_FUNCTION:
                case ERROR_NOT_SUPPORTED:
                case ERROR_CALL_NOT_IMPLEMENTED:
                    // A file system without ReplaceFileW: the temporary already carries what the file had.
                    if (!MoveFileExW(temp.c_str(), target.c_str(),
                                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
                        failure = FileFailure{path, system_reason(GetLastError())};
                    break;
                default:
                    // Both files are as they were.
                    failure = FileFailure{path, system_reason(last)};
                    break;
            }
        }
        if (failure) {
            drop();
        } else {
            temp.clear();
        }
        outcomes.push_back({position, std::move(failure)});
        return outcomes;
    }
};

FileReplacer::FileReplacer(BatchLimits, bool, bool) : impl_(std::make_unique<Impl>()) {}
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

NewContent FileReplacer::open_beside(const RegularFile&) const {
    return {};
}

void FileReplacer::stage(NewContent content, std::size_t position) {
    impl_->stage(std::move(content), position);
}

std::optional<std::size_t> FileReplacer::oldest_staged() const noexcept {
    if (impl_->temp.empty()) return std::nullopt;
    return impl_->position;
}

std::vector<FileFailure> FileReplacer::take_left() {
    return {};  // not collected on Windows yet: a temporary that could not be removed goes unnamed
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
