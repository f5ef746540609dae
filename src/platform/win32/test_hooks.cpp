/*
 * Forwards two hooks to their ForTest counterparts and leaves the put-back hook empty.
 */
#include "platform/test_hooks.h"

namespace carryover {

void AfterWalkForTest(const std::wstring& dataFolder) {
    RunAfterWalkStepForTest(dataFolder);
}

void DuringPutBackForTest(const std::wstring&) {}

unsigned LockWaitForTest(unsigned normal) {
    return LockWaitSetForTest(normal);
}

} // namespace carryover
