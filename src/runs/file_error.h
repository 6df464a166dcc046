// The failure of one file in a folder run: which file, and why, as a code the window words in its language.
#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

namespace vorelin {

// Why a run did not do a file, or passed it over: one of the program's own reasons, or the system's error
// number. The core gives no text for the user: the window says each code in its language, and asks the
// system for its own words, in that language where it has them, for a system error.
struct Reason {
    enum class Code : std::uint8_t {
        system,       // the system refused: `error` is its error number (errno; GetLastError() on Windows)
        changed,      // another program changed or replaced the file between its read and its rename
        not_regular,  // no longer a regular file when it was opened
        too_large,    // the new content is larger than the drive's file system holds in one file
        too_large_for_memory,  // too large to be held in memory
        no_private_room,       // no room outside the folder for a plaintext until its token is checked
        out_of_memory,         // no memory for the file's buffers
        not_a_token,           // decryption: plain content, left as it is
        already_encrypted,     // encryption: already a token under the run's key, left as it is
        bad_token,             // decryption: a token that cannot be decrypted with the run's key
        other_file_system,     // a folder on another file system (a mount point), not entered
        crypto_failure,        // the cipher library failed
        // The system refused (`error`) at one step of replacing the file:
        making_failed,     // making its new content
        writing_failed,    // writing its new content
        naming_failed,     // naming its new content beside it
        syncing_failed,    // making its new content durable
        moving_in_failed,  // moving its new content in
        // The rename over the file failed with `error` (a share that refuses to rename over a file in use and
        // may remove it): the file was gone, and its new content was put under its name.
        moved_in_after_failure,
        // The rename over the file failed with `error`, and the file may have lost its content with it: the
        // new content is kept in the temporary `detail`.
        kept_in_temporary,
        temporary_no_file,  // a leftover temporary whose file is not beside it
        // A replacement an earlier run left cut off (a crash, a power cut), settled by this run:
        rolled_back,         // its old content is back
        chain_finished,      // finished: the new content stays
        chain_new_in_place,  // its new content, complete, is put in place
        // What stays of such a replacement; `detail` is the file's name:
        old_not_put_back,    // the old content of `detail`, which could not be put back (`error`)
        second_name_kept,    // a second name of `detail`, which could not be removed (`error`)
        old_copy_kept,       // the old content of `detail`, which could not be removed (`error`)
        old_copy_unmatched,  // the old content of `detail`, whose name holds content not made from it
        // What a replacement of this run leaves when it is cut short; `detail` is the file's name:
        not_removed,                   // a temporary that could not be removed (`error`)
        old_for_next_run_to_put_back,  // the old content of `detail`, which the next run puts back
        old_for_next_run_to_remove,    // the old content of `detail`, which the next run removes
        new_content_of,                // the new content of `detail`
        chain_record,                  // the record of that replacement
        temporary_not_made,  // a leftover temporary that is not made from its file under the run's key
        // Another run took the folder over: this run's lock on it (a lease, on sshfs) was not renewed in
        // time.
        lock_taken_over,
        unexpected,  // a failure the program did not foresee
    };
    Code code = Code::system;
    int error = 0;            // Code::system, moved_in_after_failure, kept_in_temporary
    std::string detail = {};  // kept_in_temporary: the temporary's name

    friend bool operator==(const Reason&, const Reason&) = default;
};

// The reason in English, for tools and for what(); the window has its own texts for every code.
[[nodiscard]] inline std::string english(const Reason& reason) {
    switch (reason.code) {
        case Reason::Code::system:
            return std::system_category().message(reason.error);
        case Reason::Code::changed:
            return "changed by another program during the run";
        case Reason::Code::not_regular:
            return "not a regular file";
        case Reason::Code::too_large:
            return "too large for this drive: its file system holds no file this large (FAT32: up to 4 GiB)";
        case Reason::Code::too_large_for_memory:
            return "file too large for memory";
        case Reason::Code::no_private_room:
            return "no room for its plaintext outside the folder until its token is checked (the folder's "
                   "drive "
                   "has no unnamed temporary files)";
        case Reason::Code::out_of_memory:
            return "out of memory";
        case Reason::Code::not_a_token:
            return "not encrypted";
        case Reason::Code::already_encrypted:
            return "already encrypted with this key";
        case Reason::Code::bad_token:
            return "a token that cannot be decrypted with this key";
        case Reason::Code::other_file_system:
            return "another file system";
        case Reason::Code::crypto_failure:
            return "the cipher library failed";
        case Reason::Code::making_failed:
            return std::system_category().message(reason.error) + " (making its new content)";
        case Reason::Code::writing_failed:
            return std::system_category().message(reason.error) + " (writing its new content)";
        case Reason::Code::naming_failed:
            return std::system_category().message(reason.error) + " (naming its new content beside it)";
        case Reason::Code::syncing_failed:
            return std::system_category().message(reason.error) + " (making its new content durable)";
        case Reason::Code::moving_in_failed:
            return std::system_category().message(reason.error) + " (moving its new content in)";
        case Reason::Code::moved_in_after_failure:
            return std::system_category().message(reason.error) +
                   "; the file was gone after the failed replacement, and its new content was put in its "
                   "place";
        case Reason::Code::kept_in_temporary:
            return std::system_category().message(reason.error) +
                   "; the file may have lost its content with the failed replacement: its new content is "
                   "kept "
                   "in " +
                   reason.detail;
        case Reason::Code::temporary_no_file:
            return "a temporary whose file is not beside it";
        case Reason::Code::temporary_not_made:
            return "a temporary not made from its file under this key";
        case Reason::Code::rolled_back:
            return "a replacement cut off by a crash or a power cut: its old content is back";
        case Reason::Code::chain_finished:
            return "a replacement cut off by a crash or a power cut: finished";
        case Reason::Code::chain_new_in_place:
            return "a replacement cut off by a crash or a power cut: its new content is in place";
        case Reason::Code::old_not_put_back:
            return "holds the old content of " + reason.detail +
                   ", which could not be put back: " + std::system_category().message(reason.error);
        case Reason::Code::second_name_kept:
            return "a second name of " + reason.detail +
                   ", which could not be removed: " + std::system_category().message(reason.error);
        case Reason::Code::old_copy_kept:
            return "holds the old content of " + reason.detail +
                   ", and could not be removed: " + std::system_category().message(reason.error);
        case Reason::Code::not_removed:
            return "could not be removed: " + std::system_category().message(reason.error);
        case Reason::Code::old_for_next_run_to_put_back:
            return "holds the old content of " + reason.detail + ", for the next run to put back";
        case Reason::Code::old_for_next_run_to_remove:
            return "holds the old content of " + reason.detail + ", for the next run to remove";
        case Reason::Code::new_content_of:
            return "the new content of " + reason.detail;
        case Reason::Code::chain_record:
            return "the record of that replacement";
        case Reason::Code::old_copy_unmatched:
            return "holds the old content of " + reason.detail +
                   "; the file's name holds content not made from it under this key";
        case Reason::Code::lock_taken_over:
            return "another run took this folder over: this run's lock on it was not renewed in time";
        case Reason::Code::unexpected:
            return "unexpected failure";
    }
    return "unknown reason";
}

// One file (or folder) that a run did not do, or passed over on purpose. Its path is kept as text: a run
// may pass over every file of a tree 1,000 folders deep, and a std::filesystem::path keeps each of its
// components besides the text.
struct FileFailure {
    using Cause = Reason::Code;
    std::filesystem::path::string_type path;
    Reason reason;
};

class FileError : public std::runtime_error {
public:
    FileError(const std::filesystem::path& path, Reason reason)
        : std::runtime_error(message(path, reason)), failure_{path.native(), std::move(reason)} {}
    explicit FileError(const FileFailure& failure) : FileError(failure.path, failure.reason) {}

    [[nodiscard]] std::filesystem::path path() const { return failure_.path; }
    [[nodiscard]] const Reason& reason() const noexcept { return failure_.reason; }
    [[nodiscard]] const FileFailure& failure() const noexcept { return failure_; }

private:
    // UTF-8 on every platform, where path::string() could fail on Windows.
    static std::string message(const std::filesystem::path& path, const Reason& reason) {
        std::u8string text = path.u8string();
        return std::string(text.begin(), text.end()) + ": " + english(reason);
    }

    FileFailure failure_;
};

// The system's error number `error` (errno; GetLastError() on Windows) as a reason.
[[nodiscard]] inline Reason system_reason(int error) {
    return {Reason::Code::system, error, {}};
}

// The program's own reasons, by name.
inline const Reason changed_reason{Reason::Code::changed};
inline const Reason not_regular_reason{Reason::Code::not_regular};
inline const Reason too_large_reason{Reason::Code::too_large};
inline const Reason too_large_for_memory_reason{Reason::Code::too_large_for_memory};
inline const Reason no_private_room_reason{Reason::Code::no_private_room};
inline const Reason out_of_memory_reason{Reason::Code::out_of_memory};
inline const Reason not_a_token_reason{Reason::Code::not_a_token};
inline const Reason already_encrypted_reason{Reason::Code::already_encrypted};
inline const Reason bad_token_reason{Reason::Code::bad_token};
inline const Reason other_file_system_reason{Reason::Code::other_file_system};
inline const Reason temporary_no_file_reason{Reason::Code::temporary_no_file};
inline const Reason temporary_not_made_reason{Reason::Code::temporary_not_made};
inline const Reason crypto_failure_reason{Reason::Code::crypto_failure};
inline const Reason unexpected_reason{Reason::Code::unexpected};
inline const Reason lock_taken_over_reason{Reason::Code::lock_taken_over};

}  // namespace vorelin
