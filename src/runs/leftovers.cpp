// Leftover temporaries: recognised by their name, which leads back to their file, and by their content, which
// must have been made from that file.
#include "runs/leftovers.h"

#ifndef _WIN32
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "keys/fernet.h"
#include "keys/token_format.h"
#include "keys/token_stream.h"
#include "runs/file_read.h"
#ifndef _WIN32
#include "runs/beneath_posix.h"
#include "runs/replace_chain.h"
#endif

namespace vorelin {
namespace {

namespace fs = std::filesystem;

// Bytes read at once from a leftover and from its file: the check's memory, whatever their sizes.
constexpr std::size_t check_piece_bytes = std::size_t{256} << 10;

// Thrown by a stream's sink once what it makes departs from the leftover.
struct Departs {};

// Holds what a stream makes from the file against what the leftover holds, piece by piece.
class PrefixCheck {
public:
    PrefixCheck(RegularFile& leftover, char* buffer) : leftover_(leftover), buffer_(buffer) {}

    // Throws Departs where `made` differs from the leftover; once the leftover has ended, anything goes.
    void take(std::string_view made) {
        while (!made.empty() && !ended_) {
            if (at_ == held_ && !refill()) return;
            const std::size_t n = std::min(made.size(), held_ - at_);
            if (std::memcmp(made.data(), buffer_ + at_, n) != 0) throw Departs{};
            at_ += n;
            made.remove_prefix(n);
        }
    }

    // Once everything was made: whether the leftover ended within it.
    bool ended() {
        if (ended_) return true;
        return at_ == held_ && !refill();
    }

private:
    bool refill() {
        held_ = leftover_.read_some(buffer_, check_piece_bytes);
        at_ = 0;
        ended_ = held_ == 0;
        return !ended_;
    }

    RegularFile& leftover_;
    char* buffer_;
    std::size_t held_ = 0, at_ = 0;
    bool ended_ = false;
};

// The streams and buffers of one leftovers pass: its memory stays the same whatever the files' sizes.
class LeftoverCheck {
public:
    explicit LeftoverCheck(const Fernet& key)
        : encryptor_(key),
          decryptor_(key),
          file_buffer_(std::make_unique_for_overwrite<char[]>(check_piece_bytes)),
          leftover_buffer_(std::make_unique_for_overwrite<char[]>(check_piece_bytes)) {}

    // True when `leftover` is `original`'s plaintext or its token under the key, complete or a prefix of it.
    bool made_from(RegularFile& leftover, RegularFile& original) {
        if (decryptions(leftover, original)) return true;
        leftover.rewind();
        original.rewind();
        return encryptions(leftover, original);
    }

private:
    // A decryption's: the file is a token under the key, the leftover a prefix of its plaintext.
    bool decryptions(RegularFile& leftover, RegularFile& original) {
        PrefixCheck check(leftover, leftover_buffer_.get());
        try {
            decryptor_.begin([&check](std::string_view plain) { check.take(plain); });
            feed(original, [this](std::string_view text) { decryptor_.update(text); });
            decryptor_.finish();
        } catch (const InvalidToken&) {
            return false;
        } catch (const Departs&) {
            return false;
        }
        return check.ended();
    }

    // An encryption's: the same token again, from the timestamp and the IV that the leftover holds.
    bool encryptions(RegularFile& leftover, RegularFile& original) {
        char head[TokenHeader::text_chars];
        std::size_t n = 0;
        while (n < sizeof head) {
            const std::size_t got = leftover.read_some(head + n, sizeof head - n);
            if (got == 0) break;
            n += got;
        }
        if (n < sizeof head) return could_begin_token({head, n});
        const std::optional<TokenHeader> header = TokenHeader::read_text({head, n});
        if (!header) return false;
        leftover.rewind();
        PrefixCheck check(leftover, leftover_buffer_.get());
        try {
            encryptor_.begin_at([&check](std::string_view text) { check.take(text); }, header->timestamp,
                                header->iv);
            feed(original, [this](std::string_view plain) { encryptor_.update(plain); });
            encryptor_.finish();
        } catch (const Departs&) {
            return false;
        }
        return check.ended();
    }

    template <typename Take>
    void feed(RegularFile& file, Take take) {
        while (const std::size_t n = file.read_some(file_buffer_.get(), check_piece_bytes))
            take(std::string_view(file_buffer_.get(), n));
    }

    FernetEncryptor encryptor_;
    FernetDecryptor decryptor_;
    std::unique_ptr<char[]> file_buffer_, leftover_buffer_;
};

}  // namespace

#ifndef _WIN32
// Every folder is opened from its parent's handle, and every file from its folder's, never through a link or
// into another file system, as the walk does: nothing swapped in meanwhile leads outside the folder.
std::size_t remove_leftovers(const fs::path& folder, const Fernet& key, LeftoverReport* report) noexcept {
    UniqueFd root(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root) return 0;
    try {
        return remove_leftovers(std::make_shared<const UniqueFd>(std::move(root)), folder, key, report);
    } catch (const std::exception&) {
        return 0;  // out of memory for the handle
    }
}

namespace {

// A folder of the pass still to be cleared, opened from its parent's handle when its turn comes.
struct Pending {
    DirHandle parent;  // empty for the chosen folder itself
    std::string name;
    fs::path shown;
};

// One folder's regular files, the run's temporaries apart from the rest; its folders go to `pending`.
struct Listing {
    std::vector<std::string> leftovers, names;
};

bool list_folder(const DirHandle& dir, const fs::path& shown, std::vector<Pending>& pending, Listing& out) {
    int listing_fd = dup(dir->get());
    if (listing_fd < 0) return false;
    std::unique_ptr<DIR, int (*)(DIR*)> listing(fdopendir(listing_fd), closedir);
    if (!listing) {
        close(listing_fd);
        return false;
    }
    // The copy shares its position with the folder's handle, which the walk lists again.
    rewinddir(listing.get());
    while (const dirent* entry = readdir(listing.get())) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        unsigned char type = entry->d_type;
        if (type == DT_UNKNOWN) {
            struct stat st {};
            if (fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
        }
        if (type == DT_DIR) {
            fs::path below = shown / name;
            pending.push_back({dir, std::move(name), std::move(below)});
        } else if (type == DT_REG) {
            (is_temporary_name(name) ? out.leftovers : out.names).push_back(std::move(name));
        }
    }
    return true;
}

// Removes the leftover `name` in `dir` if it was made from `original` beside it. One that cannot be read or
// checked stays; the walk passes it over anyway.
bool clear_leftover(LeftoverCheck& check, const DirHandle& dir, const fs::path& shown,
                    const std::string& name, const std::string& original) {
    try {
        RegularFile made(dir, name, shown / name);
        RegularFile from(dir, original, shown / original);
        const bool ours = check.made_from(made, from);
        made.close();
        return ours && unlinkat(dir->get(), name.c_str(), 0) == 0;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

std::size_t remove_leftovers(const DirHandle& root, const fs::path& folder, const Fernet& key,
                             LeftoverReport* report) noexcept {
    std::size_t removed = 0;
    LeftoverReport unused;
    LeftoverReport& told = report != nullptr ? *report : unused;
    try {
        std::vector<Pending> pending{{nullptr, std::string(), folder}};
        LeftoverCheck check(key);
        while (!pending.empty()) {
            Pending next = std::move(pending.back());
            pending.pop_back();
            DirHandle dir = root;
            if (next.parent) {
                UniqueFd fd = open_beneath(next.parent->get(), next.name.c_str(), O_RDONLY | O_DIRECTORY);
                if (!fd) continue;
                dir = std::make_shared<const UniqueFd>(std::move(fd));
            }
            Listing listing;
            if (!list_folder(dir, next.shown, pending, listing)) continue;
            // What a cut left of a replacement chain first: it may put a file back under its name.
            recover_chains(dir->get(), next.shown, listing.leftovers, listing.names, key, told.chains);
            for (const std::string& leftover : listing.leftovers) {
                const std::string* original = file_of_temporary(leftover, listing.names);
                // Without its file whole beside it, a leftover stays.
                if (original != nullptr && clear_leftover(check, dir, next.shown, leftover, *original)) {
                    ++removed;
                } else {
                    told.left.push_back({next.shown / leftover, original == nullptr
                                                                    ? temporary_no_file_reason
                                                                    : temporary_not_made_reason});
                }
            }
        }
    } catch (const std::exception&) {
        // Out of memory for the lists: what was not looked at stays, and the walk passes it over.
    }
    return removed;
}
#else
std::size_t remove_leftovers(const fs::path& folder, const Fernet& key, LeftoverReport*) noexcept {
    std::size_t removed = 0;
    try {
        std::error_code error;
        LeftoverCheck check(key);
        std::vector<fs::path> dirs{folder};
        while (!dirs.empty()) {
            fs::path dir = std::move(dirs.back());
            dirs.pop_back();
            std::vector<fs::path> leftovers;
            std::vector<fs::path> names;  // the other entries: the files a leftover may belong to
            for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
                const fs::directory_entry& entry = *it;
                std::error_code kind;
                if (entry.is_symlink(kind)) continue;
                if (entry.is_directory(kind)) {
                    dirs.push_back(entry.path());
                } else if (is_temporary_name(entry.path().filename().string())) {
                    if (entry.is_regular_file(kind)) leftovers.push_back(entry.path());
                } else {
                    names.push_back(entry.path());
                }
            }
            error.clear();
            for (const fs::path& leftover : leftovers) {
                std::vector<std::string> others;
                for (const fs::path& name : names) others.push_back(name.filename().string());
                const std::string* original = file_of_temporary(leftover.filename().string(), others);
                std::error_code kind;
                if (original == nullptr ||
                    fs::symlink_status(dir / *original, kind).type() != fs::file_type::regular)
                    continue;
                try {
                    RegularFile made(leftover), from(dir / *original);
                    const bool ours = check.made_from(made, from);
                    made.close();  // an open file cannot be removed here
                    if (ours && fs::remove(leftover, kind)) ++removed;
                } catch (const std::exception&) {
                    // One that cannot be read or checked stays; the walk passes it over anyway.
                }
            }
        }
    } catch (const std::exception&) {
        // Out of memory for the lists: what was not looked at stays, and the walk passes it over.
    }
    return removed;
}

#endif

}  // namespace vorelin
