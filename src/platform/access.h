// Who may touch the backup folder. It lies where standard users may create folders and add files,
// while the tool runs with an installer's rights: it trusts only entries that the system, the
// administrators or the tool's own account own, and makes its backup in a folder that nobody else
// can enter from the instant it exists.
#pragma once

#include <string>

namespace carryover {

// The entry is owned by SYSTEM, the Administrators group or the account running the tool
// (Linux: the running user).
bool IsTrustedOwner(const std::wstring& path);

// Creates a new folder with full control for SYSTEM, the Administrators group and the running
// account, nothing for anyone else, nothing inherited from the parent, and every entry made below
// it inheriting the same (Linux: mode 0700). Fails when anything already stands at `path`.
bool CreateProtectedFolder(const std::wstring& path);

// Removes a link (a reparse point; Linux: a symbolic link) itself, never what it points to.
bool RemoveLink(const std::wstring& path);

} // namespace carryover
