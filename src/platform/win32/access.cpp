#include "platform/access.h"

#include <memory>
#include <vector>

#include "platform/platform.h"
#include "platform/win32/handle.h"

#include <aclapi.h>
#include <sddl.h>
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

// What the backup's protected list grants: SYSTEM and the Administrators, and the running
// account only when it runs unelevated (its run cannot work as an installation anyway).
struct Grantees {
    std::vector<BYTE> system = WellKnown(WinLocalSystemSid);
    std::vector<BYTE> administrators = WellKnown(WinBuiltinAdministratorsSid);
    std::vector<BYTE> user = RunsElevated() ? std::vector<BYTE>{} : CurrentUser();

    bool Complete() const { return !system.empty() && !administrators.empty(); }
};

using Acl = std::unique_ptr<ACL, LocalFreer>;

Acl ProtectedList(Grantees& grantees) {
    std::vector<EXPLICIT_ACCESSW> entries = {FullControlFor(grantees.system.data()),
                                             FullControlFor(grantees.administrators.data())};
    if (UserSid(grantees.user))
        entries.push_back(FullControlFor(UserSid(grantees.user)));
    PACL raw = nullptr;
    if (SetEntriesInAclW(static_cast<ULONG>(entries.size()), entries.data(), nullptr, &raw) !=
        ERROR_SUCCESS)
        return nullptr;
    return Acl(raw);
}

// The owner of an entry, in a descriptor that keeps it alive; no owner when it cannot be read.
struct Owned {
    SecurityDescriptor descriptor;
    PSID owner = nullptr;
};

Owned OwnerOf(const std::wstring& path) {
    Owned owned;
    PSECURITY_DESCRIPTOR raw = nullptr;
    if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION,
                              &owned.owner, nullptr, nullptr, nullptr, &raw) != ERROR_SUCCESS)
        owned.owner = nullptr;
    owned.descriptor.reset(raw);
    return owned;
}

bool SameSid(PSID one, PSID other) {
    return one && other && EqualSid(one, other);
}

bool SetOwner(const std::wstring& path, PSID owner) {
    return SetNamedSecurityInfoW(const_cast<LPWSTR>(path.c_str()), SE_FILE_OBJECT,
                                 OWNER_SECURITY_INFORMATION, owner, nullptr, nullptr,
                                 nullptr) == ERROR_SUCCESS;
}

// An elevated token is not an administrator's: a Backup Operator's elevated token lacks the
// Administrators group, and so may not make it the owner of what it creates. What counts is
// membership checked on the token itself, where a split administrator's filtered token holds the
// group for denying only. A process's token keeps its groups for the process's life: asked once,
// not for every entry of a tree whose owners are checked.
bool AskElevated() {
    std::vector<BYTE> administrators = WellKnown(WinBuiltinAdministratorsSid);
    BOOL member = FALSE;
    if (!administrators.empty() && CheckTokenMembership(nullptr, administrators.data(), &member) &&
        member)
        return true;
    std::vector<BYTE> user = CurrentUser();
    return UserSid(user) && IsWellKnownSid(UserSid(user), WinLocalSystemSid);
}

} // namespace

bool RunsElevated() {
    static const bool elevated = AskElevated();
    return elevated;
}

namespace {

// The service that owns the system's own files; no account of a user can act as it.
bool IsTrustedInstaller(PSID owner) {
    PSID installer = nullptr;
    if (!ConvertStringSidToSidW(L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464",
                                &installer))
        return false;
    const bool same = EqualSid(owner, installer) != FALSE;
    LocalFree(installer);
    return same;
}

} // namespace

bool NewEntriesOwnedByTrusted() {
    Handle token;
    DWORD size = 0;
    alignas(8) BYTE owner[SECURITY_MAX_SID_SIZE + sizeof(TOKEN_OWNER)] = {};
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.out()) ||
        !GetTokenInformation(token.get(), TokenOwner, owner, sizeof owner, &size))
        return false;
    PSID sid = reinterpret_cast<TOKEN_OWNER*>(owner)->Owner;
    return IsWellKnownSid(sid, WinLocalSystemSid) ||
           IsWellKnownSid(sid, WinBuiltinAdministratorsSid);
}

bool IsTrustedOwner(const std::wstring& path, const std::wstring& holder) {
    Owned entry = OwnerOf(path);
    if (!entry.owner)
        return false;
    if (IsWellKnownSid(entry.owner, WinLocalSystemSid) ||
        IsWellKnownSid(entry.owner, WinBuiltinAdministratorsSid) || IsTrustedInstaller(entry.owner))
        return true;
    if (RunsElevated())
        return SameSid(entry.owner, OwnerOf(holder).owner);
    std::vector<BYTE> user = CurrentUser();
    return SameSid(entry.owner, UserSid(user));
}

// The descriptor is given to CreateDirectory, so the folder never exists with the access it would
// inherit from C:\ProgramData, where every user may add entries.
bool CreateProtectedFolder(const std::wstring& path) {
    Grantees grantees;
    Acl acl = grantees.Complete() ? ProtectedList(grantees) : nullptr;
    SECURITY_DESCRIPTOR descriptor{};
    if (!acl || !InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(&descriptor, TRUE, acl.get(), FALSE) ||
        !SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
        return false;
    if (RunsElevated() &&
        !SetSecurityDescriptorOwner(&descriptor, grantees.administrators.data(), FALSE))
        return false;
    SECURITY_ATTRIBUTES attributes{sizeof attributes, &descriptor, FALSE};
    // Missing folders above it are made as the shell's copy would make them.
    SHCreateDirectoryExW(nullptr, path.substr(0, path.find_last_of(L'\\')).c_str(), nullptr);
    return CreateDirectoryW(path.c_str(), &attributes) != FALSE;
}

bool OwnByAdministrators(const std::wstring& path) {
    std::vector<BYTE> administrators = WellKnown(WinBuiltinAdministratorsSid);
    return !administrators.empty() && SetOwner(path, administrators.data());
}

// An empty list that is no longer protected leaves only what the parent passes down; the call
// passes the change on to every entry below, whose entries were inherited from the folder.
bool InheritFromParent(const std::wstring& path) {
    ACL empty{};
    return InitializeAcl(&empty, sizeof empty, ACL_REVISION) &&
           SetNamedSecurityInfoW(const_cast<LPWSTR>(path.c_str()), SE_FILE_OBJECT,
                                 DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION,
                                 nullptr, nullptr, &empty, nullptr) == ERROR_SUCCESS;
}

} // namespace carryover
