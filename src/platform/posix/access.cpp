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

// Entries below inherit nothing on Linux: a folder closed to others closes its whole tree. The
// mode is given to mkdir, so there is no instant at which the folder stands open. Missing folders
// above it are made as the shell's copy would make them.
bool CreateProtectedFolder(const std::wstring& path) {
    std::string host = posix::HostPath(path);
    for (size_t end = host.find('/', 1); end != std::string::npos; end = host.find('/', end + 1))
        posix::disk::MakeFolder(AT_FDCWD, host.substr(0, end).c_str(), 0777);
    return posix::disk::MakeFolder(AT_FDCWD, host.c_str(), 0700) == 0;
}

bool RemoveLink(const std::wstring& path) {
    std::string host = posix::HostPath(path);
    struct stat st {};
    return lstat(host.c_str(), &st) == 0 && S_ISLNK(st.st_mode) &&
           posix::disk::Remove(AT_FDCWD, host.c_str(), 0) == 0;
}

} // namespace carryover
