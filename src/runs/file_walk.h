// Lists the files a folder run handles, in walk order.
#pragma once

#include <filesystem>
#include <vector>

namespace vorelin {

// Depth first, pre-order, in the file system's own listing order. Regular files and links to regular files
// (under the link's own path) whose target stays inside `folder`; links to directories are not walked;
// directories that cannot be listed are passed over. A missing folder gives an empty list.
[[nodiscard]] std::vector<std::filesystem::path> collect_files(const std::filesystem::path& folder);

}  // namespace vorelin
