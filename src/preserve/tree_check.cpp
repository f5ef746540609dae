#include "preserve/tree_check.h"

#include "preserve/folder_attributes.h"
#include "preserve/tree_walk.h"

namespace carryover {

namespace {

bool SameEntry(const TreeEntry& source, const EntryInfo& copy) {
    if (copy.attributes == INVALID_FILE_ATTRIBUTES)
        return false;
    if (IsFolder(source.attributes) != IsFolder(copy.attributes))
        return false;
    // A file's read-only mark is set back after its flush: a run cut short in between leaves a
    // copy that differs, and is found here.
    return SameCopiedAttributes(source.attributes, copy.attributes) &&
           (IsFolder(source.attributes) || source.size == copy.size);
}

} // namespace

std::optional<std::wstring> FirstMissingPath(const std::wstring& source, const std::wstring& copy) {
    EntryInfo root = Describe(copy);
    if (!IsFolder(root.attributes) ||
        !SameCopiedAttributes(Describe(source).attributes, root.attributes))
        return source;
    return FirstOffendingEntry(source, [&copy](const TreeEntry& entry) {
        return !SameEntry(entry, Describe(copy + entry.relative));
    });
}

std::optional<std::wstring> FirstMissingName(const std::wstring& source,
                                             const std::wstring& other) {
    std::optional<std::wstring> missing;
    std::optional<std::wstring> offending =
        FirstOffendingEntry(source, [&](const TreeEntry& entry) {
            if (Describe(other + entry.relative).attributes != INVALID_FILE_ATTRIBUTES)
                return false;
            missing = other + entry.relative;
            return true;
        });
    // A folder of `source` that cannot be listed may hold names `other` lacks.
    return missing ? missing : offending;
}

} // namespace carryover
