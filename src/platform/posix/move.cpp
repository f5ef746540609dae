#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <string_view>

#include <fcntl.h>
#include <stdio.h>

#include "platform/posix/disk.h"
#include "platform/posix/errors.h"
#include "platform/posix/held.h"
#include "platform/posix/machine.h"
#include "platform/posix/winapi.h"

namespace {

thread_local DWORD lastError = ERROR_SUCCESS;

// For tests: CARRYOVER_REFUSE_MOVES=n refuses the first n moves as a folder in use, the way
// security software briefly holding a fresh file makes Windows refuse to rename its folder.
bool RefusedForTest() {
    static int left = [] {
        const char* count = std::getenv("CARRYOVER_REFUSE_MOVES");
        return count ? std::atoi(count) : 0;
    }();
    if (left <= 0)
        return false;
    --left;
    return true;
}

} // namespace

// A rename that never replaces: Windows refuses a move onto an existing name.
BOOL MoveFileW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName) {
    std::string from = carryover::posix::HostPath(lpExistingFileName);
    std::string to = carryover::posix::HostPath(lpNewFileName);
    if (RefusedForTest() || carryover::posix::IsHeld(from))
        errno = EBUSY;
    else if (carryover::posix::disk::Rename(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(),
                                            RENAME_NOREPLACE) == 0)
        return TRUE;
    lastError = carryover::posix::Win32Error(errno);
    return FALSE;
}

namespace carryover::posix {

bool RenameHeld(const std::string& from, const std::string& to, int self) {
    if (RefusedForTest() || IsHeld(from, self))
        errno = EBUSY;
    else if (disk::Rename(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    lastError = Win32Error(errno);
    return false;
}

} // namespace carryover::posix

BOOL RemoveDirectoryW(LPCWSTR lpPathName) {
    std::string path = carryover::posix::HostPath(lpPathName);
    if (carryover::posix::IsHeld(path))
        errno = EBUSY;
    else if (carryover::posix::disk::Remove(AT_FDCWD, path.c_str(), AT_REMOVEDIR) == 0)
        return TRUE;
    lastError = carryover::posix::Win32Error(errno);
    return FALSE;
}

BOOL CreateDirectoryW(LPCWSTR lpPathName, const SECURITY_ATTRIBUTES*) {
    std::string path = carryover::posix::HostPath(lpPathName);
    if (carryover::posix::disk::MakeFolder(AT_FDCWD, path.c_str(), 0777) == 0)
        return TRUE;
    lastError = carryover::posix::Win32Error(errno);
    return FALSE;
}

DWORD GetLastError() {
    return lastError;
}

void SetLastError(DWORD dwErrCode) {
    lastError = dwErrCode;
}

// For tests: CARRYOVER_NO_SLEEP=1 returns at once, so that a test can run a whole schedule of
// retries in no time.
void Sleep(DWORD dwMilliseconds) {
    static const bool skip = [] {
        const char* noSleep = std::getenv("CARRYOVER_NO_SLEEP");
        return noSleep && std::string_view(noSleep) == "1";
    }();
    if (skip)
        return;
    timespec pause{static_cast<time_t>(dwMilliseconds / 1000),
                   static_cast<long>(dwMilliseconds % 1000) * 1000000L};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}
