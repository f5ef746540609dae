// A walk over a folder tree through the platform's folder listing. Links are reported, never
// entered, so a walk cannot be led out of the tree.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/platform.h"

namespace carryover {

struct TreeEntry {
    const std::wstring& path;     // the full path
    const std::wstring& relative; // below the root, starting with a backslash
    DWORD attributes;
    unsigned long long size;
};

inline bool IsFolder(DWORD attributes) {
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}
inline bool IsLink(DWORD attributes) {
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// The attributes and size of one entry, not following a link; INVALID_FILE_ATTRIBUTES when missing.
struct EntryInfo {
    DWORD attributes = INVALID_FILE_ATTRIBUTES;
    unsigned long long size = 0;
};
EntryInfo Describe(const std::wstring& path);

// The first entry below `root`, depth first, for which `offends` holds; a folder that cannot be
// listed offends too, since what is in it cannot be vouched for. Nothing when none offends.
std::optional<std::wstring>
FirstOffendingEntry(const std::wstring& root, const std::function<bool(const TreeEntry&)>& offends);

// True when the folder holds no entry and can be listed.
bool IsEmptyFolder(const std::wstring& folder);

} // namespace carryover
