// Whether a folder copy is complete. The shell's own result is not enough: a result of 0 can hide
// a cancelled operation, and some shells report 0 for a folder copy that did nothing. A link in
// the source is carried beside the copy, never in it: none is compared.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>

#include "preserve/tree_walk.h"

namespace carryover {

// What else a copy needs of its entries, seen in the walk its check makes anyway, so that it costs
// no walk of its own.
struct CopyVisits {
    // Each entry of the source found whole in the copy.
    std::function<void(const TreeEntry&)> whole;
    // Each entry of the copy, those the source lacks included; true stops the check there.
    std::function<bool(const TreeEntry&)> copied;
};

// The first path under `source` (the folder itself included) that `copy` lacks, or holds as
// another kind of entry, with other attributes (hidden, system, read-only) or, for a file, with
// another size; nothing when the copy is complete. Each folder of the copy first takes its
// namesake's attributes, which a shell's copy may leave behind. A copy may hold more than the
// source (what left the source while it was copied). The places of `leftOut` (relative to the
// source), which the copy went around, are not required of it, nor is anything below them.
std::optional<std::wstring> FirstMissingPath(const std::wstring& source, const std::wstring& copy,
                                             const CopyVisits& visits = {},
                                             const std::set<std::wstring>& leftOut = {});

// The first path under `other` whose name, relative to it, `source` holds and `other` lacks;
// contents and kinds are not compared. Nothing when `other` holds every name of `source`.
std::optional<std::wstring> FirstMissingName(const std::wstring& source, const std::wstring& other);

// The first entry of `source` that `other` lacks, holds as another kind of entry or, for a file,
// with another size or last write time, and how it differs; `other` may hold more. Nothing when
// `other` holds all of `source` unchanged.
struct ChangedEntry {
    std::wstring path;
    std::wstring how;
};
std::optional<ChangedEntry> FirstChangedEntry(const std::wstring& source,
                                              const std::wstring& other);
// The same, but an entry `other` lacks does not count.
std::optional<ChangedEntry> FirstChangedRemaining(const std::wstring& source,
                                                  const std::wstring& other);

} // namespace carryover
