// Leftover temporaries: recognised by their name, which leads back to their file, and by their content, which
// must have been made from that file.
#include "runs/leftovers.h"

#ifndef _WIN32
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#endif

#include <algorithm>
#include <array>
#include <cstdio>
#include <system_error>
#include <vector>

#include "keys/fernet.h"
#include "keys/token_format.h"
#include "runs/file_read.h"
#ifndef _WIN32
#include "runs/beneath_posix.h"
#include "runs/replace_chain.h"
#endif

namespace vorelin {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view prefix = ".vorelin-";
constexpr std::string_view suffix = ".tmp";
constexpr std::size_t hash_digits = 16;
constexpr std::size_t salt_digits = 8;
constexpr std::size_t name_size = prefix.size() + hash_digits + 1 + salt_digits + suffix.size();

// FNV-1a over the name's bytes: stable across runs and platforms, and wide enough that two names of one
// folder do not meet by chance.
std::uint64_t name_hash(std::string_view name) {
    std::uint64_t hash = 0xcbf29ce484222325;
    for (unsigned char c : name) hash = (hash ^ c) * 0x100000001b3;
    return hash;
}

bool is_hex(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool starts_with(std::string_view text, std::string_view start) {
    return text.size() >= start.size() && text.compare(0, start.size(), start) == 0;
}

// True when `leftover` is `original`'s plaintext or token under `key`, complete or a prefix of it.
bool made_from(std::string_view leftover, std::string_view original, const Fernet& key) {
    try {
        if (starts_with(key.decrypt(original), leftover)) return true;  // a decryption's
    } catch (const InvalidToken&) {
    }
    // An encryption's: the same token again, from the timestamp and the IV that the leftover holds.
    if (leftover.size() < TokenHeader::text_chars) return could_begin_token(leftover);
    const std::optional<TokenHeader> header = TokenHeader::read_text(leftover);
    return header && starts_with(key.encrypt_at(original, header->timestamp, header->iv), leftover);
}

// The leftover's file: the name beside it whose hash the leftover's name carries.
const std::string* original_of(std::string_view leftover, const std::vector<std::string>& names) {
    std::string_view hash = leftover.substr(prefix.size(), hash_digits);
    for (const std::string& name : names) {
        char text[hash_digits + 1];
        std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(name_hash(name)));
        if (hash == text) return &name;
    }
    return nullptr;
}

}  // namespace

std::string temporary_name(std::string_view target, std::uint32_t salt) {
    char text[name_size + 1];
    std::snprintf(text, sizeof text, ".vorelin-%016llx-%08x.tmp",
                  static_cast<unsigned long long>(name_hash(target)), static_cast<unsigned>(salt));
    return text;
}

bool is_temporary_name(std::string_view name) {
    // Besides the temporaries: the aside copies and records of the replacement chain (replace_chain.h).
    const std::string_view end = name.size() >= suffix.size() ? name.substr(name.size() - suffix.size()) : "";
    return name.size() == name_size && starts_with(name, prefix) &&
           (end == suffix || end == ".old" || end == ".nam") &&
           is_hex(name.substr(prefix.size(), hash_digits)) && name[prefix.size() + hash_digits] == '-' &&
           is_hex(name.substr(prefix.size() + hash_digits + 1, salt_digits));
}

#ifndef _WIN32
// Every folder is opened from its parent's handle, and every file from its folder's, never through a link or
// into another file system, as the walk does: nothing swapped in meanwhile leads outside the folder.
std::size_t remove_leftovers(const fs::path& folder, const Fernet& key, LeftoverReport* report) noexcept {
    std::size_t removed = 0;
    LeftoverReport unused;
    LeftoverReport& told = report != nullptr ? *report : unused;
    try {
        UniqueFd root(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!root) return 0;
        struct Pending {
            DirHandle parent;  // empty for the folder itself
            std::string name;
            fs::path shown;
        };
        std::vector<Pending> pending{{nullptr, std::string(), folder}};
        DirHandle root_handle = std::make_shared<const UniqueFd>(std::move(root));
        std::string leftover_bytes, original_bytes;
        while (!pending.empty()) {
            Pending next = std::move(pending.back());
            pending.pop_back();
            DirHandle dir = root_handle;
            if (next.parent) {
                UniqueFd fd = open_beneath(next.parent->get(), next.name.c_str(), O_RDONLY | O_DIRECTORY);
                if (!fd) continue;
                dir = std::make_shared<const UniqueFd>(std::move(fd));
            }
            std::vector<std::string> leftovers, names;
            {
                int listing_fd = dup(dir->get());
                if (listing_fd < 0) continue;
                std::unique_ptr<DIR, int (*)(DIR*)> listing(fdopendir(listing_fd), closedir);
                if (!listing) {
                    close(listing_fd);
                    continue;
                }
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
                        fs::path shown = next.shown / name;
                        pending.push_back({dir, std::move(name), std::move(shown)});
                    } else if (type == DT_REG) {
                        (is_temporary_name(name) ? leftovers : names).push_back(std::move(name));
                    }
                }
            }
            recover_chains(dir->get(), next.shown, leftovers, names, key, told.chains);
            for (const std::string& leftover : leftovers) {
                const std::string* original = original_of(leftover, names);
                bool gone = false;
                if (original != nullptr) {  // else its file is not whole beside it: it stays
                    try {
                        RegularFile made(dir, leftover, next.shown / leftover);
                        RegularFile from(dir, *original, next.shown / *original);
                        made.read_all(leftover_bytes);
                        from.read_all(original_bytes);
                        gone = made_from(leftover_bytes, original_bytes, key) &&
                               unlinkat(dir->get(), leftover.c_str(), 0) == 0;
                    } catch (const std::exception&) {
                        // One that cannot be read or checked stays; the walk passes it over anyway.
                    }
                }
                if (gone) {
                    ++removed;
                } else {
                    told.left.push_back(original == nullptr
                                            ? FileFailure{next.shown / leftover, no_file_reason,
                                                          FileFailure::Cause::temporary_no_file}
                                            : FileFailure{next.shown / leftover, not_made_reason,
                                                          FileFailure::Cause::temporary_not_made});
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
                const std::string* original = original_of(leftover.filename().string(), others);
                std::error_code kind;
                if (original == nullptr ||
                    fs::symlink_status(dir / *original, kind).type() != fs::file_type::regular)
                    continue;
                try {
                    if (made_from(read_whole_file(leftover), read_whole_file(dir / *original), key) &&
                        fs::remove(leftover, kind))
                        ++removed;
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
