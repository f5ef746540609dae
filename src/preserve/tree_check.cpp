#include "preserve/tree_check.h"

#include "preserve/tree_walk.h"

namespace carryover {

namespace {

bool SameEntry(const TreeEntry& source, const EntryInfo& copy) {
    if (copy.attributes == INVALID_FILE_ATTRIBUTES)
        return false;
    if (IsFolder(source.attributes) != IsFolder(copy.attributes))
        return false;
    return IsFolder(source.attributes) || source.size == copy.size;
}

} // namespace

std::optional<std::wstring> FirstMissingPath(const std::wstring& source, const std::wstring& copy) {
    if (!IsFolder(Describe(copy).attributes))
        return source;
    return FirstOffendingEntry(source, [&copy](const TreeEntry& entry) {
        return !SameEntry(entry, Describe(copy + entry.relative));
    });
}

} // namespace carryover
