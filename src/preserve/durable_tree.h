// A copied tree on stable storage: its files' data, its names, and its own name in its parent.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace carryover {

// Nothing when the tree at `folder` is on stable storage; otherwise the first path that could not
// be flushed.
std::optional<std::wstring> FirstUnflushedPath(const std::wstring& folder);

// The same for a rename only: the entry's new name in its parent. What lies below is left to
// whoever wrote it; a file another process holds open refuses the handle a flush needs.
std::optional<std::wstring> FirstUnflushedName(const std::wstring& path);

// The same for a tree whose files were on stable storage before, of which only the name and the
// entries at `relatives` (below it, each with a leading backslash) changed since: those entries
// too. One that is gone or is a link now is left alone.
std::optional<std::wstring> FirstUnflushedChange(const std::wstring& folder,
                                                 const std::vector<std::wstring>& relatives);

} // namespace carryover
