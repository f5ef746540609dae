#include "preserve/backup_safety.h"

#include "platform/access.h"
#include "preserve/path_parts.h"
#include "preserve/tree_walk.h"

namespace carryover {

namespace {

bool IsUnsafe(const std::wstring& path, bool link, const std::wstring& holder) {
    return link || !IsTrustedOwner(path, holder);
}

} // namespace

std::optional<std::wstring> FirstUnsafeEntry(const std::wstring& folder) {
    const std::wstring holder = ParentOf(folder);
    if (IsUnsafe(folder, Describe(folder).link, holder))
        return folder;
    return FirstOffendingEntry(folder, [&holder](const TreeEntry& entry) {
        return IsUnsafe(entry.path, entry.link, holder);
    });
}

// Every entry the copy made took the token's default owner: where that is trusted already, no
// entry needs looking at.
Claim::Claim(const std::wstring& backup)
    : claims_(RunsElevated() && !NewEntriesOwnedByTrusted()), holder_(ParentOf(backup)) {}

bool Claim::operator()(const TreeEntry& entry) const {
    return !claims_ || entry.link || IsTrustedOwner(entry.path, holder_) ||
           OwnByAdministrators(entry.path);
}

} // namespace carryover
