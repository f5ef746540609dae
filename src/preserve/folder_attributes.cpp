#include "preserve/folder_attributes.h"

#include "preserve/tree_walk.h"

namespace carryover {

namespace {

// Attributes a folder may carry that the copy has no reason to change.
constexpr DWORD kKeptAsTheyAre = FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

} // namespace

EntryInfo MatchFolderAttributes(DWORD wanted, const std::wstring& folder, const EntryInfo& now) {
    if (!IsFolder(wanted) || !IsFolder(now.attributes) || now.link ||
        SameCopiedAttributes(now.attributes, wanted))
        return now;
    DWORD attributes = (now.attributes & kKeptAsTheyAre) | (wanted & kCopiedAttributes);
    SetSettableAttributes(folder, attributes);
    return Describe(folder);
}

} // namespace carryover
