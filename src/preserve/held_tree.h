// The data folder as the walk that finds its links saw it. Users may be allowed to write the data
// folder, and the copy goes by path: every folder is held open from that walk until the copy is
// checked, so that none can be renamed, removed or swapped for a link meanwhile, and whatever the
// copy holds that the walk did not list is looked at before the copy counts.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/held_folder.h"

namespace carryover {

class HeldTree {
  public:
    // Holds the folder at `path`, `relative` below the tree's root (empty for the root); false
    // when no folder can be held there (a link stands there now, or the tool may not list it).
    bool Hold(const std::wstring& path, const std::wstring& relative);
    void List(const std::wstring& relative) { listed_.insert(relative); }
    bool Listed(const std::wstring& relative) const { return listed_.contains(relative); }
    bool Holds(const std::wstring& relative) const { return held_.contains(relative); }

    // Lets users change the tree again.
    void Release() { folders_.clear(); }

  private:
    std::vector<std::unique_ptr<HeldFolder>> folders_;
    std::set<std::wstring> held_;
    std::set<std::wstring> listed_;
};

// What a copy of `source` made in `copy` holds that `tree` did not list and cannot vouch for,
// relative to both, topmost first. `linked` takes each place where the data folder holds a link
// the walk did not record (what lies below it came from elsewhere); `unheld` each folder made
// since the walk that holds entries (the tool held no folder they came through).
struct Unvouched {
    std::set<std::wstring> linked;
    std::set<std::wstring> unheld;

    bool empty() const { return linked.empty() && unheld.empty(); }
};

// Looks at the entries of the copy one by one, so that a walk the copy needs anyway finds them.
class VouchCheck {
  public:
    VouchCheck(const HeldTree& tree, std::wstring source)
        : tree_(tree), source_(std::move(source)) {}
    // `relative` is an entry of the copy, below its root.
    void See(const std::wstring& relative);
    const Unvouched& Found() const { return found_; }

  private:
    const HeldTree& tree_;
    std::wstring source_;
    Unvouched found_;
};

// The same for every entry of the copy, in a walk of its own.
Unvouched FindUnvouched(const HeldTree& tree, const std::wstring& source, const std::wstring& copy);

} // namespace carryover
