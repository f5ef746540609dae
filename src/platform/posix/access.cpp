#include "platform/access.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cwchar>

#include "platform/posix/disk.h"
#include "platform/posix/machine.h"
#include "platform/posix/winapi.h"

namespace carryover {

namespace {

constexpr uid_t kRoot = 0; // SYSTEM and the Administrators of the stand-in

bool OwnerOf(const std::wstring& path, uid_t& owner) {
    struct stat st {};
    if (lstat(posix::HostPath(path).c_str(), &st) != 0)
        return false;
    owner = st.st_uid;
    return true;
}

} // namespace

bool RunsElevated() {
    return geteuid() == kRoot;
}

bool IsTrustedOwner(const std::wstring& path, const std::wstring& holder) {
    uid_t owner = 0, keeper = 0;
    if (!OwnerOf(path, owner))
        return false;
    if (owner == kRoot)
        return true;
    if (RunsElevated())
        return OwnerOf(holder, keeper) && owner == keeper;
    return owner == geteuid();
}

// Entries below inherit nothing on Linux: a folder closed to others closes its whole tree. The
// mode is given to mkdir, so there is no instant at which the folder stands open. Missing folders
// above it are made as the shell's copy would make them.
bool CreateProtectedFolder(const std::wstring& path) {
    std::string host = posix::HostPath(path);
    for (size_t end = host.find('/', 1); end != std::string::npos; end = host.find('/', end + 1))
        posix::disk::MakeFolder(AT_FDCWD, host.substr(0, end).c_str(), 0777);
    return posix::disk::MakeFolder(AT_FDCWD, host.c_str(), 0700) == 0;
}

bool OwnByAdministrators(const std::wstring& path) {
    return posix::disk::ChangeOwnerAt(AT_FDCWD, posix::HostPath(path).c_str(), kRoot) == 0;
}

bool NewEntriesOwnedByTrusted() {
    return geteuid() == kRoot;
}

bool InheritFromParent(const std::wstring&) {
    return true;
}

} // namespace carryover

// The effective user's name; fails, as on Windows, when the buffer is too small.
BOOL GetUserNameW(LPWSTR lpBuffer, LPDWORD pcbBuffer) {
    const passwd* entry = getpwuid(geteuid());
    if (!entry)
        return FALSE;
    std::wstring name = carryover::posix::FromUtf8(entry->pw_name);
    if (name.size() + 1 > *pcbBuffer) {
        *pcbBuffer = static_cast<DWORD>(name.size() + 1);
        return FALSE;
    }
    std::wcsncpy(lpBuffer, name.c_str(), name.size() + 1);
    *pcbBuffer = static_cast<DWORD>(name.size() + 1);
    return TRUE;
}
