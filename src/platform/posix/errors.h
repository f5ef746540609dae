// What Windows reports for the failure a host call gave: one mapping for every stand-in call that
// answers with a Win32 error code.
#pragma once

#include "platform/posix/winapi.h"

namespace carryover::posix {

DWORD Win32Error(int err);

} // namespace carryover::posix
