#include "platform/quiet_end.h"

#include <csignal>
#include <cstdio>
#include <exception>
#include <unistd.h>

namespace carryover {

namespace {

int codeOnFault = 0;

void EndNow() {
    std::fflush(nullptr);
    _exit(codeOnFault);
}

void OnAbort(int) {
    EndNow();
}

} // namespace

// Linux shows no box; what is modelled is the code a fault ends with, and that it ends at once.
void EndQuietlyOnFault(int code) {
    codeOnFault = code;
    std::set_terminate(EndNow);
    std::signal(SIGABRT, OnAbort);
}

} // namespace carryover
