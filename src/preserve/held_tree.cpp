#include "preserve/held_tree.h"

#include "preserve/path_parts.h"
#include "preserve/tree_walk.h"

namespace carryover {

namespace {

// The topmost place at or above `relative` where `source` holds a link now.
std::optional<std::wstring> LinkAbove(const std::wstring& source, const std::wstring& relative) {
    for (std::size_t end = relative.find(L'\\', 1);; end = relative.find(L'\\', end + 1)) {
        const std::wstring place = relative.substr(0, end);
        if (Describe(source + place).link)
            return place;
        if (end == std::wstring::npos)
            return std::nullopt;
    }
}

bool IsBelowAny(const std::wstring& relative, const std::set<std::wstring>& places) {
    for (const std::wstring& place : places)
        if (relative.starts_with(place + L"\\"))
            return true;
    return false;
}

} // namespace

bool HeldTree::Hold(const std::wstring& path, const std::wstring& relative) {
    auto folder = std::make_unique<HeldFolder>(path);
    if (!folder->IsHeld())
        return false;
    folders_.push_back(std::move(folder));
    held_.insert(relative);
    return true;
}

// A plain entry the running product wrote during the copy, in a folder held all along, stays:
// nothing could have led the copy elsewhere on its way, and dropping it would lose it once the
// installation removes the data folder. Only what came through a link, or through a folder made
// since that nothing held, is not the data folder's.
void VouchCheck::See(const std::wstring& relative) {
    if (tree_.Listed(relative) || IsBelowAny(relative, found_.linked) ||
        IsBelowAny(relative, found_.unheld))
        return;
    if (std::optional<std::wstring> link = LinkAbove(source_, relative))
        found_.linked.insert(*link);
    else if (!tree_.Holds(ParentOf(relative)))
        found_.unheld.insert(ParentOf(relative));
}

Unvouched FindUnvouched(const HeldTree& tree, const std::wstring& source,
                        const std::wstring& copy) {
    VouchCheck check(tree, source);
    FirstOffendingEntry(copy, [&check](const TreeEntry& entry) {
        check.See(entry.relative);
        return false;
    });
    return check.Found();
}

} // namespace carryover
