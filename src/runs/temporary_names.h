// The names of a run's temporaries beside the files it replaces: each carries a hash of its file's name.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vorelin {

// The name of a temporary that is to become the file `target` (a name, no folder) beside it. It carries a
// hash of `target`, so that a leftover leads back to its file; `salt` keeps two temporaries for one file
// apart.
[[nodiscard]] std::string temporary_name(std::string_view target, std::uint32_t salt);

// True for names of that form. The walk never lists such a file, so no run ever encrypts or decrypts one.
[[nodiscard]] bool is_temporary_name(std::string_view name);

// The file among `names` (beside it) whose name the temporary `temporary` carries; null when none does.
[[nodiscard]] const std::string* file_of_temporary(std::string_view temporary,
                                                   const std::vector<std::string>& names);

}  // namespace vorelin
