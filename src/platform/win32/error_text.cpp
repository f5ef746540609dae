/*
 * Turns a Windows error code into the system's message text, and finds which error opening a path
 * gives.
 */
#include "platform/error_text.h"

#include "platform/win32/handle.h"

namespace carryover {

std::wstring SystemMessage(DWORD code) {
    wchar_t text[512] = {};
    DWORD length =
        FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                       text, static_cast<DWORD>(std::size(text)), nullptr);
    // System messages end in a line break; an unknown code leaves length 0 and gives an empty
    // string.
    while (length > 0 &&
           (text[length - 1] == L'\r' || text[length - 1] == L'\n' || text[length - 1] == L' '))
        --length;
    return std::wstring(text, length);
}

DWORD OpenError(const std::wstring& path) {
    Handle entry(CreateFileW(path.c_str(), GENERIC_READ,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    // Read before entry is destroyed, whose CloseHandle could change it.
    return entry ? ERROR_SUCCESS : GetLastError();
}

} // namespace carryover
