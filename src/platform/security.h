// What an entry holds of its own access: its owner, the access entries set on it rather than
// passed down by its parent, and whether it takes those its parent passes down at all. A copy
// keeps none of it (new entries take what their new parent passes down), so the tool reads it
// from the data folder and puts it back on the copy. Auditing entries need a privilege the tool
// does not ask for: they are neither read nor written.
#pragma once

#include <optional>
#include <string>

#include "platform/held_folder.h"

namespace carryover {

struct OwnSecurity {
    // The owner, the entries set on the entry itself and the protected flag, as security
    // descriptor text (Linux: the stand-in's own text of the same form).
    std::wstring text;
    // It holds entries of its own or takes nothing from its parent: only then is it saved for an
    // entry below the data folder.
    bool ownEntries = false;
};

// Read from the entry itself, never through a link; nothing when it cannot be read. The text of
// an entry without entries of its own is left empty unless `always`: nobody keeps it.
std::optional<OwnSecurity> ReadOwnSecurity(const std::wstring& path, bool always);

// Sets the entries and the protected flag that `text` holds; an entry that is not protected
// takes, beside them, what its parent passes down, and passes its own down to the entries below
// it that only inherit. The entry at `path` is opened without following a link and refused when
// it is one; its read-only mark stays as it was, and what it then holds is read back, through the
// same open. Only the last element of a path is not followed: the caller holds every folder above
// it.
bool ApplyOwnEntries(const std::wstring& path, const std::wstring& text);
// The same through a hold on a folder to be placed.
bool ApplyOwnEntries(const HeldFolder& folder, const std::wstring& text);

// Makes the owner in `text` the entry's owner, opened as above. Another account than the
// caller's or the Administrators needs the restore privilege (Linux: root), held for as long as a
// RestorePrivilege lives.
bool ApplyOwner(const std::wstring& path, const std::wstring& text);
bool ApplyOwner(const HeldFolder& folder, const std::wstring& text);

// What an entry whose own access cannot be read gets back in the restore: protected, full control
// for SYSTEM and the Administrators alone, owned by the Administrators. Closed rather than open:
// a list the tool cannot read may have shut every user out.
std::wstring ClosedSecurityText(bool folder);

// Enables the backup privilege on the calling thread alone while it lives, when the process's
// token holds it (an elevated administrator's or LocalSystem's), so that reading an entry's
// access needs no right its list grants; other threads (the shell's copy) run as before.
class BackupPrivilegeOnThisThread {
  public:
    BackupPrivilegeOnThisThread();
    ~BackupPrivilegeOnThisThread();
    BackupPrivilegeOnThisThread(const BackupPrivilegeOnThisThread&) = delete;
    BackupPrivilegeOnThisThread& operator=(const BackupPrivilegeOnThisThread&) = delete;

  private:
    bool impersonating_ = false;
};

// Enables the restore privilege while it lives, when the token holds it (an elevated
// administrator's or LocalSystem's), and returns it to its earlier state.
class RestorePrivilege {
  public:
    RestorePrivilege();
    ~RestorePrivilege();
    RestorePrivilege(const RestorePrivilege&) = delete;
    RestorePrivilege& operator=(const RestorePrivilege&) = delete;

  private:
    bool enabled_ = false;
};

} // namespace carryover
