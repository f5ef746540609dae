// Whether the backup folder may be used with the tool's rights. It lies under C:\ProgramData,
// where any standard user may create folders and add files to folders that others made.
#pragma once

#include <optional>
#include <string>

#include "preserve/tree_walk.h"

namespace carryover {

// The first entry of the backup tree, the folder itself included, that is a link or that an
// untrusted account owns; nothing when the whole tree is the tool's own.
std::optional<std::wstring> FirstUnsafeEntry(const std::wstring& folder);

// In an elevated run, gives each entry of a fresh backup that the system handed another default
// owner to the Administrators, so that any administrator's restore trusts it.
class Claim {
  public:
    explicit Claim(const std::wstring& backup);
    // False when the entry cannot be given.
    bool operator()(const TreeEntry& entry) const;

  private:
    bool claims_; // an elevated run whose new entries may take an untrusted owner
    std::wstring holder_;
};

} // namespace carryover
