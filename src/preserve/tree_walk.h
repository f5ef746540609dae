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
    unsigned long long lastWrite; // 100-nanosecond ticks, as the file system keeps them
    bool link;
};

inline bool IsFolder(DWORD attributes) {
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}
// Only a name surrogate (a symbolic link, a junction, a mount point) names another entry; any
// other reparse point (deduplicated, compressed, a cloud placeholder) holds the entry's own data
// and is a plain file or folder to the tool. A reparse point listed without its tag (Wine lists a
// link to a folder so) may lead anywhere: it stays a link, never followed.
inline bool IsLink(DWORD attributes, DWORD reparseTag) {
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
           (reparseTag == 0 || IsReparseTagNameSurrogate(reparseTag));
}

// The attributes, size and last write time of one entry, not following a link;
// INVALID_FILE_ATTRIBUTES when missing.
struct EntryInfo {
    DWORD attributes = INVALID_FILE_ATTRIBUTES;
    unsigned long long size = 0;
    unsigned long long lastWrite = 0;
    bool link = false;
};
EntryInfo Describe(const std::wstring& path);

// The first entry below `root`, depth first, for which `offends` holds; a folder that cannot be
// listed offends too, since what is in it cannot be vouched for. Nothing when none offends.
std::optional<std::wstring>
FirstOffendingEntry(const std::wstring& root, const std::function<bool(const TreeEntry&)>& offends);
// The same, entering only the folders for which `enters` holds: what lies below the others is
// neither listed nor seen.
std::optional<std::wstring>
FirstOffendingEntry(const std::wstring& root, const std::function<bool(const TreeEntry&)>& offends,
                    const std::function<bool(const TreeEntry&)>& enters);

// The entries of `source` beside their namesakes in `copy`, one listing of each folder on either
// side: `offends` sees each entry of `source` with what `copy` holds at its name (attributes
// INVALID_FILE_ATTRIBUTES when nothing), and a folder that is one on both sides is entered on
// both; `extra` then sees each entry of `copy` that `source` lacks, and every entry below it. The
// first path for which either holds (of `source` for `offends`, of `copy` for `extra`), or a
// folder that cannot be listed; nothing when none does.
std::optional<std::wstring>
FirstOffendingPair(const std::wstring& source, const std::wstring& copy,
                   const std::function<bool(const TreeEntry&, const EntryInfo&)>& offends,
                   const std::function<bool(const TreeEntry&)>& extra);

// True when the folder holds no entry and can be listed.
bool IsEmptyFolder(const std::wstring& folder);

} // namespace carryover
