// Temporaries beside the files a run replaces: their names, and how the next run clears the ones that a kill
// or a power cut left behind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "runs/replace_chain.h"
#include "runs/temporary_names.h"
#ifndef _WIN32
#include "runs/unique_fd.h"
#endif

namespace vorelin {

class Fernet;

// What clearing the leftovers did besides removing them: chains put back whole, and the temporaries that
// stay, each with why.
struct LeftoverReport {
    ChainReport chains;
    std::vector<FileFailure> left;
};

// Removes below `folder` each temporary whose file is still whole beside it and that a run under `key` made
// from that file: the file's token or its plaintext, complete or cut short while it was written. Such a
// temporary holds nothing that is not in its file. Others are left alone, and named in `report`. Finishes
// or rolls back first what a cut left of a replacement chain (replace_chain.h). Returns how many were
// removed; never throws.
std::size_t remove_leftovers(const std::filesystem::path& folder, const Fernet& key,
                             LeftoverReport* report = nullptr) noexcept;

#ifndef _WIN32
// The same beneath the chosen folder's open handle `root`, shown as `folder`: for a run that holds it.
std::size_t remove_leftovers(const DirHandle& root, const std::filesystem::path& folder, const Fernet& key,
                             LeftoverReport* report = nullptr) noexcept;
#endif

}  // namespace vorelin
