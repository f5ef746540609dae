#include "platform/test_hooks.h"

namespace carryover {

void AfterWalkForTest(const std::wstring&) {}

} // namespace carryover
