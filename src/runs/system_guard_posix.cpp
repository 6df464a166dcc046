// The system guard on Linux: the root, the system's own folders (but where removable drives and scratch
// space live), and every folder that holds this program's executable or a library it loaded; each by where
// the folder really is, through links and bind mounts.
#include <fcntl.h>
#include <link.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include "runs/mount_paths_posix.h"
#include "runs/system_guard.h"
#include "runs/unique_fd.h"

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

// The executable and the shared libraries it loaded, as loaded and resolved: never the other files mapped
// into the process (fonts, caches), which say nothing of where the program lives.
std::vector<fs::path> own_files() {
    std::vector<fs::path> files;
    std::error_code error;
    fs::path exe = fs::read_symlink("/proc/self/exe", error);
    if (!error) files.push_back(exe);
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* out) {
            if (info->dlpi_name != nullptr && info->dlpi_name[0] == '/')
                static_cast<std::vector<fs::path>*>(out)->emplace_back(info->dlpi_name);
            return 0;
        },
        &files);
    for (std::size_t i = 0, n = files.size(); i < n; ++i) {
        fs::path real = fs::canonical(files[i], error);
        if (!error && real != files[i]) files.push_back(std::move(real));
    }
    return files;
}

std::optional<GuardRefusal> refusal(const std::vector<fs::path>& forms) {
    for (const fs::path& form : forms)
        if (system_folder(form)) return GuardRefusal{GuardRefusal::Why::system_folder, form};
    for (const fs::path& file : own_files())
        for (const fs::path& form : forms)
            if (within(file, form)) return GuardRefusal{GuardRefusal::Why::program_folder, form};
    return std::nullopt;
}

}  // namespace

std::optional<GuardRefusal> guard_folder(int dir_fd, const fs::path& shown) {
    std::error_code error;
    // The folder as given, and every place it really is: a bind mount shows a system folder or the program's
    // own under any name.
    std::vector<fs::path> forms{fs::absolute(shown, error).lexically_normal()};
    for (const std::string& path : folder_paths(dir_fd)) forms.emplace_back(path);
    return refusal(forms);
}

std::optional<GuardRefusal> guard_folder(const fs::path& folder) {
    UniqueFd fd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (fd) return guard_folder(fd.get(), folder);
    // Not there (yet): by its name alone.
    std::error_code error;
    std::vector<fs::path> forms{fs::absolute(folder, error).lexically_normal()};
    char resolved[PATH_MAX];
    if (realpath(folder.c_str(), resolved) != nullptr) forms.emplace_back(resolved);
    return refusal(forms);
}

}  // namespace vorelin
