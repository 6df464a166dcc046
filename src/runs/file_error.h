// The failure of one file in a folder run: which file, why, and the system's reason.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

namespace vorelin {

// One file (or folder) that a run did not do, or passed over on purpose.
struct FileFailure {
    enum class Cause {
        system,              // the system refused: `reason` is its text
        changed,             // another program changed or replaced the file between its read and its rename
        not_a_token,         // decryption: plain content, left as it is
        already_encrypted,   // encryption: already a token under the run's key, left as it is
        other_file_system,   // a folder on another file system (a mount point), not entered
        temporary_no_file,   // a leftover temporary whose file is not beside it
        temporary_not_made,  // a leftover temporary that is not made from its file under the run's key
        too_large,           // the new content is larger than the drive's file system holds in one file
    };
    std::filesystem::path path;
    std::string reason;  // English
    Cause cause = Cause::system;
};

class FileError : public std::runtime_error {
public:
    FileError(std::filesystem::path path, std::string reason,
              FileFailure::Cause cause = FileFailure::Cause::system)
        : std::runtime_error(message(path, reason)), failure_{std::move(path), std::move(reason), cause} {}

    [[nodiscard]] const std::filesystem::path& path() const noexcept { return failure_.path; }
    [[nodiscard]] const std::string& reason() const noexcept { return failure_.reason; }
    [[nodiscard]] const FileFailure& failure() const noexcept { return failure_; }

private:
    // UTF-8 on every platform, where path::string() could fail on Windows.
    static std::string message(const std::filesystem::path& path, const std::string& reason) {
        std::u8string text = path.u8string();
        return std::string(text.begin(), text.end()) + ": " + reason;
    }

    FileFailure failure_;
};

// The system's own words for the error number `error` (errno; GetLastError() on Windows).
[[nodiscard]] inline std::string system_reason(int error) {
    return std::system_category().message(error);
}

// The reasons the core gives in its own words.
inline constexpr const char* changed_reason = "changed by another program during the run";
inline constexpr const char* not_regular_reason = "not a regular file";
inline constexpr const char* too_large_reason =
    "too large for this drive: its file system holds no file this large (FAT32: up to 4 GiB)";
inline constexpr const char* no_private_room_reason =
    "no room for its plaintext outside the folder until its token is checked (the folder's drive has no "
    "unnamed temporary files)";

}  // namespace vorelin
