// The restore's copy once it has the data folder's name. Until then it is the tool's protected
// folder; from the moment its access goes back, users may write in it, and every later write goes
// by path below it. So the root is held through the hold that renamed it and sets its access, and
// every folder below is held without delete sharing before any access is put back, until the copy
// is on the disk: no element of a path the run writes through can be renamed, removed or swapped
// for a link meanwhile. Windows refuses to rename a folder while a handle below it does not share
// delete, so the folders below are held only after the rename.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/held_folder.h"
#include "preserve/held_tree.h"

namespace carryover {

class PlacedCopy {
  public:
    // Takes over the hold that placed the root.
    void Adopt(std::unique_ptr<HeldFolder> root) { root_ = std::move(root); }
    // Holds the folder at `path`, the restore's copy in place from a run cut short, so that its
    // access can be set through the hold; false when no folder can be held there.
    bool HoldRoot(const std::wstring& path);
    // Holds every folder below the root at `path`; false, with ERR naming it, at one that cannot
    // be held (a link stands where a folder was).
    bool HoldBelow(const std::wstring& path);

    // Holds, topmost first, each folder above the entries at `relatives` (below the root, each
    // with a leading backslash) and each of them that is a folder: every folder a path the run
    // writes by goes through, where the rest of the tree is not held. A folder that is gone or is
    // a link now stops the way to what lies below it, which the run then leaves as it is.
    void HoldOnTheWayTo(const std::wstring& path, const std::vector<std::wstring>& relatives);
    // Every entry the run was to write below the root, as handed to HoldOnTheWayTo.
    const std::vector<std::wstring>& Written() const { return written_; }

    const HeldFolder& Root() const { return *root_; }
    // Every folder above the entry at `relative` (below the root, with a leading backslash) is
    // held: a path to it leads nowhere else.
    bool HoldsEveryFolderAbove(const std::wstring& relative) const;
    explicit operator bool() const { return root_ != nullptr; }

  private:
    std::unique_ptr<HeldFolder> root_;
    HeldTree below_;
    std::vector<std::wstring> written_;
    bool whole_ = false; // HoldBelow held every folder of the tree
};

} // namespace carryover
