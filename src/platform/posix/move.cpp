#include <fcntl.h>
#include <stdio.h>

#include "platform/posix/disk.h"
#include "platform/posix/machine.h"
#include "platform/posix/winapi.h"

// A rename that never replaces: Windows refuses a move onto an existing name.
BOOL MoveFileW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName) {
    std::string from = carryover::posix::HostPath(lpExistingFileName);
    std::string to = carryover::posix::HostPath(lpNewFileName);
    return carryover::posix::disk::Rename(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(),
                                          RENAME_NOREPLACE) == 0;
}
