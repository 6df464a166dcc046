// The system guard on Windows: the root of the drive that holds Windows, the Windows folder, the program
// files folders and ProgramData, and every folder that holds this program's executable or a loaded DLL.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>
#define PSAPI_VERSION 2
#include <psapi.h>

#include <cstdlib>
#include <cwctype>
#include <string>
#include <system_error>
#include <vector>

#include "runs/system_guard.h"

namespace vorelin {
namespace {

namespace fs = std::filesystem;

// Gives both sides of a comparison one spelling. Trailing separators go, but three characters
// stay, so a drive root remains "c:\" rather than "c:", which is another path.
std::wstring folded(const fs::path& path) {
    std::wstring text = path.lexically_normal().wstring();
    for (wchar_t& c : text) c = static_cast<wchar_t>(std::towlower(c));
    while (text.size() > 3 && (text.back() == L'\\' || text.back() == L'/')) text.pop_back();
    return text;
}

bool within(const fs::path& path, const fs::path& folder) {
    std::wstring p = folded(path), f = folded(folder);
    if (p.size() < f.size() || p.compare(0, f.size(), f) != 0) return false;
    // The match must end at a separator: against "c:\windows", the path "c:\windowsold" has 'o' at
    // index 10 and is outside. A drive root already ends in one.
    return p.size() == f.size() || f.back() == L'\\' || p[f.size()] == L'\\';
}

std::vector<fs::path> system_folders() {
    std::vector<fs::path> folders;
    wchar_t text[MAX_PATH];
    UINT n = GetWindowsDirectoryW(text, MAX_PATH);
    if (n > 0 && n < MAX_PATH) folders.emplace_back(std::wstring(text, n));
    for (const wchar_t* name : {L"ProgramFiles", L"ProgramFiles(x86)", L"ProgramW6432", L"ProgramData"}) {
        const wchar_t* value = _wgetenv(name);
        if (value != nullptr && *value != 0) folders.emplace_back(value);
    }
    return folders;
}

std::vector<fs::path> own_files() {
    std::vector<fs::path> files;
    HMODULE modules[1024];
    DWORD needed = 0;
    if (!EnumProcessModules(GetCurrentProcess(), modules, sizeof modules, &needed)) return files;
    // `needed` covers all modules, even those that did not fit into the array, hence the second
    // bound.
    for (DWORD i = 0; i < needed / sizeof(HMODULE) && i < 1024; ++i) {
        wchar_t text[32768];
        DWORD n = GetModuleFileNameW(modules[i], text, 32768);
        if (n > 0 && n < 32768) files.emplace_back(std::wstring(text, n));
    }
    return files;
}

}  // namespace

std::optional<GuardRefusal> guard_folder(const fs::path& folder) {
    std::error_code error;
    fs::path form = fs::absolute(folder, error);
    fs::path real = fs::weakly_canonical(form, error);
    // Resolves links in the part that exists, so a link is judged by its target; on failure the
    // absolute form stays.
    if (!error) form = real;
    std::vector<fs::path> folders = system_folders();
    // Equality, not within(): the root contains the whole drive, and within() would refuse every
    // folder on it.
    if (!folders.empty() && folded(form) == folded(folders.front().root_path()))
        return GuardRefusal{GuardRefusal::Why::system_folder, form};
    for (const fs::path& system : folders)
        if (within(form, system)) return GuardRefusal{GuardRefusal::Why::system_folder, form};
    // The arguments swap here: a folder is refused when a module lies at any depth below it.
    for (const fs::path& file : own_files())
        if (within(file, form)) return GuardRefusal{GuardRefusal::Why::program_folder, form};
    return std::nullopt;
}

}  // namespace vorelin
