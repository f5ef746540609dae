#include "platform/test_hooks.h"

namespace carryover {

namespace {

AfterWalkStep afterWalk = nullptr; // only a test build sets it

} // namespace

void SetAfterWalkStepForTest(AfterWalkStep step) {
    afterWalk = step;
}

void RunAfterWalkStepForTest(const std::wstring& dataFolder) {
    if (afterWalk)
        afterWalk(dataFolder);
}

} // namespace carryover
