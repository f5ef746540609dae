#include "platform/access.h"

#include <memory>
#include <vector>

#include "platform/platform.h"
#include "platform/win32/handle.h"

#include <aclapi.h>
#include <shlobj.h>

namespace carryover {

namespace {

struct LocalFreer {
    void operator()(void* memory) const { LocalFree(memory); }
};
using SecurityDescriptor = std::unique_ptr<void, LocalFreer>;

// The running account's SID, in a buffer that keeps it alive.
std::vector<BYTE> CurrentUser() {
    Handle token;
    OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.out());
    DWORD size = 0;
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    std::vector<BYTE> user(size);
    if (size == 0 || !GetTokenInformation(token.get(), TokenUser, user.data(), size, &size))
        return {};
    return user;
}

PSID UserSid(std::vector<BYTE>& user) {
    return user.empty() ? nullptr : reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
}

std::vector<BYTE> WellKnown(WELL_KNOWN_SID_TYPE type) {
    DWORD size = SECURITY_MAX_SID_SIZE;
    std::vector<BYTE> sid(size);
    if (!CreateWellKnownSid(type, nullptr, sid.data(), &size))
        return {};
    return sid;
}

EXPLICIT_ACCESSW FullControlFor(PSID sid) {
    EXPLICIT_ACCESSW access{};
    access.grfAccessPermissions = GENERIC_ALL;
    access.grfAccessMode = SET_ACCESS;
    access.grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
    access.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    access.Trustee.ptstrName = static_cast<LPWSTR>(sid);
    return access;
}

} // namespace

bool IsTrustedOwner(const std::wstring& path) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR raw = nullptr;
    if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                              nullptr, nullptr, nullptr, &raw) != ERROR_SUCCESS)
        return false;
    SecurityDescriptor descriptor(raw);
    std::vector<BYTE> user = CurrentUser();
    return owner && (IsWellKnownSid(owner, WinLocalSystemSid) ||
                     IsWellKnownSid(owner, WinBuiltinAdministratorsSid) ||
                     (UserSid(user) && EqualSid(owner, UserSid(user))));
}

// The descriptor is given to CreateDirectory, so the folder never exists with the access it would
// inherit from C:\ProgramData, where every user may add entries.
bool CreateProtectedFolder(const std::wstring& path) {
    std::vector<BYTE> system = WellKnown(WinLocalSystemSid);
    std::vector<BYTE> administrators = WellKnown(WinBuiltinAdministratorsSid);
    std::vector<BYTE> user = CurrentUser();
    if (system.empty() || administrators.empty() || !UserSid(user))
        return false;
    EXPLICIT_ACCESSW entries[] = {FullControlFor(system.data()),
                                  FullControlFor(administrators.data()),
                                  FullControlFor(UserSid(user))};
    PACL raw = nullptr;
    if (SetEntriesInAclW(3, entries, nullptr, &raw) != ERROR_SUCCESS)
        return false;
    std::unique_ptr<ACL, LocalFreer> acl(raw);
    SECURITY_DESCRIPTOR descriptor{};
    if (!InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(&descriptor, TRUE, acl.get(), FALSE) ||
        !SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
        return false;
    SECURITY_ATTRIBUTES attributes{sizeof attributes, &descriptor, FALSE};
    // Missing folders above it are made as the shell's copy would make them.
    SHCreateDirectoryExW(nullptr, path.substr(0, path.find_last_of(L'\\')).c_str(), nullptr);
    return CreateDirectoryW(path.c_str(), &attributes) != FALSE;
}

bool RemoveLink(const std::wstring& path) {
    DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return false;
    // A folder link goes with RemoveDirectory, which never enters the folder it points to.
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? RemoveDirectoryW(path.c_str()) != FALSE
                                                   : DeleteFileW(path.c_str()) != FALSE;
}

} // namespace carryover
