// A small text file of the tool's own, written once and read back by the same build.
#pragma once

#include <optional>
#include <string>

namespace carryover {

// A new file at `path` holding `text`, written through to the disk; fails when anything stands
// there already, a link included.
bool WriteNewTextFile(const std::wstring& path, const std::wstring& text);

// The whole text of the file, not following a link; nothing when it cannot be read.
std::optional<std::wstring> ReadTextFile(const std::wstring& path);

} // namespace carryover
