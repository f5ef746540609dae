// Who may touch the backup folder. It lies where standard users may create folders and add files,
// while the tool runs with an installer's rights: it trusts only entries that the system, the
// administrators or the tool's own account own, and shuts everybody else out of its backup.
#pragma once

#include <string>

namespace carryover {

// The entry is owned by SYSTEM, the Administrators group or the account running the tool
// (Linux: the running user).
bool IsTrustedOwner(const std::wstring& path);

// Full control for SYSTEM, the Administrators group and the running account, nothing for anyone
// else, not inherited from the parent folder; applied to the whole tree below (Linux: mode 0700).
bool RestrictToOwners(const std::wstring& path);

// Removes a link (a reparse point; Linux: a symbolic link) itself, never what it points to.
bool RemoveLink(const std::wstring& path);

} // namespace carryover
