#include "preserve/data_folder.h"

#include <future>
#include <optional>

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

// A folder at the backup path that the record does not name may be the backup of an earlier
// version, which kept no record: it counts as one only when it holds no link and no entry of an
// untrusted account. It is read, never deleted or moved.
bool IsEarlierBackup(const std::wstring& folder) {
    return !Describe(folder).link && !FirstUnsafeEntry(folder);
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
    if (!MoveRecorded(record, L"Kept." + name, *older.held, older.path, aside)) {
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
// folder that only lost files is the remnant of an installation cut short while deleting it.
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
    return FirstChangedRemaining(older.path, std::wstring(szFrom)) ? Older::Aside : Older::Stays;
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

Outcome Backup(const PathList& szFrom, const PathList& szTo) {
    const FolderRecord record = RecordFor(szTo);
    std::wstring note;
    bool setAside = false;
    if (std::optional<Outcome> older = ClearOlderBackup(record, szFrom, szTo, note, setAside))
        return *older;
    OwnFolder backup = MakeOwn(record, kBackupRole, szTo, true, kBackupSite, L"backup folder");
    if (!backup)
        return NotSaved(std::wstring(L"the backup folder cannot be made at ") + szTo);
    RecordSaved(record, std::wstring(szFrom));
    const DataLinks links = FindLinks(std::wstring(szFrom));
    if (!RecordLinks(record, links.carried))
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

// A data folder made since holds the product's defaults, perhaps under the customer's file
// names: it moves to a random name of its own beside the data folder, recorded, where no run of
// the tool deletes it, and the backup wins. On Windows a folder with a file open below it (a
// service still running) cannot be renamed.
std::optional<std::wstring> SetMadeFolderAside(const FolderRecord& record, HeldFolder& data,
                                               const PathList& szTo) {
    const std::wstring name = RandomName();
    const std::wstring aside = std::wstring(szTo) + L".kept." + name;
    if (!MoveRecorded(record, L"Kept." + name, data, std::wstring(szTo), aside)) {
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
    bool kept = false;   // a data folder stays as it is
    bool copied = false; // and it is the restore's own copy, from a run cut short
    std::wstring aside;  // where a data folder made since was set aside
};

// What stands in the way of the restore: nothing when the data folder is to stay as it is or was
// set aside, else the outcome that keeps the backup.
std::optional<Outcome> ClearDataFolder(const FolderRecord& record, const OwnFolder& backup,
                                       const PathList& szFrom, const PathList& szTo,
                                       InPlace& found) {
    found.kept = TestFolder(kRestoreSite, szTo) && !ClearedEmptyFolder(record, szFrom, szTo);
    if (!found.kept)
        return std::nullopt;
    HeldFolder data(szTo);
    switch (WhichDataFolder(record, bool(backup), data)) {
    case DataFolder::Saved:
        found.copied = ListsPending(record);
        if (KeptFolderUnchanged(std::wstring(szFrom), std::wstring(szTo)))
            return std::nullopt;
        return NotRestored(L"the data folder the installation kept differs from the backup",
                           szFrom);
    case DataFolder::MadeSince:
        found.copied = IsCopyOf(std::wstring(szTo), std::wstring(szFrom));
        if (found.copied)
            return std::nullopt;
        if (std::optional<std::wstring> moved = SetMadeFolderAside(record, data, szTo)) {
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
    return std::nullopt;
}

// Until the data folder holds all of the backup, on the disk, the backup is the only copy. Only
// a backup of the tool's own is removed then; an earlier version's stays where it is.
Outcome Restore(const FolderRecord& record, OwnFolder& backup, const PathList& szFrom,
                const PathList& szTo) {
    if (!BackupIsSafe(szFrom))
        return NotRestored(L"the backup is not safe to use", szFrom);
    ClearEmptyAside(record);
    InPlace found;
    if (std::optional<Outcome> blocked = ClearDataFolder(record, backup, szFrom, szTo, found))
        return *blocked;
    const bool kept = found.kept;
    const std::wstring& aside = found.aside;
    if (!kept && backup)
        MarkListsPending(record);
    std::wstring amount;
    if (!kept && !RestoreTree(record, szFrom, szTo, amount))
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
    if (!aside.empty())
        restored = CarriedWithCopyAside(restored.text +
                                        L"; the data folder made since is kept aside at " + aside);
    if (!backup) {
        TRACE("RestoreDataAtInstallEnd", WRN, L"Older backup left in place: %s", szFrom);
        return Warned(restored.text + L"; the older backup is left in " + szFrom);
    }
    if (!linked)
        return LinkLost(restored, L"; a link was not made again, the backup is kept in " +
                                      std::wstring(szFrom));
    if (!RemoveOwn(record, backup)) {
        Outcome left = AtRisk(restored.text + L"; the backup could not be removed from " + szFrom);
        left.setAside = restored.setAside;
        return left;
    }
    ForgetSaved(record);
    ForgetLinks(record);
    RemoveLists(record, kRestoreSite);
    return restored;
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
    return Result(outcome);
}

// The backup is the one the record names; without one, what stands at the backup path.
int RestoreDataAtInstallEnd(std::wstring strSource, std::wstring strDestination, Outcome& outcome) {
    TRACE_SCOPE("RestoreDataAtInstallEnd");
    const FolderRecord record = RecordFor(strSource);
    OwnFolder backup = FindOwn(record, kBackupRole, kRestoreSite);
    PathList szFrom, szTo;
    if (!SourceIsFolder(kRestoreSite, szFrom, szTo, backup ? backup.path : strSource,
                        strDestination)) {
        outcome = NothingThere(L"no backup to restore");
        return 1;
    }
    outcome = Restore(record, backup, szFrom, szTo);
    return Result(outcome);
}

} // namespace carryover
