// Whether a folder copy is complete. The shell's own result is not enough: a result of 0 can hide
// a cancelled operation, and some shells report 0 for a folder copy that did nothing.
#pragma once

#include <optional>
#include <string>

namespace carryover {

// The first path under `source` (the folder itself included) that `copy` lacks, or holds as
// another kind of entry, with other attributes (hidden, system, read-only) or, for a file, with
// another size; nothing when the copy is complete.
std::optional<std::wstring> FirstMissingPath(const std::wstring& source, const std::wstring& copy);

// The first path under `other` whose name, relative to it, `source` holds and `other` lacks;
// contents and kinds are not compared. Nothing when `other` holds every name of `source`.
std::optional<std::wstring> FirstMissingName(const std::wstring& source, const std::wstring& other);

} // namespace carryover
