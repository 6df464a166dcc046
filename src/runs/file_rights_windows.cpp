#include "runs/file_rights_windows.h"

#include <cstring>
#include <system_error>

namespace vorelin {
namespace {

[[noreturn]] void throw_last_error() {
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category());
}

struct Dacl {
    PACL acl = nullptr;  // nullptr: none, which lets everyone in
    bool is_protected = false;
};

Dacl dacl_of(PSECURITY_DESCRIPTOR security) {
    Dacl dacl;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    if (GetSecurityDescriptorControl(security, &control, &revision))
        dacl.is_protected = (control & SE_DACL_PROTECTED) != 0;
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    if (!GetSecurityDescriptorDacl(security, &present, &dacl.acl, &defaulted) || !present) dacl.acl = nullptr;
    return dacl;
}

ACE_HEADER* entry(PACL acl, DWORD index) {
    void* ace = nullptr;
    return GetAce(acl, index, &ace) ? static_cast<ACE_HEADER*>(ace) : nullptr;
}

// The same entries in the same order: what decides access, whatever room either ACL has left over.
bool same_entries(PACL a, PACL b) {
    if (a == nullptr || b == nullptr) return a == b;
    if (a->AceCount != b->AceCount) return false;
    for (DWORD i = 0; i < a->AceCount; ++i) {
        const ACE_HEADER* x = entry(a, i);
        const ACE_HEADER* y = entry(b, i);
        if (x == nullptr || y == nullptr || x->AceSize != y->AceSize || std::memcmp(x, y, x->AceSize) != 0)
            return false;
    }
    return true;
}

}  // namespace

CarriedRights carried_rights(PSECURITY_DESCRIPTOR old_file, PSECURITY_DESCRIPTOR new_file) {
    CarriedRights out;
    const Dacl old_dacl = dacl_of(old_file);
    const Dacl new_dacl = dacl_of(new_file);
    // Most files have only what their folder passes down, and the new file, made in the same folder, got
    // just that. Setting it again would change nothing on NTFS, and under Wine would turn the file's mode
    // into the one it derives from these rights.
    if (old_dacl.is_protected == new_dacl.is_protected && same_entries(old_dacl.acl, new_dacl.acl))
        return out;
    out.set = true;
    out.dacl_protected = old_dacl.is_protected;
    if (old_dacl.acl == nullptr) {
        out.null_dacl = true;
        return out;
    }
    // Inherited entries are the folder's to give: set as the file's own, they would stay when the folder's
    // rights change. The system adds the folder's current ones to an unprotected DACL as it sets it.
    out.entries.resize(old_dacl.acl->AclSize);
    auto* acl = reinterpret_cast<PACL>(out.entries.data());
    if (!InitializeAcl(acl, old_dacl.acl->AclSize, old_dacl.acl->AclRevision)) throw_last_error();
    for (DWORD i = 0; i < old_dacl.acl->AceCount; ++i) {
        ACE_HEADER* ace = entry(old_dacl.acl, i);
        if (ace == nullptr) throw_last_error();
        // A protected DACL inherits nothing: all it holds is the file's own.
        if (!old_dacl.is_protected && (ace->AceFlags & INHERITED_ACE) != 0) continue;
        if (!AddAce(acl, old_dacl.acl->AclRevision, MAXDWORD, ace, ace->AceSize)) throw_last_error();
    }
    return out;
}

}  // namespace vorelin
