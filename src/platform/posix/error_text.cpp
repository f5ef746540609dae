// The stand-in's meanings, for the codes its calls report (errors.cpp), in the system's words.
#include "platform/error_text.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix/errors.h"
#include "platform/posix/machine.h"

namespace carryover {

// Has words for each code that Win32Error can return, and for a few that other calls set directly.
// The text carries no line break at its end.
std::wstring SystemMessage(DWORD code) {
    switch (code) {
    case ERROR_SUCCESS:
        return L"The operation completed successfully.";
    case ERROR_FILE_NOT_FOUND:
        return L"The system cannot find the file specified.";
    case ERROR_PATH_NOT_FOUND:
        return L"The system cannot find the path specified.";
    case ERROR_ACCESS_DENIED:
        return L"Access is denied.";
    case ERROR_NOT_ENOUGH_MEMORY:
        return L"Not enough memory resources are available to process this command.";
    case ERROR_SHARING_VIOLATION:
        return L"The process cannot access the file because it is being used by another "
               L"process.";
    case ERROR_ALREADY_EXISTS:
        return L"Cannot create a file when that file already exists.";
    case ERROR_DIR_NOT_EMPTY:
        return L"The directory is not empty.";
    case ERROR_DISK_FULL:
        return L"There is not enough space on the disk.";
    case ERROR_WRITE_FAULT:
        return L"The system cannot write to the specified device.";
    case ERROR_NOT_SUPPORTED:
        return L"The request is not supported.";
    case ERROR_PRIVILEGE_NOT_HELD:
        return L"A required privilege is not held by the client.";
    case ERROR_NOT_A_REPARSE_POINT:
        return L"The file or directory is not a reparse point.";
    default:
        // A code without words here, such as ERROR_MORE_DATA, gives an empty string, so a caller
        // must be ready to show the number alone.
        return {};
    }
}

// Learns why a path cannot be read by opening it and closing it again. Links are followed, so a
// link whose target is gone gives ENOENT and thus ERROR_FILE_NOT_FOUND. ERROR_SUCCESS speaks only
// for the moment of the open, and only for reading.
DWORD OpenError(const std::wstring& path) {
    int fd = open(posix::HostPath(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return posix::Win32Error(errno);
    close(fd);
    return ERROR_SUCCESS;
}

} // namespace carryover
