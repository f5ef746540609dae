#include "preserve/backup_safety.h"

#include "platform/access.h"
#include "preserve/tree_walk.h"

namespace carryover {

namespace {

bool IsUnsafe(const std::wstring& path, DWORD attributes) {
    return IsLink(attributes) || !IsTrustedOwner(path);
}

} // namespace

std::optional<std::wstring> FirstUnsafeEntry(const std::wstring& folder) {
    if (IsUnsafe(folder, Describe(folder).attributes))
        return folder;
    return FirstOffendingEntry(
        folder, [](const TreeEntry& entry) { return IsUnsafe(entry.path, entry.attributes); });
}

} // namespace carryover
