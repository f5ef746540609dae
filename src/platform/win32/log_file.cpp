#include "platform/log_file.h"

#include <cerrno>
#include <fcntl.h>
#include <io.h>

#include "platform/platform.h"
#include "platform/win32/handle.h"

namespace carryover {

namespace {

int ErrnoOf(DWORD error) {
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return ENOENT;
    case ERROR_ACCESS_DENIED:
        return EACCES;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
        return EBUSY;
    default:
        return EIO;
    }
}

// The handle's own file: a reparse point is opened as itself, so one here is a link (or a file
// the system stores in its own way); more than one name makes it some other file's too.
bool IsPlainFile(HANDLE file) {
    BY_HANDLE_FILE_INFORMATION info{};
    return GetFileInformationByHandle(file, &info) &&
           !(info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) &&
           info.nNumberOfLinks == 1;
}

} // namespace

std::FILE* OpenLogFile(const wchar_t* path, bool append, bool& refused) {
    refused = false;
    Handle file(CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                            nullptr));
    if (!file) {
        errno = ErrnoOf(GetLastError());
        return nullptr;
    }
    if (!IsPlainFile(file.get())) {
        refused = true;
        return nullptr;
    }
    if (!append && !SetEndOfFile(file.get())) {
        errno = EIO;
        return nullptr;
    }
    // A text stream, as the C library's own open would give: a newline is written as CR LF.
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(file.get()),
                             _O_WRONLY | _O_TEXT | (append ? _O_APPEND : 0));
    if (fd < 0)
        return nullptr;
    file.release(); // the descriptor owns it now, and the stream the descriptor
    std::FILE* stream = _wfdopen(fd, append ? L"a" : L"w");
    if (!stream)
        _close(fd);
    return stream;
}

} // namespace carryover
