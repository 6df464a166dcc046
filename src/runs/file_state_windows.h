// A Windows file's identity and state as the reader records them and the replacement checks them again.
#pragma once

#include <cstdint>

#include "runs/file_read.h"
#include "runs/long_path_windows.h"  // windows.h, as this code includes it

namespace vorelin {

inline std::int64_t ticks(const FILETIME& time) {
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(time.dwHighDateTime) << 32) |
                                     time.dwLowDateTime);
}

// What identifies the file and shows a change to it: the replacement compares this, just before its move,
// with what the file was when it was read.
inline FileState state_of(const BY_HANDLE_FILE_INFORMATION& info) {
    FileState state;
    state.identity = {info.dwVolumeSerialNumber,
                      (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
    state.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    state.modified_ns = ticks(info.ftLastWriteTime) * 100;
    state.mode = info.dwFileAttributes & ~DWORD{FILE_ATTRIBUTE_ARCHIVE};
    return state;
}

}  // namespace vorelin
