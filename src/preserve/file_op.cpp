/*
 * Runs the shell's copy or delete as one blocking call inside a watched step, and reduces its
 * outcome to true or false.
 */
#include "preserve/file_op.h"

#include <algorithm>
#include <iterator>

#include "preserve/watchdog.h"
#include "trace/steps.h"

namespace carryover {

void FillList(PathList& list, const std::wstring& path) {
    // wsprintfW ends the path with a single zero; the second comes from this fill.
    std::fill(std::begin(list), std::end(list), L'\0');
    wsprintfW(list, L"%s", path.c_str());
}

bool FileOp(UINT wFunc, const wchar_t* pFrom, const wchar_t* pTo, int* code) {
    TRACE_SCOPE("FileOp");
    SHFILEOPSTRUCTW request{};
    request.hwnd = nullptr;
    request.wFunc = wFunc;
    request.pFrom = pFrom;
    request.pTo = pTo;
    request.fFlags = FOF_NO_UI;
    int nRet = 0;
    {
        // The inner block ends the watch as soon as the shell returns.
        WatchedStep watched(
            std::wstring(wFunc == FO_COPY ? L"the shell's copy of " : L"the shell's delete of ") +
            pFrom);
        nRet = SHFileOperationW(&request);
    }
    TRACE("FileOp", TRC, L"nRet = 0x%x, fAnyOperationsAborted = %d", nRet,
          request.fAnyOperationsAborted);
    if (code)
        *code = nRet;
    // The shell can return 0 although operations were aborted, so both are tested.
    if (nRet == 0 && !request.fAnyOperationsAborted)
        return true;
    TraceFailure(TRACE_RECORD("FileOp", TRC));
    return false;
}

} // namespace carryover
