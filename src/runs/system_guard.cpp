// What the system guard decides alike on every platform.
#include <system_error>

#include "runs/system_guard.h"

namespace vorelin {

bool is_home_folder(const std::filesystem::path& folder, const std::filesystem::path& home) {
    std::error_code error;
    if (home.empty()) return false;
    return std::filesystem::equivalent(folder, home, error);
}

}  // namespace vorelin
