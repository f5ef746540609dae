// A folder's own attributes across a copy. The shell's copy carries a file's attributes but may
// leave a folder's behind (Wine's does: a hidden folder comes back visible), so after each copy the
// tool sets them itself, and the copy check compares them.
#pragma once

#include <string>

#include "platform/platform.h"

namespace carryover {

// What a copy must keep of a file or a folder: a hidden or system entry holds the product's own
// state, read-only marks a file the product must not change and a folder the shell shows in its
// own way.
constexpr DWORD kCopiedAttributes =
    FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_READONLY;

inline bool SameCopiedAttributes(DWORD one, DWORD other) {
    return (one & kCopiedAttributes) == (other & kCopiedAttributes);
}

// Gives every folder of `copy`, itself included, the attributes of its namesake in `source`. A
// folder the copy lacks, or whose attributes cannot be set, is left to the copy check to report.
void CopyFolderAttributes(const std::wstring& source, const std::wstring& copy);

} // namespace carryover
