// The names of a run's temporaries: each leads back to the file it is to become.
#include "runs/temporary_names.h"

#include <algorithm>
#include <cstdio>

namespace vorelin {
namespace {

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

const std::string* file_of_temporary(std::string_view temporary, const std::vector<std::string>& names) {
    std::string_view hash = temporary.substr(prefix.size(), hash_digits);
    for (const std::string& name : names) {
        char text[hash_digits + 1];
        std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(name_hash(name)));
        if (hash == text) return &name;
    }
    return nullptr;
}

}  // namespace vorelin
