#include "platform/security.h"

#include <memory>
#include <vector>

#include "platform/platform.h"
#include "platform/win32/handle.h"

#include <aclapi.h>
#include <sddl.h>

namespace carryover {

namespace {

struct LocalFreer {
    void operator()(void* memory) const { LocalFree(memory); }
};
using Descriptor = std::unique_ptr<void, LocalFreer>;

// The entry itself, never what a link points at.
Handle OpenEntry(const std::wstring& path, DWORD access) {
    return Handle(CreateFileW(
        path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
}

// The entries set on the entry itself, without those its parent passed down.
std::vector<BYTE> OwnEntriesOf(PACL list, bool& any) {
    std::vector<BYTE> own(list->AclSize);
    PACL copy = reinterpret_cast<PACL>(own.data());
    if (!InitializeAcl(copy, list->AclSize, list->AclRevision))
        return {};
    for (DWORD i = 0; i < list->AceCount; ++i) {
        ACE_HEADER* entry = nullptr;
        if (!GetAce(list, i, reinterpret_cast<void**>(&entry)))
            return {};
        if (entry->AceFlags & INHERITED_ACE)
            continue;
        if (!AddAce(copy, list->AclRevision, MAXDWORD, entry, entry->AceSize))
            return {};
        any = true;
    }
    return own;
}

std::optional<std::wstring> TextOf(PSECURITY_DESCRIPTOR descriptor) {
    LPWSTR raw = nullptr;
    if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(
            descriptor, SDDL_REVISION_1, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
            &raw, nullptr))
        return std::nullopt;
    Descriptor text(raw);
    return std::wstring(raw);
}

// The descriptor the text stands for, with its parts; nothing when the text does not parse.
struct Parsed {
    Descriptor descriptor;
    PSID owner = nullptr;
    PACL list = nullptr;
    bool isProtected = false;
};

std::optional<Parsed> Parse(const std::wstring& text) {
    PSECURITY_DESCRIPTOR raw = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(text.c_str(), SDDL_REVISION_1, &raw,
                                                              nullptr))
        return std::nullopt;
    Parsed parsed;
    parsed.descriptor.reset(raw);
    BOOL present = FALSE, defaulted = FALSE;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    if (!GetSecurityDescriptorOwner(raw, &parsed.owner, &defaulted) ||
        !GetSecurityDescriptorDacl(raw, &present, &parsed.list, &defaulted) ||
        !GetSecurityDescriptorControl(raw, &control, &revision))
        return std::nullopt;
    parsed.isProtected = (control & SE_DACL_PROTECTED) != 0;
    return parsed;
}

} // namespace

namespace {

std::optional<OwnSecurity> OwnSecurityOf(HANDLE entry, bool always) {
    PSID owner = nullptr;
    PACL list = nullptr;
    PSECURITY_DESCRIPTOR raw = nullptr;
    const DWORD got = GetSecurityInfo(entry, SE_FILE_OBJECT,
                                      OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                      &owner, nullptr, &list, nullptr, &raw);
    if (got != ERROR_SUCCESS) {
        SetLastError(got); // returned, not left behind
        return std::nullopt;
    }
    Descriptor read(raw);
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    if (!GetSecurityDescriptorControl(raw, &control, &revision))
        return std::nullopt;
    OwnSecurity own;
    own.ownEntries = (control & SE_DACL_PROTECTED) != 0;
    // A missing list grants everyone everything; it is carried as it is.
    std::vector<BYTE> entries = list ? OwnEntriesOf(list, own.ownEntries) : std::vector<BYTE>{};
    if (list && entries.empty())
        return std::nullopt;
    if (!own.ownEntries && !always)
        return own;
    SECURITY_DESCRIPTOR descriptor{};
    if (!InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorOwner(&descriptor, owner, FALSE) ||
        !SetSecurityDescriptorDacl(
            &descriptor, TRUE, list ? reinterpret_cast<PACL>(entries.data()) : nullptr, FALSE) ||
        !SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED, control & SE_DACL_PROTECTED))
        return std::nullopt;
    std::optional<std::wstring> text = TextOf(&descriptor);
    if (!text)
        return std::nullopt;
    own.text = *text;
    return own;
}

// The entry's attributes; nothing when they cannot be read or it is a link, which an open that did
// not follow the last element may still have opened: it is never written through.
std::optional<DWORD> PlainEntryAttributes(HANDLE entry) {
    BY_HANDLE_FILE_INFORMATION information{};
    if (!GetFileInformationByHandle(entry, &information) ||
        (information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return std::nullopt;
    return information.dwFileAttributes;
}

bool IsLinkHandle(HANDLE entry) {
    return !PlainEntryAttributes(entry).has_value();
}

// Wine keeps a file's access list and its read-only mark in one Unix mode, so that setting the one
// may clear the other; Windows keeps them apart. The mark the copy's check vouched for goes back
// through the same handle (times of 0 are left as they are).
bool KeepReadOnly(HANDLE entry, DWORD before) {
    FILE_BASIC_INFO basic{};
    if (!GetFileInformationByHandleEx(entry, FileBasicInfo, &basic, sizeof basic))
        return false;
    if (!((basic.FileAttributes ^ before) & FILE_ATTRIBUTE_READONLY))
        return true;
    basic.FileAttributes =
        (basic.FileAttributes & ~FILE_ATTRIBUTE_READONLY) | (before & FILE_ATTRIBUTE_READONLY);
    basic.CreationTime.QuadPart = basic.LastAccessTime.QuadPart = 0;
    basic.LastWriteTime.QuadPart = basic.ChangeTime.QuadPart = 0;
    return SetFileInformationByHandle(entry, FileBasicInfo, &basic, sizeof basic) != FALSE;
}

std::wstring ListPart(const std::wstring& text) {
    const std::size_t list = text.find(L"D:");
    return list == std::wstring::npos ? std::wstring() : text.substr(list);
}

// The list is read back: a call that reports success without the change is caught here.
bool SetListThrough(HANDLE entry, const std::wstring& text) {
    std::optional<Parsed> parsed = Parse(text);
    std::optional<DWORD> attributes = PlainEntryAttributes(entry);
    if (!parsed || !attributes)
        return false;
    const SECURITY_INFORMATION what =
        DACL_SECURITY_INFORMATION | (parsed->isProtected ? PROTECTED_DACL_SECURITY_INFORMATION
                                                         : UNPROTECTED_DACL_SECURITY_INFORMATION);
    // SetSecurityInfo returns its error rather than leaving it: the caller reads it as the
    // thread's last error, as of every other call.
    const DWORD set =
        SetSecurityInfo(entry, SE_FILE_OBJECT, what, nullptr, nullptr, parsed->list, nullptr);
    if (set != ERROR_SUCCESS) {
        SetLastError(set);
        return false;
    }
    if (!KeepReadOnly(entry, *attributes))
        return false;
    std::optional<OwnSecurity> now = OwnSecurityOf(entry, true);
    if (!now)
        return false;
    if (ListPart(now->text) == ListPart(text))
        return true;
    SetLastError(ERROR_INVALID_ACL); // read back as something else than what was set
    return false;
}

bool SetOwnerThrough(HANDLE entry, const std::wstring& text) {
    std::optional<Parsed> parsed = Parse(text);
    if (!parsed || !parsed->owner || IsLinkHandle(entry))
        return false;
    return SetSecurityInfo(entry, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, parsed->owner,
                           nullptr, nullptr, nullptr) == ERROR_SUCCESS;
}

HANDLE HandleOf(const HeldFolder& folder) {
    return reinterpret_cast<HANDLE>(folder.Native());
}

} // namespace

std::optional<OwnSecurity> ReadOwnSecurity(const std::wstring& path, bool always) {
    Handle entry = OpenEntry(path, READ_CONTROL);
    return entry ? OwnSecurityOf(entry.get(), always) : std::nullopt;
}

// The call passes the change on to the entries below, whose entries were inherited.
bool ApplyOwnEntries(const std::wstring& path, const std::wstring& text) {
    Handle entry =
        OpenEntry(path, READ_CONTROL | WRITE_DAC | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES);
    return entry && SetListThrough(entry.get(), text);
}

bool ApplyOwnEntries(const HeldFolder& folder, const std::wstring& text) {
    return SetListThrough(HandleOf(folder), text);
}

bool ApplyOwner(const std::wstring& path, const std::wstring& text) {
    Handle entry = OpenEntry(path, WRITE_OWNER | FILE_READ_ATTRIBUTES);
    return entry && SetOwnerThrough(entry.get(), text);
}

bool ApplyOwner(const HeldFolder& folder, const std::wstring& text) {
    return SetOwnerThrough(HandleOf(folder), text);
}

namespace {

// Enables the restore privilege on the process's token; false when the token does not hold it or
// had it enabled already, when there is nothing to undo.
bool EnableRestorePrivilege() {
    Handle token;
    TOKEN_PRIVILEGES wanted{}, before{};
    DWORD size = sizeof before;
    wanted.PrivilegeCount = 1;
    wanted.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY,
                          token.out()) ||
        !LookupPrivilegeValueW(nullptr, SE_RESTORE_NAME, &wanted.Privileges[0].Luid) ||
        !AdjustTokenPrivileges(token.get(), FALSE, &wanted, size, &before, &size))
        return false;
    // AdjustTokenPrivileges succeeds for a privilege the token lacks, and says so here.
    return GetLastError() == ERROR_SUCCESS && before.PrivilegeCount == 1;
}

void DisableRestorePrivilege() {
    Handle token;
    TOKEN_PRIVILEGES wanted{};
    wanted.PrivilegeCount = 1;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, token.out()) &&
        LookupPrivilegeValueW(nullptr, SE_RESTORE_NAME, &wanted.Privileges[0].Luid))
        AdjustTokenPrivileges(token.get(), FALSE, &wanted, 0, nullptr, nullptr);
}

} // namespace

// A privilege enabled already reports no change in the earlier state, and stays as it was.
std::wstring ClosedSecurityText(bool folder) {
    return folder ? L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)" : L"O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)";
}

// The thread takes a copy of the process's token (ImpersonateSelf), and the privilege is enabled
// on that copy alone; RevertToSelf drops it. A token without the privilege reads as before.
BackupPrivilegeOnThisThread::BackupPrivilegeOnThisThread()
    : impersonating_(ImpersonateSelf(SecurityImpersonation) != FALSE) {
    Handle token;
    TOKEN_PRIVILEGES wanted{};
    wanted.PrivilegeCount = 1;
    wanted.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    if (impersonating_ &&
        OpenThreadToken(GetCurrentThread(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, TRUE,
                        token.out()) &&
        LookupPrivilegeValueW(nullptr, SE_BACKUP_NAME, &wanted.Privileges[0].Luid))
        AdjustTokenPrivileges(token.get(), FALSE, &wanted, 0, nullptr, nullptr);
}

BackupPrivilegeOnThisThread::~BackupPrivilegeOnThisThread() {
    if (impersonating_)
        RevertToSelf();
}

RestorePrivilege::RestorePrivilege() : enabled_(EnableRestorePrivilege()) {}

RestorePrivilege::~RestorePrivilege() {
    if (enabled_)
        DisableRestorePrivilege();
}

} // namespace carryover
