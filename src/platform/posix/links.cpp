#include "platform/links.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/access.h"
#include "platform/posix/disk.h"
#include "platform/posix/errors.h"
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
