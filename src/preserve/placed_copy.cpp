#include "preserve/placed_copy.h"

#include <optional>

#include "preserve/path_parts.h"
#include "preserve/tree_walk.h"
#include "trace/trace.h"

namespace carryover {

bool PlacedCopy::HoldRoot(const std::wstring& path) {
    auto root = std::make_unique<HeldFolder>(path, HeldFolder::kHoldToSecure);
    if (!root->IsHeld()) {
        TRACE("RestoreDataAtInstallEnd", ERR, L"Cannot hold folder: %s", path);
        return false;
    }
    root_ = std::move(root);
    return true;
}

// Each folder is held before the walk lists it: what the walk finds below it stays there.
bool PlacedCopy::HoldBelow(const std::wstring& path) {
    std::optional<std::wstring> offending =
        FirstOffendingEntry(path, [this](const TreeEntry& entry) {
            return IsFolder(entry.attributes) && !entry.link &&
                   !below_.Hold(entry.path, entry.relative);
        });
    whole_ = !offending;
    if (whole_)
        return true;
    TRACE("RestoreDataAtInstallEnd", ERR, L"Cannot hold folder: %s", *offending);
    return false;
}

void PlacedCopy::HoldOnTheWayTo(const std::wstring& path,
                                const std::vector<std::wstring>& relatives) {
    written_.insert(written_.end(), relatives.begin(), relatives.end());
    if (whole_) // every folder is held already
        return;
    for (const std::wstring& relative : relatives) {
        for (std::size_t end = relative.find(L'\\', 1);; end = relative.find(L'\\', end + 1)) {
            const std::wstring folder = relative.substr(0, end);
            const bool entry = end == std::wstring::npos;
            if (entry && !IsFolder(Describe(path + folder).attributes))
                break;
            if (!below_.Holds(folder) && !below_.Hold(path + folder, folder))
                break;
            if (entry)
                break;
        }
    }
}

// The walk held each folder it met, so the folder just above is held only when every one above
// it is.
bool PlacedCopy::HoldsEveryFolderAbove(const std::wstring& relative) const {
    const std::wstring parent = ParentOf(relative);
    return root_ && (parent.empty() || below_.Holds(parent));
}

} // namespace carryover
