// The volume a folder lies on, read from what the system says of an open handle rather than from
// the path string: a path may reach another volume through a junction in any of its elements.
#pragma once

#include <string>

namespace carryover {

// "\\?\Volume{<guid>}" from a final path in its volume GUID form ("\\?\Volume{<guid>}\a\b"), the
// volume itself rather than its root folder; empty for any other form.
std::wstring VolumeInFinalPath(const std::wstring& finalPath);

} // namespace carryover
