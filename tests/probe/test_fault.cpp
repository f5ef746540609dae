// The faults a test build of the tool can be made to meet, named by CARRYOVER_TEST_FAULT: an
// exception that escapes the run, std::terminate, abort; a pause after the walk that finds the
// data folder's links, in which a test changes the data folder as a user racing the copy would;
// and a wait for another run's lock of two seconds.
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <string>

#include "platform/platform.h"
#include "platform/test_hooks.h"

namespace {

// Says it has walked by making the folder "<data folder>.walked" beside it, and waits, at most a
// minute, until the test says it has changed the data folder by making "<data folder>.go".
void PauseAfterWalk(const std::wstring& dataFolder) {
    CreateDirectoryW((dataFolder + L".walked").c_str(), nullptr);
    const std::wstring go = dataFolder + L".go";
    for (int waited = 0; waited < 60000 && !PathIsDirectoryW(go.c_str()); waited += 10)
        Sleep(10);
}

} // namespace

void InjectTestFault() {
    const char* fault = std::getenv("CARRYOVER_TEST_FAULT");
    if (!fault)
        return;
    if (std::strcmp(fault, "bad_alloc") == 0)
        throw std::bad_alloc();
    if (std::strcmp(fault, "terminate") == 0)
        std::terminate();
    if (std::strcmp(fault, "abort") == 0)
        std::abort();
    if (std::strcmp(fault, "pause-after-walk") == 0)
        carryover::SetAfterWalkStepForTest(PauseAfterWalk);
    if (std::strcmp(fault, "short-lock-wait") == 0)
        carryover::SetLockWaitForTest(2000);
}
