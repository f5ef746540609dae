#include "preserve/folder_attributes.h"

#include "preserve/tree_walk.h"

namespace carryover {

namespace {

// Attributes a folder may carry that the copy has no reason to change.
constexpr DWORD kKeptAsTheyAre = FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

void Match(DWORD wanted, const std::wstring& folder) {
    const EntryInfo info = Describe(folder);
    const DWORD now = info.attributes;
    if (!IsFolder(now) || info.link || SameCopiedAttributes(now, wanted))
        return;
    DWORD attributes = (now & kKeptAsTheyAre) | (wanted & kCopiedAttributes);
    SetFileAttributesW(folder.c_str(), attributes ? attributes : FILE_ATTRIBUTE_NORMAL);
}

} // namespace

void CopyFolderAttributes(const std::wstring& source, const std::wstring& copy) {
    Match(Describe(source).attributes, copy);
    FirstOffendingEntry(source, [&copy](const TreeEntry& entry) {
        if (IsFolder(entry.attributes) && !entry.link)
            Match(entry.attributes, copy + entry.relative);
        return false;
    });
}

} // namespace carryover
