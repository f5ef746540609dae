// The parts of a Windows path the tool takes apart, by its last backslash. A path without one is
// its own parent and its own leaf.
#pragma once

#include <string>

namespace carryover {

// The folder that holds the entry at `path`.
inline std::wstring ParentOf(const std::wstring& path) {
    return path.substr(0, path.find_last_of(L'\\'));
}

// The entry's own name within its parent.
inline std::wstring LeafOf(const std::wstring& path) {
    return path.substr(path.find_last_of(L'\\') + 1);
}

} // namespace carryover
