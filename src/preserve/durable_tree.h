// A copied tree on stable storage: its files' data, its names, and its own name in its parent.
#pragma once

#include <optional>
#include <string>

namespace carryover {

// Nothing when the tree at `folder` is on stable storage; otherwise the first path that could not
// be flushed.
std::optional<std::wstring> FirstUnflushedPath(const std::wstring& folder);

} // namespace carryover
