#include "preserve/data_folder.h"

#include <algorithm>
#include <future>
#include <optional>

#include "platform/access.h"
#include "platform/held_folder.h"
#include "platform/platform.h"
#include "preserve/backup_safety.h"
#include "preserve/data_links.h"
#include "preserve/file_op.h"
#include "preserve/folder_record.h"
#include "preserve/outcome.h"
#include "preserve/own_folder.h"
#include "preserve/restore_tree.h"
#include "preserve/saved_folder.h"
#include "preserve/saved_lists.h"
#include "preserve/tree_check.h"
#include "preserve/tree_copy.h"
#include "preserve/tree_walk.h"
#include "trace/steps.h"

namespace carryover {

namespace {

constexpr wchar_t kBackupRole[] = L"Backup";
// Present from before the backup is made until its copy is whole and on the disk: a copy that
// failed, or a run cut short, leaves it, and no restore takes that copy for a whole one.
constexpr wchar_t kIncompleteRole[] = L"Incomplete";
// A protected folder of the tool's own under C:\ProgramData that holds the data folders set
// aside, where no installation that replaces the install folder removes them.
constexpr wchar_t kAsideRole[] = L"Aside";

// The backup path's last element is the serial number, which names the tool's record too.
FolderRecord RecordFor(const std::wstring& backupPath) {
    return FolderRecord(backupPath.substr(backupPath.find_last_of(L'\\') + 1));
}

// The start both operations share: fill the path lists and test the source. When it is not a
// folder, nothing may be touched.
bool SourceIsFolder(const wchar_t* site, PathList& szFrom, PathList& szTo,
                    const std::wstring& source, const std::wstring& destination) {
    FillList(szFrom, source);
    FillList(szTo, destination);
    WriteTrace(TRACE_RECORD_AT(site, TRC), L"szFrom = %s, szTo = %s", szFrom, szTo);
    if (TestFolder(site, szFrom))
        return true;
    TraceFailure(TRACE_RECORD_AT(site, TRC));
    return false;
}

bool IsIncomplete(const FolderRecord& record) {
    return record.Read(kIncompleteRole).has_value();
}

enum class AtBackupPath { Nothing, EarlierBackup, Squatter };

// What stands at the backup path without a record: a folder whose own owner is trusted may be the
// backup of an earlier version, which kept no record; anything else (a file, a link, a folder
// another account owns) was put there by someone else and is never read or touched.
AtBackupPath WhatStandsAt(const std::wstring& path) {
    const EntryInfo info = Describe(path);
    if (info.attributes == INVALID_FILE_ATTRIBUTES)
        return AtBackupPath::Nothing;
    if (info.link || !IsFolder(info.attributes) ||
        !IsTrustedOwner(path, path.substr(0, path.find_last_of(L'\\'))))
        return AtBackupPath::Squatter;
    return AtBackupPath::EarlierBackup;
}

// An earlier version's backup counts as one only when it also holds no link and no entry of an
// untrusted account. It is read, never deleted or moved.
bool IsEarlierBackup(const std::wstring& folder) {
    return WhatStandsAt(folder) == AtBackupPath::EarlierBackup && !FirstUnsafeEntry(folder);
}

// A backup that holds a link or an entry of another account may have been planted by a user to
// reach files or folders the tool's rights would open to them.
bool BackupIsSafe(const PathList& szFrom) {
    std::optional<std::wstring> unsafe = FirstUnsafeEntry(szFrom);
    if (!unsafe)
        return true;
    TRACE("RestoreDataAtInstallEnd", ERR, L"Refusing unsafe backup: %s", *unsafe);
    return false;
}

// An older backup that holds a name the data folder lacks was kept by a restore that could not
// complete, and the data folder was made since by the product or its service: the backup then
// holds the only copy of those files.
bool OlderBackupHoldsMore(const PathList& szFrom, const std::wstring& older) {
    std::optional<std::wstring> lacking = FirstMissingName(older, szFrom);
    if (lacking)
        TRACE("BackupDataAtInstallBegin", WRN, L"Data folder lacks %s", *lacking);
    return lacking.has_value();
}

// A deletion cut short only ever removes: a data folder that holds a name the older backup lacks
// is the product's later state, not a remnant.
bool DataFolderHoldsMore(const PathList& szFrom, const std::wstring& older) {
    std::optional<std::wstring> more = FirstMissingName(std::wstring(szFrom), older);
    if (more)
        TRACE("BackupDataAtInstallBegin", WRN, L"Older backup lacks %s%s", szFrom,
              more->substr(older.size()));
    return more.has_value();
}

// An empty data folder beside a backup that holds entries was made by an installation or the
// product's service after a restore that could not run: the backup then holds the only copy of
// the data, and replacing it with nothing would destroy it.
bool BackupHoldsOnlyCopy(const PathList& szFrom, const std::wstring& older) {
    if (!IsEmptyFolder(szFrom) || IsEmptyFolder(older))
        return false;
    TRACE("BackupDataAtInstallBegin", WRN, L"Keeping backup over an empty data folder: %s", older);
    return true;
}

// The older backup moves to a random name of its own beside the backup path, recorded, where no
// run of the tool ever deletes it: an administrator recovers its files. A rename on the same
// volume keeps its protected list and its identity.
std::optional<std::wstring> KeepAside(const FolderRecord& record, OwnFolder& older,
                                      const PathList& szTo) {
    const std::wstring name = RandomName();
    const std::wstring aside = std::wstring(szTo) + L".kept." + name;
    if (!MoveRecorded(record, L"Kept." + name, *older.held, older.path, aside, kBackupSite)) {
        TRACE("BackupDataAtInstallBegin", ERR, L"Cannot keep the older backup aside: %s",
              older.path);
        return std::nullopt;
    }
    TRACE("BackupDataAtInstallBegin", WRN, L"Older backup kept aside as %s", aside);
    // The new backup is made next: after a power cut the rename must not be the one change the
    // disk lost.
    return MakeRenameDurable(kBackupSite, aside) ? std::optional(aside) : std::nullopt;
}

// The files were carried, but a link of the data folder was not: without it the data folder is
// not what it was.
Outcome LinkLost(Outcome outcome, const std::wstring& what) {
    outcome.level = ERR;
    outcome.text += what;
    return outcome;
}

Outcome NotSaved(const std::wstring& why) {
    return AtRisk(L"data folder NOT saved: " + why);
}

Outcome NotRestored(const std::wstring& why, const PathList& szFrom) {
    return AtRisk(L"data folder NOT restored: " + why + L"; the backup is kept in " + szFrom);
}

std::wstring KeptText(const std::wstring& where) {
    return L"; the older backup, which holds files the data folder lacks, kept at " + where;
}

std::wstring AsideText(const std::wstring& where) {
    return L"; the older backup kept aside at " + where;
}

enum class Older { Replace, Stays, Aside, ByNames };

// The older backup against the data folder it was made from, when the record says which that
// was: a folder made since may hold the product's defaults under the customer's file names, and a
// folder that only lost files, every one it kept unchanged, is the remnant of an installation cut
// short while deleting it. An incomplete backup is never the whole of anything.
Older WhatOfOlder(const FolderRecord& record, const OwnFolder& older, const PathList& szFrom) {
    HeldFolder data(szFrom);
    switch (WhichDataFolder(record, bool(older), data)) {
    case DataFolder::Unknown:
        return Older::ByNames;
    case DataFolder::MadeSince:
        if (IsCopyOf(std::wstring(szFrom), older.path))
            return Older::Replace;
        TRACE("BackupDataAtInstallBegin", WRN, L"Data folder made since the older backup: %s",
              szFrom);
        return Older::Aside;
    case DataFolder::Saved:
        break;
    }
    if (!OlderBackupHoldsMore(szFrom, older.path))
        return Older::Replace; // the product's own later state
    if (IsIncomplete(record)) {
        TRACE("BackupDataAtInstallBegin", WRN, L"Older backup is incomplete: %s", older.path);
        return Older::Aside;
    }
    const bool remnant = !DataFolderHoldsMore(szFrom, older.path) &&
                         !FirstChangedRemaining(older.path, std::wstring(szFrom));
    return remnant ? Older::Stays : Older::Aside;
}

Outcome OlderStays(const std::wstring& path) {
    TRACE("BackupDataAtInstallBegin", WRN, L"Older backup stays the backup: %s", path);
    return Warned(L"data folder lacks files of the older backup, which stays the backup (" +
                  AmountIn(path) + L")");
}

// What becomes of an older backup before the new one is made: nothing when it is to stay the
// backup, otherwise whatever the outcome must add about it. Only the tool's own is moved or
// deleted; an earlier version's stays where it is.
std::optional<Outcome> ClearOlderBackup(const FolderRecord& record, const PathList& szFrom,
                                        const PathList& szTo, std::wstring& note, bool& setAside) {
    OwnFolder older = FindOwn(record, kBackupRole, kBackupSite);
    const bool atPath = TestFolder(kBackupSite, szTo);
    const bool earlier = !older && atPath && IsEarlierBackup(szTo);
    const std::wstring path = older ? older.path : std::wstring(szTo);
    if (!older && !earlier)
        return std::nullopt;
    if (BackupHoldsOnlyCopy(szFrom, path))
        return Warned(L"data folder empty, the older backup kept (" + AmountIn(path) + L")");
    if (earlier) {
        const bool holdsMore = OlderBackupHoldsMore(szFrom, path);
        TRACE("BackupDataAtInstallBegin", WRN, L"Older backup left in place: %s", path);
        note = holdsMore ? KeptText(path) : L"";
        return std::nullopt;
    }
    Older fate = WhatOfOlder(record, older, szFrom);
    const bool byNames = fate == Older::ByNames;
    if (byNames)
        fate = OlderBackupHoldsMore(szFrom, path) ? Older::Aside : Older::Replace;
    if (fate == Older::Stays)
        return OlderStays(path);
    if (fate == Older::Replace)
        return RemoveOwn(record, older)
                   ? std::nullopt
                   : std::optional(NotSaved(L"the older backup cannot be removed from " + path));
    std::optional<std::wstring> aside = KeepAside(record, older, szTo);
    if (!aside)
        return NotSaved(L"the older backup cannot be kept aside");
    note = byNames ? KeptText(*aside) : AsideText(*aside);
    setAside = true;
    return std::nullopt;
}

// The backup is recorded, and marked incomplete, before anything goes into it; the mark goes
// only once the copy is whole and on the disk.
OwnFolder MakeBackup(const FolderRecord& record, const PathList& szTo) {
    record.Write(kIncompleteRole, {std::wstring(szTo), std::nullopt});
    OwnFolder backup = MakeOwn(record, kBackupRole, szTo, true, kBackupSite, L"backup folder");
    if (!backup)
        record.Forget(kIncompleteRole);
    else
        record.Write(kIncompleteRole, {backup.path, backup.held->Identity()});
    return backup;
}

Outcome Backup(const PathList& szFrom, const PathList& szTo) {
    const FolderRecord record = RecordFor(szTo);
    std::wstring note;
    bool setAside = false;
    if (std::optional<Outcome> older = ClearOlderBackup(record, szFrom, szTo, note, setAside))
        return *older;
    OwnFolder backup = MakeBackup(record, szTo);
    if (!backup)
        return NotSaved(std::wstring(L"the backup folder cannot be made at ") + szTo);
    RecordSaved(record, std::wstring(szFrom));
    const DataLinks links = FindLinks(std::wstring(szFrom));
    if (!RecordLinks(record, links.carried) || !record.Flush())
        return NotSaved(L"its links cannot be recorded");
    PathList szBackup;
    FillList(szBackup, backup.path);
    std::wstring amount;
    // The access is read on a walk of its own while the shell copies; every way out waits for it.
    std::future<ListsRead> lists =
        std::async(std::launch::async, [&szFrom] { return ListsRead(szFrom); });
    if (!CopyEntries(kBackupSite, szFrom, szBackup, amount, links.places))
        return NotSaved(L"the copy is incomplete");
    if (!SaveLists(record, lists.get(), backup))
        note += L"; its permissions are not saved";
    if (!MakeDurable(kBackupSite, backup.path))
        return NotSaved(L"the copy cannot be written through to the disk");
    record.Forget(kIncompleteRole);
    std::wstring saved = L"data folder saved (" + amount + L")";
    if (backup.path != szTo)
        saved += L" in " + backup.path;
    Outcome outcome = setAside       ? CarriedWithCopyAside(saved + note)
                      : note.empty() ? Done(saved)
                                     : Warned(saved + note);
    if (!links.AllCarried())
        return LinkLost(outcome, L"; a link in the data folder cannot be carried");
    return outcome;
}

// A data folder the installation left may have been made by it or by the product's service,
// empty or incomplete: then the backup still holds the only copy of what it lacks.
bool KeptFolderHoldsBackup(const PathList& szFrom, const PathList& szTo) {
    std::optional<std::wstring> missing = FirstMissingName(szFrom, szTo);
    if (!missing)
        return true;
    TRACE("RestoreDataAtInstallEnd", ERR, L"Data folder lacks %s", *missing);
    return false;
}

std::wstring LeafOf(const std::wstring& path) {
    return path.substr(path.find_last_of(L'\\') + 1);
}

// Where a data folder made since goes: into the tool's own protected folder under
// C:\ProgramData, where it keeps its own access and no installer removes it. A rename cannot
// leave its volume; a data folder on another volume is set aside beside itself, as the only place
// a rename reaches, and WRN says an installation may remove it there.
std::wstring AsidePlace(const FolderRecord& record, const HeldFolder& data, const PathList& szTo,
                        const std::wstring& home, const std::wstring& name) {
    OwnFolder place = FindOwn(record, kAsideRole, kRestoreSite);
    if (!place)
        place = MakeOwn(record, kAsideRole, home + L".aside", true, kRestoreSite,
                        L"folder for what is set aside");
    const std::wstring beside = std::wstring(szTo) + L".kept." + name;
    if (!place || !data.IsHeld()) {
        TRACE("RestoreDataAtInstallEnd", WRN, L"Setting aside beside the data folder: %s", beside);
        return beside;
    }
    if (!FolderIdentity::SameVolume(place.held->Identity()->volume, data.Identity()->volume)) {
        TRACE("RestoreDataAtInstallEnd", WRN,
              L"Data folder on another volume than %s, set aside beside it: %s", place.path,
              beside);
        return beside;
    }
    return place.path + L"\\" + LeafOf(std::wstring(szTo)) + L".kept." + name;
}

// A data folder made since holds the product's defaults, perhaps under the customer's file
// names: it moves to a random name of its own, recorded, where no run of the tool deletes it, and
// the backup wins. On Windows a folder with a file open below it (a service still running) cannot
// be renamed until the file is closed.
std::optional<std::wstring> SetMadeFolderAside(const FolderRecord& record, HeldFolder& data,
                                               const PathList& szTo, const std::wstring& home) {
    const std::wstring name = RandomName();
    const std::wstring aside = AsidePlace(record, data, szTo, home, name);
    if (!MoveRecorded(record, L"Kept." + name, data, std::wstring(szTo), aside, kRestoreSite)) {
        TRACE("RestoreDataAtInstallEnd", ERR, L"Cannot set aside the data folder made since: %s",
              szTo);
        return std::nullopt;
    }
    TRACE("RestoreDataAtInstallEnd", WRN, L"Data folder made since set aside as %s", aside);
    // The restore renames its copy into the freed name next: after a power cut the rename aside
    // must not be the one change the disk lost.
    return MakeRenameDurable(kRestoreSite, aside) ? std::optional(aside) : std::nullopt;
}

// What the restore finds at the data folder's path once it is out of its way.
struct InPlace {
    bool incomplete = false; // the backup is the copy of a BackupData that failed
    bool kept = false;       // a data folder stays as it is
    bool copied = false;     // and it is the restore's own copy, from a run cut short
    bool rollback = false;   // and the incomplete backup was made from it: nothing to restore
    bool fill = false;       // an empty data folder that cannot move takes the backup's entries
    std::wstring aside;      // where a data folder made since was set aside
};

// What stands in the way of the restore: nothing when the data folder is to stay as it is or was
// set aside, else the outcome that keeps the backup.
std::optional<Outcome> ClearDataFolder(const FolderRecord& record, const OwnFolder& backup,
                                       const PathList& szFrom, const PathList& szTo,
                                       const std::wstring& home, InPlace& found) {
    found.kept = TestFolder(kRestoreSite, szTo);
    if (found.kept) {
        const EmptyFolder empty = ClearEmptyFolder(record, szFrom, szTo);
        found.kept = empty == EmptyFolder::None;
        found.fill = empty == EmptyFolder::Stuck;
    }
    if (!found.kept)
        return std::nullopt;
    HeldFolder data(szTo);
    switch (WhichDataFolder(record, bool(backup), data)) {
    case DataFolder::Saved:
        if (found.incomplete) // a partial copy of it: compared by names below
            break;
        found.copied = ListsPending(record);
        if (KeptFolderUnchanged(std::wstring(szFrom), std::wstring(szTo)))
            return std::nullopt;
        return NotRestored(L"the data folder the installation kept differs from the backup",
                           szFrom);
    case DataFolder::MadeSince:
        found.copied = IsCopyOf(std::wstring(szTo), std::wstring(szFrom));
        if (found.copied)
            return std::nullopt;
        if (std::optional<std::wstring> moved = SetMadeFolderAside(record, data, szTo, home)) {
            found.aside = *moved;
            found.kept = false;
            return std::nullopt;
        }
        return NotRestored(
            L"a data folder made since cannot be set aside from " + std::wstring(szTo), szFrom);
    case DataFolder::Unknown:
        break;
    }
    if (!KeptFolderHoldsBackup(szFrom, szTo))
        return NotRestored(L"the installation left a data folder that lacks files of the backup",
                           szFrom);
    found.rollback = found.incomplete;
    return std::nullopt;
}

// The backup and everything recorded with it are gone.
void ForgetBackup(const FolderRecord& record) {
    ForgetSaved(record);
    ForgetLinks(record);
    RemoveLists(record, kRestoreSite);
    record.Forget(kIncompleteRole);
}

// The data folder a failed BackupData was copying is in place, holding every name of its partial
// copy (an installer's rollback, or an installation that kept it): nothing is to be restored.
Outcome DropIncomplete(const FolderRecord& record, OwnFolder& backup) {
    TRACE("RestoreDataAtInstallEnd", INF, L"Removing the incomplete backup: %s", backup.path);
    if (!RemoveOwn(record, backup))
        return Warned(L"nothing to restore, the data folder is in place; the incomplete backup "
                      L"could not be removed from " +
                      backup.path);
    ForgetBackup(record);
    return NothingThere(
        L"nothing to restore, the data folder is in place; the incomplete backup removed");
}

// With no data folder, the copy of a BackupData that failed is the best there is: restored, and
// kept, since it may lack what the failed run could not copy.
Outcome RestoredIncomplete(const std::wstring& amount, const PathList& szFrom) {
    TRACE("RestoreDataAtInstallEnd", ERR, L"Restored from an incomplete backup, which is kept: %s",
          szFrom);
    return AtRisk(L"data folder restored from an incomplete backup (" + amount +
                  L"); the backup is kept in " + std::wstring(szFrom));
}

bool CopyBack(const FolderRecord& record, const InPlace& found, const PathList& szFrom,
              const PathList& szTo, std::wstring& amount) {
    return found.fill ? RestoreInPlace(record, szFrom, szTo, amount)
                      : RestoreTree(record, szFrom, szTo, amount);
}

// Until the data folder holds all of the backup, on the disk, the backup is the only copy. Only
// a backup of the tool's own is removed then; an earlier version's stays where it is.
Outcome Restore(const FolderRecord& record, OwnFolder& backup, const PathList& szFrom,
                const PathList& szTo, const std::wstring& home) {
    if (!BackupIsSafe(szFrom))
        return NotRestored(L"the backup is not safe to use", szFrom);
    ClearEmptyAside(record);
    InPlace found;
    found.incomplete = backup && IsIncomplete(record);
    if (std::optional<Outcome> blocked = ClearDataFolder(record, backup, szFrom, szTo, home, found))
        return *blocked;
    if (found.rollback)
        return DropIncomplete(record, backup);
    const bool kept = found.kept;
    const std::wstring& aside = found.aside;
    if (!kept && backup)
        MarkListsPending(record);
    std::wstring amount;
    if (!kept && !CopyBack(record, found, szFrom, szTo, amount))
        return NotRestored(L"the copy back failed", szFrom);
    if ((!kept || found.copied) &&
        PutBackLists(record, backup, std::wstring(szTo)) == ListsPut::Failed)
        return AtRisk(L"data folder restored without its permissions; the backup is kept in " +
                      std::wstring(szFrom));
    // Only the tool's own backup has its links recorded with it.
    const bool linked = !backup || LinksMadeAgain(record, std::wstring(szTo));
    if (!MakeDurable(kRestoreSite, szTo))
        return NotRestored(L"the data folder cannot be written through to the disk", szFrom);
    Outcome restored = kept ? Done(L"data folder kept by the installation")
                            : Done(L"data folder restored (" + amount + L")");
    if (!kept && found.incomplete)
        restored = RestoredIncomplete(amount, szFrom);
    if (!aside.empty()) {
        restored.text += L"; the data folder made since is kept aside at " + aside;
        restored.setAside = true;
        restored.level = std::min(restored.level, WRN);
    }
    if (!backup) {
        TRACE("RestoreDataAtInstallEnd", WRN, L"Older backup left in place: %s", szFrom);
        return Warned(restored.text + L"; the older backup is left in " + szFrom);
    }
    if (restored.AtRisk())
        return restored;
    if (!linked)
        return LinkLost(restored, L"; a link was not made again, the backup is kept in " +
                                      std::wstring(szFrom));
    if (!RemoveOwn(record, backup)) {
        Outcome left = AtRisk(restored.text + L"; the backup could not be removed from " + szFrom);
        left.setAside = restored.setAside;
        return left;
    }
    ForgetBackup(record);
    return restored;
}

// A recorded backup whose folder no longer carries its identity is never read or deleted; with
// no data folder in place, the customer's data may be in it, and nobody else would be told.
Outcome MismatchedBackup(const OwnFolder& backup, const std::wstring& dataFolder) {
    if (PathIsDirectoryW(dataFolder.c_str()))
        return Warned(L"data folder kept by the installation; the recorded backup " + backup.path +
                      L" is not the one the tool made, left as it is");
    TRACE("RestoreDataAtInstallEnd", ERR,
          L"Recorded backup %s does not carry its identity; no data folder at %s", backup.path,
          dataFolder);
    return AtRisk(L"data folder NOT restored: the recorded backup " + backup.path +
                  L" is not the one the tool made (copied or restored from elsewhere?) and is "
                  L"left as it is; no data folder at " +
                  dataFolder);
}

// Something at the backup path that is neither the tool's own nor an earlier version's backup.
Outcome Squatter(const std::wstring& path) {
    TRACE("RestoreDataAtInstallEnd", WRN, L"Not a backup, never read: %s", path);
    Outcome outcome = NothingThere(L"no backup to restore; " + path +
                                   L" is not a backup of the tool's and is left as it is");
    outcome.level = WRN;
    return outcome;
}

int Result(const Outcome& outcome) {
    return outcome.level == INF ? 0 : 1;
}

} // namespace

int BackupDataAtInstallBegin(std::wstring strSource, std::wstring strDestination,
                             Outcome& outcome) {
    TRACE_SCOPE("BackupDataAtInstallBegin");
    PathList szFrom, szTo;
    if (!SourceIsFolder(kBackupSite, szFrom, szTo, strSource, strDestination)) {
        outcome = NothingThere(L"no data folder to save");
        return 1;
    }
    outcome = Backup(szFrom, szTo);
    RecordFor(strDestination).Flush();
    return Result(outcome);
}

// The backup is the one the record names; without one, what stands at the backup path.
int RestoreDataAtInstallEnd(std::wstring strSource, std::wstring strDestination, Outcome& outcome) {
    TRACE_SCOPE("RestoreDataAtInstallEnd");
    const FolderRecord record = RecordFor(strSource);
    OwnFolder backup = FindOwn(record, kBackupRole, kRestoreSite);
    const bool squatter =
        !backup && !backup.mismatched && WhatStandsAt(strSource) == AtBackupPath::Squatter;
    PathList szFrom, szTo;
    const bool recorded = backup || backup.mismatched;
    if (!SourceIsFolder(kRestoreSite, szFrom, szTo, recorded ? backup.path : strSource,
                        strDestination)) {
        outcome = backup.mismatched ? MismatchedBackup(backup, strDestination)
                  : squatter        ? Squatter(strSource)
                                    : NothingThere(L"no backup to restore");
        return 1;
    }
    outcome = backup.mismatched ? MismatchedBackup(backup, strDestination)
              : squatter        ? Squatter(strSource)
                                : Restore(record, backup, szFrom, szTo, strSource);
    record.Flush();
    return Result(outcome);
}

} // namespace carryover
