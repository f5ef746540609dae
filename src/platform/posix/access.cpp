#include "platform/access.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/posix/disk.h"
#include "platform/posix/machine.h"

namespace carryover {

bool IsTrustedOwner(const std::wstring& path) {
    struct stat st {};
    return lstat(posix::HostPath(path).c_str(), &st) == 0 && st.st_uid == geteuid();
}

// Entries below inherit nothing on Linux: a folder closed to others closes its whole tree.
bool RestrictToOwners(const std::wstring& path) {
    return posix::disk::ChangeModeAt(AT_FDCWD, posix::HostPath(path).c_str(), 0700) == 0;
}

bool RemoveLink(const std::wstring& path) {
    std::string host = posix::HostPath(path);
    struct stat st {};
    return lstat(host.c_str(), &st) == 0 && S_ISLNK(st.st_mode) &&
           posix::disk::Remove(AT_FDCWD, host.c_str(), 0) == 0;
}

} // namespace carryover
