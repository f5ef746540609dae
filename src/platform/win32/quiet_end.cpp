#include "platform/quiet_end.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "platform/platform.h"

namespace carryover {

namespace {

int codeOnFault = 0;

void EndNow() {
    std::fflush(nullptr);
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(codeOnFault));
}

// abort raises SIGABRT after its message, which the error mode keeps out of a box.
void OnAbort(int) {
    EndNow();
}

} // namespace

void EndQuietlyOnFault(int code) {
    codeOnFault = code;
    _set_error_mode(_OUT_TO_STDERR);
    std::set_terminate(EndNow);
    std::signal(SIGABRT, OnAbort);
}

} // namespace carryover
