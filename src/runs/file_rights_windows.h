// What the new file of a replacement takes on of the old file's access rights (its DACL), on Windows.
#pragma once

#include <cstdint>
#include <vector>

#include "runs/long_path_windows.h"  // windows.h, as this code includes it

namespace vorelin {

struct CarriedRights {
    // False when the new file, made beside the old one, already has the old one's rights as they are.
    bool set = false;
    bool dacl_protected = false;        // cut off from the folder's inheritable entries, as the old file was
    bool null_dacl = false;             // the old file had no DACL: everyone may do everything
    std::vector<std::uint8_t> entries;  // an ACL: the entries given to the new file itself, in their order

    [[nodiscard]] PACL acl() { return null_dacl ? nullptr : reinterpret_cast<PACL>(entries.data()); }
};

// The rights to give a new file so that it has `old_file`'s (a security descriptor with its DACL), when it
// was created with `new_file`'s. A protected DACL is carried whole; an unprotected one only by its explicit
// entries, so that the entries inherited from the folder stay inherited and follow the folder's later
// changes.
[[nodiscard]] CarriedRights carried_rights(PSECURITY_DESCRIPTOR old_file, PSECURITY_DESCRIPTOR new_file);

}  // namespace vorelin
