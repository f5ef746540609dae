// How every operation accounts for a platform call: the call's own result at TRC, and when it
// failed, the operation's failure result 1 at ERR.
#pragma once

#include "trace/trace.h"

namespace carryover {

inline void TraceFailure(TraceRecord site) {
    site.nLevel = ERR;
    WriteTrace(site, L"Error Code: 0x%x", 1);
}

// "lErrorCode = <code>" after an open or a write; true when the call succeeded.
inline bool TraceCallResult(TraceRecord site, LONG lErrorCode) {
    WriteTrace(site, L"%s = %X", L"lErrorCode", lErrorCode);
    if (lErrorCode == ERROR_SUCCESS)
        return true;
    TraceFailure(site);
    return false;
}

// After a read: the code and whatever the buffer holds, read or not.
inline bool TraceReadResult(TraceRecord site, LONG lErrorCode, const wchar_t* name,
                            const wchar_t* text) {
    WriteTrace(site, L"lErrorCode = 0x%x, %s = %s", lErrorCode, name, text);
    if (lErrorCode == ERROR_SUCCESS)
        return true;
    TraceFailure(site);
    return false;
}

} // namespace carryover
