// The stand-in's access lists. An entry's owner is its owning user: root stands for the
// Administrators ("BA"), any other user for an account of its own, "S-1-5-21-0-0-0-<uid>". Its list
// is descriptor text in an extended attribute, "D:<flags>(<entry>)...", where an entry flagged "ID"
// was passed down by the parent; an entry without the attribute takes only what its parent passes
// down, as every new entry does. The stand-in never works out what a parent passes down: it keeps
// what an entry holds of its own, which is all the tool reads and writes.
#include "platform/security.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/access.h"
#include "platform/posix/access_model.h"
#include "platform/posix/disk.h"
#include "platform/posix/machine.h"
#include "platform/posix/mover.h"

namespace carryover {

namespace {

using posix::kListName;
constexpr wchar_t kAccountPrefix[] = L"S-1-5-21-0-0-0-";
constexpr uid_t kRoot = 0;

int restorePrivilegeHolders = 0;
thread_local bool backupPrivilegeEnabled = false;

std::wstring OwnerText(uid_t owner) {
    return owner == kRoot ? L"BA" : kAccountPrefix + std::to_wstring(owner);
}

std::optional<uid_t> OwnerOf(const std::wstring& sid) {
    if (sid == L"BA" || sid == L"SY")
        return kRoot;
    const std::wstring prefix = kAccountPrefix;
    if (!sid.starts_with(prefix) || sid.size() == prefix.size())
        return std::nullopt;
    uid_t owner = 0;
    for (wchar_t c : sid.substr(prefix.size())) {
        if (c < L'0' || c > L'9')
            return std::nullopt;
        owner = owner * 10 + static_cast<uid_t>(c - L'0');
    }
    return owner;
}

// What the entry holds of its own; an entry without a stored list only inherits. Nothing when it
// cannot be read. `get` reads the attribute into a buffer, as getxattr does.
template <class Get> std::optional<std::wstring> StoredListBy(Get get) {
    std::vector<char> text(4096);
    for (;;) {
        ssize_t size = get(text.data(), text.size());
        if (size >= 0)
            return posix::FromUtf8(std::string_view(text.data(), static_cast<size_t>(size)));
        if (errno == ENODATA || errno == ENOTSUP)
            return L"D:";
        if (errno != ERANGE)
            return std::nullopt;
        text.resize(text.size() * 2);
    }
}

std::optional<std::wstring> StoredList(const std::string& host) {
    return StoredListBy([&host](char* text, std::size_t size) {
        return lgetxattr(host.c_str(), kListName, text, size);
    });
}

std::optional<std::wstring> StoredListOf(int fd) {
    return StoredListBy(
        [fd](char* text, std::size_t size) { return fgetxattr(fd, kListName, text, size); });
}

// An access entry's second field holds its flags, two letters each.
bool IsInherited(const std::wstring& entry) {
    const std::size_t first = entry.find(L';');
    const std::wstring flags = entry.substr(first + 1, entry.find(L';', first + 1) - first - 1);
    for (std::size_t i = 0; i + 1 < flags.size(); i += 2)
        if (flags.compare(i, 2, L"ID") == 0)
            return true;
    return false;
}

struct List {
    std::wstring flags;
    std::wstring entries; // the entries set on the entry itself
};

std::optional<List> ParseList(const std::wstring& text) {
    if (!text.starts_with(L"D:"))
        return std::nullopt;
    List list;
    std::size_t at = text.find(L'(');
    list.flags = text.substr(2, at == std::wstring::npos ? std::wstring::npos : at - 2);
    while (at != std::wstring::npos) {
        const std::size_t end = text.find(L')', at);
        if (end == std::wstring::npos)
            return std::nullopt;
        const std::wstring entry = text.substr(at, end + 1 - at);
        if (!IsInherited(entry))
            list.entries += entry;
        at = text.find(L'(', end);
    }
    return list;
}

// "O:<owner>D:<list>" split at its parts.
bool SplitText(const std::wstring& text, std::wstring& owner, std::wstring& list) {
    const std::size_t dacl = text.find(L"D:");
    if (!text.starts_with(L"O:") || dacl == std::wstring::npos)
        return false;
    owner = text.substr(2, dacl - 2);
    list = text.substr(dacl);
    return true;
}

} // namespace

// For tests: CARRYOVER_UNREADABLE_ACCESS=<name> makes the access of every entry of that name
// unreadable, as a user's file that grants reading its data but not its access list is to an
// administrator without the backup privilege; CARRYOVER_VANISH_ON_READ=<name> removes such an
// entry as its access is about to be read, as a product deleting a file during the walk does.
namespace {

bool UnreadableForTest(const std::string& host) {
    const std::string name = host.substr(host.find_last_of('/') + 1);
    const char* unreadable = std::getenv("CARRYOVER_UNREADABLE_ACCESS");
    if (unreadable && name == unreadable)
        return true;
    const char* vanishing = std::getenv("CARRYOVER_VANISH_ON_READ");
    if (vanishing && name == vanishing) {
        unlink(host.c_str());
        return true;
    }
    return false;
}

} // namespace

// The list first: an entry that only inherits needs no owner, and most entries only inherit.
std::optional<OwnSecurity> ReadOwnSecurity(const std::wstring& path, bool always) {
    posix::AtPlatformCall();
    const std::string host = posix::HostPath(path);
    if (UnreadableForTest(host) || !posix::MayRead(host))
        return std::nullopt;
    std::optional<std::wstring> stored = StoredList(host);
    std::optional<List> list = stored ? ParseList(*stored) : std::nullopt;
    if (!list)
        return std::nullopt;
    const bool isProtected = list->flags.find(L'P') != std::wstring::npos;
    OwnSecurity own{L"", isProtected || !list->entries.empty()};
    if (!own.ownEntries && !always)
        return own;
    struct stat st {};
    if (lstat(host.c_str(), &st) != 0 || S_ISLNK(st.st_mode))
        return std::nullopt;
    own.text = L"O:" + OwnerText(st.st_uid) + L"D:" + list->flags + list->entries;
    return own;
}

namespace {

// The list part of `text`, checked; nothing when it does not parse.
std::optional<std::string> ListToStore(const std::wstring& text) {
    std::wstring owner, list;
    if (!SplitText(text, owner, list) || !ParseList(list))
        return std::nullopt;
    return posix::ToUtf8(list);
}

std::optional<uid_t> OwnerToSet(const std::wstring& text) {
    std::wstring owner, list;
    std::optional<uid_t> uid = SplitText(text, owner, list) ? OwnerOf(owner) : std::nullopt;
    if (uid && *uid != kRoot && *uid != geteuid() && restorePrivilegeHolders == 0) {
        errno = EPERM;
        return std::nullopt;
    }
    return uid;
}

// What a list holds of its own, passed-down entries left out, is what was set.
bool SameOwnPart(const std::optional<std::wstring>& stored, const std::string& set) {
    std::optional<List> now = stored ? ParseList(*stored) : std::nullopt;
    std::optional<List> wanted = ParseList(posix::FromUtf8(set));
    return now && wanted && now->flags == wanted->flags && now->entries == wanted->entries;
}

// Where the folder a hold opened stands now; empty when it no longer stands anywhere.
std::string HeldPath(int fd) {
    std::string path(4096, '\0');
    const ssize_t length =
        readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), path.data(), path.size());
    if (length <= 0 || path.compare(length - 10 < 0 ? 0 : length - 10, 10, " (deleted)") == 0)
        return {};
    path.resize(static_cast<std::size_t>(length));
    return path;
}

bool IsLinkAt(const std::string& host) {
    struct stat st {};
    return lstat(host.c_str(), &st) != 0 || S_ISLNK(st.st_mode);
}

} // namespace

// The path's last element is not followed (the attribute calls that start with l), the ones
// above it are, as on Windows; the list is read back as stored.
bool ApplyOwnEntries(const std::wstring& path, const std::wstring& text) {
    const std::string host = posix::HostPath(path);
    std::optional<std::string> list = ListToStore(text);
    if (!list || IsLinkAt(host) || !posix::MayWriteAccess(host) ||
        !posix::StoreAndPassDown(host, -1, posix::FromUtf8(*list)))
        return false;
    return SameOwnPart(StoredList(host), *list);
}

bool ApplyOwnEntries(const HeldFolder& folder, const std::wstring& text) {
    const int fd = static_cast<int>(folder.Native());
    const std::string host = HeldPath(fd);
    std::optional<std::string> list = ListToStore(text);
    if (!list || host.empty() || !posix::MayWriteAccess(host) ||
        !posix::StoreAndPassDown(host, fd, posix::FromUtf8(*list)))
        return false;
    return SameOwnPart(StoredListOf(fd), *list);
}

// Root may give an entry to any user, as the restore privilege lets Windows make any account an
// owner; the stand-in lets it do so only while the privilege is enabled.
bool ApplyOwner(const std::wstring& path, const std::wstring& text) {
    const std::string host = posix::HostPath(path);
    std::optional<uid_t> uid = OwnerToSet(text);
    if (!uid || IsLinkAt(host) || !posix::MayWriteAccess(host))
        return false;
    posix::CountSecurityDescriptorWrite();
    return posix::disk::ChangeOwnerAt(AT_FDCWD, host.c_str(), *uid) == 0;
}

bool ApplyOwner(const HeldFolder& folder, const std::wstring& text) {
    std::optional<uid_t> uid = OwnerToSet(text);
    const int fd = static_cast<int>(folder.Native());
    if (!uid || !posix::MayWriteAccess(HeldPath(fd)))
        return false;
    posix::CountSecurityDescriptorWrite();
    return posix::disk::ChangeOwner(fd, *uid) == 0;
}

std::wstring ClosedSecurityText(bool folder) {
    return folder ? L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)" : L"O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)";
}

// LocalSystem and an elevated administrator hold the privilege but have it disabled until they
// enable it ("Privilege Constants"); here it is enabled on this thread alone.
BackupPrivilegeOnThisThread::BackupPrivilegeOnThisThread() : impersonating_(RunsElevated()) {
    backupPrivilegeEnabled = impersonating_ || backupPrivilegeEnabled;
}

BackupPrivilegeOnThisThread::~BackupPrivilegeOnThisThread() {
    if (impersonating_)
        backupPrivilegeEnabled = false;
}

RestorePrivilege::RestorePrivilege() : enabled_(RunsElevated()) {
    restorePrivilegeHolders += enabled_ ? 1 : 0;
}

RestorePrivilege::~RestorePrivilege() {
    restorePrivilegeHolders -= enabled_ ? 1 : 0;
}

namespace posix {

namespace {

// A protected list that names neither SYSTEM nor the Administrators in an entry that allows.
bool ListShutsAdministratorsOut(const std::optional<std::wstring>& stored) {
    if (!stored || stored->substr(0, stored->find(L'(')).find(L'P') == std::wstring::npos)
        return false;
    return stored->find(L";;;SY)") == std::wstring::npos &&
           stored->find(L";;;BA)") == std::wstring::npos;
}

} // namespace

bool ClosedToAdministrators(const std::string& host) {
    struct stat st {};
    if (lstat(host.c_str(), &st) != 0 || S_ISLNK(st.st_mode) || st.st_uid == kRoot)
        return false;
    return (st.st_mode & 0777) == 0 || ListShutsAdministratorsOut(StoredListText(host));
}

bool MayRead(const std::string& host) {
    return !RunsElevated() || backupPrivilegeEnabled || !ClosedToAdministrators(host);
}

bool MayWriteAccess(const std::string& host) {
    return !RunsElevated() || restorePrivilegeHolders > 0 || !ClosedToAdministrators(host);
}

} // namespace posix

} // namespace carryover
