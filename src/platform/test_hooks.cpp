/*
 * Keeps a test's step and lock wait in file-wide variables, which must be set before the run reads
 * them.
 */
#include "platform/test_hooks.h"

#include <optional>

namespace carryover {

namespace {

AfterWalkStep afterWalk = nullptr; // only a test build sets it
// Empty means not set, so a wait of 0 still replaces `normal`.
std::optional<unsigned> lockWait;

} // namespace

void SetAfterWalkStepForTest(AfterWalkStep step) {
    afterWalk = step;
}

void RunAfterWalkStepForTest(const std::wstring& dataFolder) {
    if (afterWalk)
        afterWalk(dataFolder);
}

void SetLockWaitForTest(unsigned milliseconds) {
    lockWait = milliseconds;
}

unsigned LockWaitSetForTest(unsigned normal) {
    return lockWait.value_or(normal);
}

} // namespace carryover
