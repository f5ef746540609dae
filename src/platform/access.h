// Who may touch the backup folder. It lies where standard users may create folders and add files,
// while the tool runs with an installer's rights: it trusts only entries that the system, the
// administrators or, in a run without an administrator's full rights, the tool's own account own,
// and makes its backup in a folder that nobody else can enter from the instant it exists.
#pragma once

#include <string>

namespace carryover {

// The run holds an administrator's full rights: a token on which the Administrators group is
// enabled (an elevated administrator), or LocalSystem (Linux: root). An elevated token of another
// group (Backup Operators) is not one: it may not make the Administrators an owner.
// Every unelevated process of the same user carries the same user SID, so an elevated run grants
// and trusts the administrators, never its user.
bool RunsElevated();

// The entry is owned by SYSTEM, the Administrators group or TrustedInstaller; or, in an elevated
// run, by the owner of `holder`, the folder the backup lies in (whoever owns it could replace the
// backup anyway); or, in an unelevated run, by the running account (Linux: root, or the running
// user).
bool IsTrustedOwner(const std::wstring& path, const std::wstring& holder);

// Creates a new folder with full control for SYSTEM and the Administrators group (and, in an
// unelevated run, the running account), nothing for anyone else, nothing inherited from the
// parent, and every entry made below it inheriting the same; in an elevated run the
// Administrators group owns it (Linux: mode 0700). Fails when anything already stands at `path`.
bool CreateProtectedFolder(const std::wstring& path);

// Makes the Administrators group the owner of an entry the tool made (Linux: root), whatever
// default owner the system gives new entries.
bool OwnByAdministrators(const std::wstring& path);

// The owner the system gives every entry this process makes (the token's default owner) is SYSTEM
// or the Administrators group (Linux: the effective user is root).
bool NewEntriesOwnedByTrusted();

// Lets a folder the tool made protected take the access its parent passes down, for itself and
// every entry below it, in place of its own list (Linux: nothing is inherited; the mode stays).
bool InheritFromParent(const std::wstring& path);

} // namespace carryover
