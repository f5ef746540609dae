#include "preserve/durable_tree.h"

#include "platform/durable.h"
#include "preserve/tree_walk.h"

namespace carryover {

namespace {

std::wstring ParentOf(const std::wstring& path) {
    return path.substr(0, path.find_last_of(L'\\'));
}

// Without the rights to flush the whole volume: each file and folder of the tree, then the tree's
// own entry in its parent. Links are left alone: flushing one would reach what it points to.
std::optional<std::wstring> FlushOneByOne(const std::wstring& folder) {
    if (auto failed = FirstOffendingEntry(folder, [](const TreeEntry& entry) {
            return !IsLink(entry.attributes) && !FlushEntry(entry.path);
        }))
        return failed;
    for (const std::wstring& path : {folder, ParentOf(folder)})
        if (!FlushEntry(path))
            return path;
    return std::nullopt;
}

} // namespace

std::optional<std::wstring> FirstUnflushedPath(const std::wstring& folder) {
    if (FlushVolumeOf(folder))
        return std::nullopt;
    return FlushOneByOne(folder);
}

} // namespace carryover
