#include "preserve/data_folder.h"

#include <algorithm>
#include <future>
#include <optional>

#include "platform/access.h"
#include "platform/held_folder.h"
#include "platform/platform.h"
#include "platform/test_hooks.h"
#include "preserve/backup_record.h"
#include "preserve/backup_safety.h"
#include "preserve/data_links.h"
#include "preserve/file_op.h"
#include "preserve/folder_record.h"
#include "preserve/moved_backup.h"
#include "preserve/outcome.h"
#include "preserve/own_folder.h"
#include "preserve/record.h"
#include "preserve/restore_tree.h"
#include "preserve/saved_folder.h"
#include "preserve/saved_lists.h"
#include "preserve/set_aside.h"
#include "preserve/tree_check.h"
#include "preserve/tree_copy.h"
#include "preserve/tree_walk.h"
#include "trace/steps.h"

namespace carryover {

namespace {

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
    if (!MoveRecorded(record, KeptRole(name), *older.held, older.path, aside, kBackupSite)) {
        TRACE("BackupDataAtInstallBegin", ERR, L"Cannot keep the older backup aside: %s",
              older.path);
        return std::nullopt;
    }
    TRACE("BackupDataAtInstallBegin", WRN, L"Older backup kept aside as %s", aside);
    // The new backup is made next: after a power cut the rename must not be the one change the
    // disk lost.
    return MakeRenameDurable(kBackupSite, aside) ? std::optional(aside) : std::nullopt;
}

Outcome NotSaved(const std::wstring& why) {
    return AtRisk(L"data folder NOT saved: " + why);
}

std::wstring KeptText(const std::wstring& where) {
    return L"; the older backup, which holds files the data folder lacks, kept at " + where;
}

std::wstring AsideText(const std::wstring& where) {
    return L"; the older backup kept aside at " + where;
}

enum class Older { Replace, Stays, Aside, ByNames, DataAside };

// The older backup against the data folder it was made from, when the record says which that
// was: a folder made since may hold the product's defaults under the customer's file names, and a
// folder that only lost files, every one it kept unchanged, is the remnant of an installation cut
// short while deleting it. An incomplete backup is never the whole of anything.
// A folder made since within the installation that made the backup (no RestoreData ran to its end
// after it) gives way to the backup, as the RestoreData would have it: only once a RestoreData
// kept the backup and the product ran on may the folder made since hold the customer's later
// work, and then both are kept.
Older WhatOfOlder(const FolderRecord& record, const OwnFolder& older, const PathList& szFrom,
                  const HeldFolder& data) {
    switch (WhichDataFolder(record, bool(older), data)) {
    case DataFolder::Unknown:
        return Older::ByNames;
    case DataFolder::MadeSince:
        if (IsCopyOf(std::wstring(szFrom), older.path))
            return Older::Replace;
        TRACE("BackupDataAtInstallBegin", WRN, L"Data folder made since the older backup: %s",
              szFrom);
        return AwaitsRestore(record) && !IsIncomplete(record) ? Older::DataAside : Older::Aside;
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

// The data folder made since goes into the tool's own folder for what is set aside, and the older
// backup stays the backup, for the RestoreData at the installation's end to bring back. A rename
// cannot leave its volume, and beside the data folder the installation would remove it: a data
// folder on another volume than the backup is saved as the backup instead, the older kept aside,
// so that every file stays where no installation removes it. Nothing when that is the course.
std::optional<Outcome> GiveWayToBackup(const FolderRecord& record, HeldFolder& data,
                                       const PathList& szFrom, const PathList& szTo,
                                       const std::wstring& older) {
    const OwnFolder home = AsideHome(record, std::wstring(szTo), kBackupSite);
    if (!home)
        return NotSaved(L"the folder for what is set aside cannot be made");
    if (!ReachesHome(home, data)) {
        TRACE("BackupDataAtInstallBegin", WRN,
              L"Data folder made since on another volume than %s, saved as the backup: %s",
              home.path, szFrom);
        return std::nullopt;
    }
    const std::wstring name = RandomName();
    const std::wstring aside = PlaceInHome(home, std::wstring(szFrom), name);
    if (!SetDataFolderAside(record, data, std::wstring(szFrom), aside, name, kBackupSite))
        return NotSaved(L"a data folder made since cannot be set aside from " +
                        std::wstring(szFrom));
    TRACE("BackupDataAtInstallBegin", WRN, L"Older backup stays the backup: %s", older);
    return CarriedWithCopyAside(L"data folder made since set aside at " + aside +
                                L"; the older backup, whose installation was cut short, stays "
                                L"the backup in " +
                                older + L" (" + AmountIn(older) + L")");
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
    // The folder whose identity decides is the one set aside, if any is.
    HeldFolder data(szFrom, HeldFolder::kIdentityOnly);
    Older fate = WhatOfOlder(record, older, szFrom, data);
    const bool byNames = fate == Older::ByNames;
    if (byNames)
        fate = OlderBackupHoldsMore(szFrom, path) ? Older::Aside : Older::Replace;
    if (fate == Older::Stays)
        return OlderStays(path);
    if (fate == Older::DataAside) {
        if (std::optional<Outcome> aside = GiveWayToBackup(record, data, szFrom, szTo, path))
            return aside;
        fate = Older::Aside;
    }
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
    if (!backup) {
        record.Forget(kIncompleteRole);
        return backup;
    }
    record.Write(kIncompleteRole, {backup.path, backup.held->Identity()});
    record.Write(kAwaitsRestoreRole, {backup.path, backup.held->Identity()});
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
    DataLinks links;
    HeldTree held;
    if (std::optional<std::wstring> unheld = FindLinks(std::wstring(szFrom), links, held))
        return NotSaved(L"a folder cannot be held: " + *unheld);
    AfterWalkForTest(std::wstring(szFrom));
    if (!RecordLinks(record, links.carried) || !record.Flush())
        return NotSaved(L"its links cannot be recorded");
    PathList szBackup;
    FillList(szBackup, backup.path);
    std::wstring amount;
    // The access is read on a walk of its own while the shell copies; every way out waits for it.
    std::future<ListsRead> lists =
        std::async(std::launch::async, [&szFrom] { return ListsRead(szFrom); });
    if (!CopyEntries(kBackupSite, szFrom, szBackup, amount, links.places, &held))
        return NotSaved(amount);
    held.Release();
    const ListsRead read = lists.get();
    if (!SaveLists(record, read, backup))
        note += L"; its permissions are not saved";
    else if (!read.Closed().empty())
        note += L"; the permissions of " + std::to_wstring(read.Closed().size()) +
                L" entries could not be read, and they are restored closed";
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

// A RestoreData cut short after it moved the backup into place left the data folder closed, with
// its saved access still recorded with the backup: it goes back first, or the new backup would
// save the closed access in place of the saved one. A move left with only a link to make again
// goes: the new backup records the data folder's links as they are, as it would after a copy.
std::optional<Outcome> UnfinishedRestore(const PathList& szFrom, const PathList& szTo) {
    const FolderRecord record = RecordFor(std::wstring(szTo));
    const std::optional<Outcome> finished = FinishMove(record, std::wstring(szFrom), kBackupSite);
    if (!finished || !MovePending(record))
        return std::nullopt;
    if (!ListsPending(record) && ForgetMovedBackup(record))
        return std::nullopt;
    return NotSaved(L"a restore cut short cannot be finished: " + finished->text);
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
    std::optional<Outcome> unfinished = UnfinishedRestore(szFrom, szTo);
    outcome = unfinished ? *unfinished : Backup(szFrom, szTo);
    RecordFor(strDestination).Flush();
    return Result(outcome);
}

} // namespace carryover
