// The replacement chain's names (replace_chain.h), and the next run's side of it: finding the file each
// record names and putting it back whole. POSIX only: Windows replaces files by its own means.
#include "runs/replace_chain.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <random>

#include "keys/fernet.h"
#include "keys/token_stream.h"
#include "runs/temporary_names.h"
#include "runs/unique_fd.h"

namespace vorelin {
namespace {

constexpr std::string_view temporary_suffix = ".tmp";

std::string with_suffix(std::string_view temporary, std::string_view suffix) {
    std::string name(temporary.substr(0, temporary.size() - temporary_suffix.size()));
    return name.append(suffix);
}

bool ends_with(std::string_view text, std::string_view end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

}  // namespace

std::string aside_name(std::string_view temporary) {
    return with_suffix(temporary, ".old");
}
std::string record_name(std::string_view temporary) {
    return with_suffix(temporary, ".nam");
}

namespace {

constexpr std::size_t piece_bytes = std::size_t{1} << 20;

// Whether the file `plain_fd` is, byte for byte, the plaintext of the token in `token_fd` under `key`; read
// in pieces, in fixed memory.
bool plaintext_of(int token_fd, int plain_fd, const Fernet& key) {
    if (lseek(token_fd, 0, SEEK_SET) != 0 || lseek(plain_fd, 0, SEEK_SET) != 0) return false;
    auto buffer = std::make_unique_for_overwrite<char[]>(piece_bytes);
    auto other = std::make_unique_for_overwrite<char[]>(piece_bytes);
    bool same = true;
    FernetDecryptor decryptor(key);
    decryptor.begin([&](std::string_view plain) {
        while (same && !plain.empty()) {
            ssize_t got = read(plain_fd, other.get(), std::min(plain.size(), piece_bytes));
            if (got <= 0 || std::string_view(other.get(), static_cast<std::size_t>(got)) !=
                                plain.substr(0, static_cast<std::size_t>(got))) {
                same = false;
                return;
            }
            plain.remove_prefix(static_cast<std::size_t>(got));
        }
    });
    try {
        for (;;) {
            ssize_t got = read(token_fd, buffer.get(), piece_bytes);
            if (got < 0) return false;
            if (got == 0) break;
            decryptor.update({buffer.get(), static_cast<std::size_t>(got)});
            if (!same) return false;
        }
        decryptor.finish();
    } catch (const InvalidToken&) {
        return false;
    }
    char extra = 0;
    return same && read(plain_fd, &extra, 1) == 0;
}

bool same_file(int dir_fd, const std::string& one, const std::string& other) {
    struct stat a {
    }, b{};
    return fstatat(dir_fd, one.c_str(), &a, AT_SYMLINK_NOFOLLOW) == 0 &&
           fstatat(dir_fd, other.c_str(), &b, AT_SYMLINK_NOFOLLOW) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

// Removes `name`; true once it is gone. A folder that a cut left damaged (ntfs-3g, whose repair tool mends
// little) can report a removal done and still list the name.
bool removed(int dir_fd, const std::string& name) {
    if (unlinkat(dir_fd, name.c_str(), 0) != 0) return false;
    struct stat st {};
    if (fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        errno = EIO;
        return false;
    }
    return true;
}

bool regular_at(int dir_fd, const std::string& name) {
    struct stat st {};
    return fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

UniqueFd open_read(int dir_fd, const std::string& name) {
    return UniqueFd(openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
}

// The file's name that the record `record` holds, empty if it holds none that leads back to it.
std::string recorded_name(int dir_fd, const std::string& record) {
    UniqueFd fd = open_read(dir_fd, record);
    if (!fd) return {};
    char text[4097];
    ssize_t got = read(fd.get(), text, sizeof text);
    if (got <= 0 || static_cast<std::size_t>(got) == sizeof text) return {};
    std::string name(text, static_cast<std::size_t>(got));
    if (name.find('/') != std::string::npos || name.find('\0') != std::string::npos) return {};
    // The record's own name carries the file name's hash and the chain's salt.
    const std::string temporary = with_suffix(record, ".tmp");
    const std::string_view salt_text(temporary.data() + temporary.size() - 12, 8);
    const auto salt = static_cast<std::uint32_t>(std::strtoul(std::string(salt_text).c_str(), nullptr, 16));
    if (temporary_name(name, salt) != temporary) return {};
    return name;
}

}  // namespace

// A copy rather than a rename of the aside file itself, whose entry a cut may have left half-changed
// (ntfs-3g replays no journal, and a later rename of such a file can fail midway and lose it).
int put_back(int dir_fd, const std::string& aside, const std::string& file) {
    UniqueFd from = open_read(dir_fd, aside);
    if (!from) return errno;
    struct stat st {};
    if (fstat(from.get(), &st) != 0) return errno;
    std::mt19937 salts{std::random_device{}()};
    std::string temporary;
    UniqueFd to;
    while (!to) {
        temporary = temporary_name(file, salts());
        to.reset(openat(dir_fd, temporary.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600));
        if (!to && errno != EEXIST) return errno;
    }
    int error = 0;
    for (off_t at = 0; error == 0 && at < st.st_size;) {
        ssize_t put = sendfile(to.get(), from.get(), &at, static_cast<std::size_t>(st.st_size - at));
        if (put < 0 && errno != EINTR) error = errno;
        if (put == 0) error = EIO;
    }
    if (error == 0) {
        (void)fchown(to.get(), st.st_uid, st.st_gid);
        (void)fchmod(to.get(), st.st_mode & 07777);  // where the file system keeps modes
        if (fsync(to.get()) != 0) error = errno;
    }
    if (error == 0 && renameat(dir_fd, temporary.c_str(), dir_fd, file.c_str()) != 0) error = errno;
    if (error != 0) {
        (void)unlinkat(dir_fd, temporary.c_str(), 0);
        return error;
    }
    if (fsync(dir_fd) != 0) return errno;
    (void)unlinkat(dir_fd, aside.c_str(), 0);
    return 0;
}

void recover_chains(int dir_fd, const std::filesystem::path& shown, std::vector<std::string>& temporaries,
                    std::vector<std::string>& files, const Fernet& key, ChainReport& report) noexcept {
    try {
        std::vector<std::string> records;
        for (const std::string& name : temporaries)
            if (ends_with(name, ".nam")) records.push_back(name);
        auto forget = [&](const std::string& name) {
            temporaries.erase(std::remove(temporaries.begin(), temporaries.end(), name), temporaries.end());
        };
        for (const std::string& record : records) {
            const std::string file = recorded_name(dir_fd, record);
            if (file.empty()) {
                // Cut off while it was written: the chain had not begun, and its file is whole.
                if (regular_at(dir_fd, record) && unlinkat(dir_fd, record.c_str(), 0) == 0) forget(record);
                continue;
            }
            const std::string temporary = with_suffix(record, ".tmp");
            const std::string aside = aside_name(temporary);
            const bool has_file = regular_at(dir_fd, file);
            const bool has_aside = regular_at(dir_fd, aside);
            bool done = true;
            if (has_aside && !has_file) {
                // Cut between the file's move aside and the new content's move in: the old content goes back.
                if (int error = put_back(dir_fd, aside, file); error == 0) {
                    report.recovered.push_back({shown / file, {Reason::Code::rolled_back}});
                    files.push_back(file);
                } else {
                    report.kept.push_back({shown / aside, {Reason::Code::old_not_put_back, error, file}});
                    done = false;
                }
                forget(aside);
            } else if (has_aside && same_file(dir_fd, file, aside)) {
                // Cut within the move aside, where a rename links the new name before it unlinks the old
                // (ntfs-3g): both names hold the old file, and the file's name keeps it.
                if (removed(dir_fd, aside)) {
                    report.recovered.push_back({shown / file, {Reason::Code::rolled_back}});
                } else {
                    report.kept.push_back({shown / aside, {Reason::Code::second_name_kept, errno, file}});
                    done = false;
                }
                forget(aside);
            } else if (has_aside) {
                // Cut after the new content moved in: the old copy goes once the name is known to hold it
                // whole.
                UniqueFd now = open_read(dir_fd, file);
                UniqueFd old = open_read(dir_fd, aside);
                const bool whole =
                    now && old &&
                    (plaintext_of(now.get(), old.get(), key) || plaintext_of(old.get(), now.get(), key));
                now.reset();
                old.reset();
                if (whole && removed(dir_fd, aside)) {
                    report.recovered.push_back({shown / file, {Reason::Code::chain_finished}});
                } else {
                    report.kept.push_back(
                        {shown / aside, whole ? Reason{Reason::Code::old_copy_kept, errno, file}
                                              : Reason{Reason::Code::old_copy_unmatched, 0, file}});
                    done = false;
                }
                forget(aside);
            } else if (!has_file && regular_at(dir_fd, temporary)) {
                // The file's name and the aside copy are both gone (a repair after the cut dropped one); the
                // new content was complete and durable before the chain began.
                if (renameat(dir_fd, temporary.c_str(), dir_fd, file.c_str()) == 0 && fsync(dir_fd) == 0) {
                    report.recovered.push_back({shown / file, {Reason::Code::chain_new_in_place}});
                    files.push_back(file);
                    forget(temporary);
                } else {
                    done = false;
                }
            }
            if (done && unlinkat(dir_fd, record.c_str(), 0) == 0) forget(record);
        }
    } catch (const std::exception&) {
        // Out of memory: what was not looked at stays, and is named as left.
    }
}

}  // namespace vorelin
