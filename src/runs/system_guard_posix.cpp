// The system guard on Linux: the root, the system's own folders (but where removable drives and scratch
// space live), and every folder that holds this program's executable or a library mapped into it.
#include <climits>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "runs/system_guard.h"

namespace vorelin {
namespace {

namespace fs = std::filesystem;

bool within(const fs::path& path, const fs::path& folder) {
    auto p = path.begin();
    for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
        if (f->empty()) continue;  // a trailing separator
        if (p == path.end() || *p != *f) return false;
    }
    return true;
}

bool system_folder(const fs::path& path) {
    if (path == "/") return true;
    auto second = std::next(path.begin());
    if (second == path.end()) return false;
    const std::string top = second->string();
    if (top == "run") return !within(path, "/run/media");
    if (top == "var") return !within(path, "/var/tmp");
    if (top.rfind("lib", 0) == 0) return true;
    for (const char* name : {"bin", "boot", "dev", "etc", "proc", "sbin", "sys", "usr"})
        if (top == name) return true;
    return false;
}

// The executable and every file mapped into the process: the libraries it loaded.
std::vector<fs::path> own_files() {
    std::vector<fs::path> files;
    std::error_code error;
    fs::path exe = fs::read_symlink("/proc/self/exe", error);
    if (!error) files.push_back(exe);
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        std::size_t slash = line.find('/');
        if (slash == std::string::npos) continue;
        std::string_view path = std::string_view(line).substr(slash);
        if (path.ends_with(" (deleted)")) path.remove_suffix(10);
        if (files.empty() || files.back() != path) files.emplace_back(path);
    }
    return files;
}

}  // namespace

std::optional<GuardRefusal> guard_folder(const fs::path& folder) {
    std::error_code error;
    fs::path given = fs::absolute(folder, error).lexically_normal();
    char resolved[PATH_MAX];
    fs::path real = realpath(folder.c_str(), resolved) != nullptr ? fs::path(resolved) : given;
    for (const fs::path& form : {given, real})
        if (system_folder(form)) return GuardRefusal{GuardRefusal::Why::system_folder, form};
    for (const fs::path& file : own_files())
        for (const fs::path& form : {given, real})
            if (within(file, form)) return GuardRefusal{GuardRefusal::Why::program_folder, form};
    return std::nullopt;
}

}  // namespace vorelin
