#include "platform/test_hooks.h"

namespace carryover {

void AfterWalkForTest(const std::wstring& dataFolder) {
    RunAfterWalkStepForTest(dataFolder);
}

} // namespace carryover
