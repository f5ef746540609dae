// A folder's own attributes across a copy. The shell's copy carries a file's attributes but may
// leave a folder's behind (Wine's does: a hidden folder comes back visible), so after each copy the
// tool sets them itself, and the copy check compares them.
#pragma once

#include <string>

#include "platform/platform.h"
#include "preserve/tree_walk.h"

namespace carryover {

// What a copy must keep of a file or a folder: a hidden or system entry holds the product's own
// state, read-only marks a file the product must not change and a folder the shell shows in its
// own way.
constexpr DWORD kCopiedAttributes =
    FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_READONLY;

// What SetFileAttributes takes; the others describe the entry and cannot be set.
constexpr DWORD kSettableAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                      FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                                      FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// Sets the settable part of `attributes`; none of them is FILE_ATTRIBUTE_NORMAL, which the call
// wants alone.
inline bool SetSettableAttributes(const std::wstring& path, DWORD attributes) {
    attributes &= kSettableAttributes;
    return SetFileAttributesW(path.c_str(), attributes ? attributes : FILE_ATTRIBUTE_NORMAL);
}

inline bool SameCopiedAttributes(DWORD one, DWORD other) {
    return (one & kCopiedAttributes) == (other & kCopiedAttributes);
}

// Gives `folder`, which holds `now`, the attributes `wanted` of its namesake in the source, when
// both are folders; what it holds afterwards. A folder the copy lacks, or whose attributes cannot
// be set, is left to the copy check to report.
EntryInfo MatchFolderAttributes(DWORD wanted, const std::wstring& folder, const EntryInfo& now);

} // namespace carryover
