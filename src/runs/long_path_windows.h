// Paths for the wide Win32 file calls, in the extended-length form, so that no path is cut at MAX_PATH.
#pragma once

#include <filesystem>
#include <string>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace vorelin {

// \\?\C:\... or \\?\UNC\server\share\...: absolute, with backslashes and without "." or "..", as the prefix
// turns off the system's own clean-up of the path.
inline std::wstring long_path(const std::filesystem::path& path) {
    const std::wstring& text = path.native();
    if (text.starts_with(LR"(\\?\)")) return text;
    std::wstring full(text.size() + MAX_PATH, L'\0');
    for (;;) {
        DWORD length = GetFullPathNameW(text.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
        if (length == 0) return text;  // the call that follows reports the system's reason
        bool fits = length < full.size();
        full.resize(length);
        if (fits) break;
    }
    if (full.starts_with(LR"(\\.\)")) return full;  // a device: no prefix
    if (full.starts_with(LR"(\\)")) return LR"(\\?\UNC\)" + full.substr(2);
    return LR"(\\?\)" + full;
}

}  // namespace vorelin
