// Points where the stand-in lets a test act as another user would while the tool works: on
// Windows they do nothing.
#pragma once

#include <string>

namespace carryover {

// Right after the walk that finds the links of `dataFolder` and holds its folders, before the
// copy.
void AfterWalkForTest(const std::wstring& dataFolder);

} // namespace carryover
