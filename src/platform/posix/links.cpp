#include "platform/links.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/access.h"
#include "platform/posix/disk.h"
#include "platform/posix/errors.h"
#include "platform/posix/held.h"
#include "platform/posix/machine.h"
#include "platform/posix/winapi.h"

namespace carryover {

namespace {

std::optional<Link> Failed(DWORD error) {
    SetLastError(error);
    return std::nullopt;
}

} // namespace

// A symbolic link leads to a folder or a file by what stands at its target now; the stand-in
// has no junctions.
std::optional<Link> ReadLink(const std::wstring& path) {
    const std::string host = posix::HostPath(path);
    std::string target(PATH_MAX, '\0');
    const ssize_t length = readlink(host.c_str(), target.data(), target.size());
    if (length < 0)
        return Failed(errno == EINVAL ? ERROR_NOT_A_REPARSE_POINT : posix::Win32Error(errno));
    if (static_cast<std::size_t>(length) == target.size())
        return Failed(ERROR_PATH_NOT_FOUND);
    target.resize(static_cast<std::size_t>(length));
    struct stat led {};
    const bool folder = stat(host.c_str(), &led) == 0 && S_ISDIR(led.st_mode);
    return Link{folder ? LinkKind::Folder : LinkKind::File, posix::FromUtf8(target)};
}

// Symbolic links take a right that only an elevated run holds (developer mode, which lifts that,
// is not modelled).
bool MakeLink(const std::wstring& path, const Link& link) {
    if (link.kind == LinkKind::Junction || !RunsElevated()) {
        SetLastError(link.kind == LinkKind::Junction ? ERROR_NOT_SUPPORTED
                                                     : ERROR_PRIVILEGE_NOT_HELD);
        return false;
    }
    if (posix::disk::MakeLink(posix::ToUtf8(link.target).c_str(), AT_FDCWD,
                              posix::HostPath(path).c_str()) == 0)
        return true;
    SetLastError(posix::Win32Error(errno));
    return false;
}

} // namespace carryover

namespace carryover::posix {

// rmdir refuses a folder that is not empty, as the reparse point would; the name is never free in
// between for long, and nothing of this process's holds is asked.
bool SetReparsePointOnFolder(const std::string& host, const std::string& target) {
    struct stat st {};
    if (lstat(host.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        SetLastError(S_ISLNK(st.st_mode) ? ERROR_INVALID_PARAMETER : ERROR_FILE_NOT_FOUND);
        return false;
    }
    if (rmdir(host.c_str()) != 0) {
        SetLastError(errno == ENOTEMPTY || errno == EEXIST ? ERROR_DIR_NOT_EMPTY
                                                           : Win32Error(errno));
        return false;
    }
    if (symlink(target.c_str(), host.c_str()) == 0)
        return true;
    SetLastError(Win32Error(errno));
    return false;
}

} // namespace carryover::posix
