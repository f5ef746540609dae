#include "platform/progress.h"

#include "platform/platform.h"

namespace carryover {

unsigned long long ProcessIoCount() {
    IO_COUNTERS counters{};
    if (!GetProcessIoCounters(GetCurrentProcess(), &counters))
        return 0;
    return counters.ReadOperationCount + counters.WriteOperationCount +
           counters.OtherOperationCount + counters.ReadTransferCount + counters.WriteTransferCount;
}

// TerminateProcess, not ExitProcess: a thread blocked in the shell's copy holds the loader lock's
// neighbours, and DLL detach notifications could wait on it.
void EndProcessNow(int code) {
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(code));
    for (;;)
        Sleep(INFINITE);
}

} // namespace carryover
