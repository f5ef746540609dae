#include "preserve/data_folder.h"

#include <algorithm>
#include <optional>

#include "platform/access.h"
#include "platform/held_folder.h"
#include "platform/platform.h"
#include "preserve/backup_record.h"
#include "preserve/backup_safety.h"
#include "preserve/data_links.h"
#include "preserve/earlier_backup.h"
#include "preserve/file_op.h"
#include "preserve/folder_record.h"
#include "preserve/moved_backup.h"
#include "preserve/outcome.h"
#include "preserve/own_folder.h"
#include "preserve/placed_copy.h"
#include "preserve/restore_tree.h"
#include "preserve/saved_folder.h"
#include "preserve/saved_lists.h"
#include "preserve/tree_check.h"
#include "preserve/tree_copy.h"
#include "preserve/tree_walk.h"
#include "trace/steps.h"

namespace carryover {

namespace {

// A protected folder of the tool's own under C:\ProgramData that holds the data folders set
// aside, where no installation that replaces the install folder removes them.
constexpr wchar_t kAsideRole[] = L"Aside";

Outcome NotRestored(const std::wstring& why, const PathList& szFrom) {
    return AtRisk(L"data folder NOT restored: " + why + L"; the backup is kept in " + szFrom);
}

// Not restored, and the data folder's place holds none of the backup's data: nothing, or a folder
// made since.
Outcome NothingInPlace(const std::wstring& why, const PathList& szFrom) {
    Outcome outcome = NotRestored(why, szFrom);
    outcome.notRestored = true;
    return outcome;
}

// Not restored before anything was read: a data folder in place stays as it is.
Outcome NotRead(const std::wstring& why, const PathList& szFrom, const PathList& szTo) {
    return PathIsDirectoryW(szTo) ? NotRestored(why, szFrom) : NothingInPlace(why, szFrom);
}

// The tool's own backup is closed to every other account: a link or an entry of another account
// in it was put there by something other than the tool, and what it leads to is not the data.
bool BackupIsSafe(const PathList& szFrom) {
    std::optional<std::wstring> unsafe = FirstUnsafeEntry(szFrom);
    if (!unsafe)
        return true;
    TRACE("RestoreDataAtInstallEnd", ERR, L"Refusing unsafe backup: %s", *unsafe);
    return false;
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

// How the backup is to come back: renamed into place where it can be, and whether its tree was
// checked for what no run of the tool puts there.
struct Course {
    bool move = false;
    bool checked = true;
};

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
// set aside, else the outcome that keeps the backup. `szFrom` is read, `szKept` named.
std::optional<Outcome> ClearDataFolder(const FolderRecord& record, const OwnFolder& backup,
                                       const PathList& szFrom, const PathList& szKept,
                                       const PathList& szTo, const std::wstring& home,
                                       InPlace& found) {
    found.kept = TestFolder(kRestoreSite, szTo);
    if (found.kept) {
        const EmptyFolder empty = ClearEmptyFolder(record, szFrom, szTo);
        found.kept = empty == EmptyFolder::None;
        found.fill = empty == EmptyFolder::Stuck;
    }
    if (!found.kept)
        return std::nullopt;
    HeldFolder data(szTo, HeldFolder::kIdentityOnly);
    switch (WhichDataFolder(record, bool(backup), data)) {
    case DataFolder::Saved:
        if (found.incomplete) // a partial copy of it: compared by names below
            break;
        found.copied = ListsPending(record);
        if (KeptFolderUnchanged(std::wstring(szFrom), std::wstring(szTo)))
            return std::nullopt;
        return NotRestored(L"the data folder the installation kept differs from the backup",
                           szKept);
    case DataFolder::MadeSince:
        found.copied = IsCopyOf(std::wstring(szTo), std::wstring(szFrom));
        if (found.copied)
            return std::nullopt;
        if (std::optional<std::wstring> moved = SetMadeFolderAside(record, data, szTo, home)) {
            found.aside = *moved;
            found.kept = false;
            return std::nullopt;
        }
        return NothingInPlace(
            L"a data folder made since cannot be set aside from " + std::wstring(szTo), szKept);
    case DataFolder::Unknown:
        break;
    }
    if (!KeptFolderHoldsBackup(szFrom, szTo))
        return NotRestored(L"the installation left a data folder that lacks files of the backup",
                           szKept);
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
              const PathList& szTo, std::wstring& amount, PlacedCopy& placed) {
    return found.fill ? RestoreInPlace(record, szFrom, szTo, amount, placed)
                      : RestoreTree(record, szFrom, szTo, amount, placed);
}

// The tool's own whole backup moves when it is wanted and a rename can take it to the data
// folder's empty place; otherwise it is copied back, and WRN says why.
bool MovedBack(const FolderRecord& record, bool moveWanted, OwnFolder& backup, const InPlace& found,
               const PathList& szKept, const PathList& szTo, PlacedCopy& placed) {
    if (!moveWanted || found.fill)
        return false;
    const wchar_t* why = !backup            ? L"An earlier version's backup is copied back: %s"
                         : found.incomplete ? L"An incomplete backup is copied back and kept: %s"
                                            : nullptr;
    if (why) {
        TRACE("RestoreDataAtInstallEnd", WRN, why, szKept);
        return false;
    }
    if (!OnVolumeOfPlace(backup, szTo))
        return false;
    if (MoveIntoPlace(record, backup, szTo, placed))
        return true;
    TRACE("RestoreDataAtInstallEnd", WRN, L"Cannot move the backup into place, copying it: %s",
          backup.path);
    return false;
}

void AddAside(Outcome& restored, const std::wstring& aside) {
    if (aside.empty())
        return;
    restored.text += L"; the data folder made since is kept aside at " + aside;
    restored.setAside = true;
    restored.level = std::min(restored.level, WRN);
}

// Until the data folder holds all of the backup, on the disk, the backup is the only copy. Only
// a backup of the tool's own is removed then; an earlier version's stays where it is, and what
// is read is the copy at `szFrom`, while every outcome names the backup at `szKept`.
Outcome Restore(const FolderRecord& record, OwnFolder& backup, const PathList& szFrom,
                const PathList& szKept, const PathList& szTo, const std::wstring& home,
                Course course) {
    ClearEmptyAside(record);
    InPlace found;
    found.incomplete = backup && IsIncomplete(record);
    if (std::optional<Outcome> blocked =
            ClearDataFolder(record, backup, szFrom, szKept, szTo, home, found))
        return *blocked;
    if (found.rollback)
        return DropIncomplete(record, backup);
    const bool kept = found.kept;
    const std::wstring& aside = found.aside;
    if (!kept && backup)
        MarkListsPending(record);
    std::wstring amount;
    PlacedCopy placed;
    if (!kept && MovedBack(record, course.move, backup, found, szKept, szTo, placed)) {
        Outcome moved =
            PutMovedInPlace(record, {std::wstring(szTo), backup.Identity()}, placed, kRestoreSite);
        AddAside(moved, aside);
        return moved;
    }
    if (!course.checked && !BackupIsSafe(szFrom))
        return NothingInPlace(L"the backup is not safe to use", szKept);
    if (!kept && !CopyBack(record, found, szFrom, szTo, amount, placed))
        return NothingInPlace(amount.empty() ? L"the copy back failed" : amount, szKept);
    const ListsPut access =
        !kept || found.copied ? PutBackAccess(record, backup.Identity(), placed, std::wstring(szTo))
                              : ListsPut::Applied;
    if (access == ListsPut::Failed)
        return AtRisk(L"data folder restored without its permissions; the backup is kept in " +
                      std::wstring(szKept));
    // Only the tool's own backup has its links recorded with it.
    const bool linked = !backup || LinksMadeAgain(record, std::wstring(szTo), placed);
    if (!MakeDurable(kRestoreSite, szTo))
        return NotRestored(L"the data folder cannot be written through to the disk", szKept);
    Outcome restored = kept ? Done(L"data folder kept by the installation")
                            : Done(L"data folder restored (" + amount + L")");
    if (!kept && found.incomplete)
        restored = RestoredIncomplete(amount, szKept);
    AddAside(restored, aside);
    if (!backup) {
        TRACE("RestoreDataAtInstallEnd", WRN, L"Older backup left in place: %s", szKept);
        return Warned(restored.text + L"; the older backup is left in " + szKept);
    }
    if (restored.AtRisk())
        return restored;
    if (!linked)
        return LinkLost(restored, L"; a link was not made again, the backup is kept in " +
                                      std::wstring(szKept));
    if (!RemoveOwn(record, backup)) {
        Outcome left = AtRisk(restored.text + L"; the backup could not be removed from " + szKept);
        left.setAside = restored.setAside;
        return left;
    }
    ForgetBackup(record);
    return access == ListsPut::KeptClosed ? RestoredClosed(restored) : restored;
}

// An earlier version's backup is read through a copy of the tool's own, which goes once the
// restore is done, whatever its outcome; a copy that a run cut short left goes first either way.
Outcome RestoreBackup(const FolderRecord& record, OwnFolder& backup, const PathList& szFrom,
                      const PathList& szTo, const std::wstring& home, bool moveWanted) {
    if (backup) {
        RemoveEarlierCopy(record);
        // The tool's own backup was closed to every other account before its first entry, so
        // nothing in it can lead elsewhere; its tree is read for that only where something may read
        // it by path: with a data folder in place to compare, or once a copy must be made after
        // all.
        const Course course{moveWanted, !moveWanted || PathIsDirectoryW(szTo)};
        return !course.checked || BackupIsSafe(szFrom)
                   ? Restore(record, backup, szFrom, szFrom, szTo, home, course)
                   : NotRead(L"the backup is not safe to use", szFrom, szTo);
    }
    const EarlierCopy copy(record, std::wstring(szFrom));
    if (!copy)
        return NotRead(copy.Why(), szFrom, szTo);
    return Restore(record, backup, copy.Path(), szFrom, szTo, home, Course{moveWanted});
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
    Outcome outcome = AtRisk(L"data folder NOT restored: the recorded backup " + backup.path +
                             L" is not the one the tool made (copied or restored from elsewhere?) "
                             L"and is left as it is; no data folder at " +
                             dataFolder);
    outcome.notRestored = true;
    return outcome;
}

// Something at the backup path that is neither the tool's own nor an earlier version's backup.
Outcome Squatter(const std::wstring& path) {
    TRACE("RestoreDataAtInstallEnd", WRN, L"Not a backup, never read: %s", path);
    Outcome outcome = NothingThere(L"no backup to restore; " + path +
                                   L" is not a backup of the tool's and is left as it is");
    outcome.level = WRN;
    return outcome;
}

} // namespace

// The backup is the one the record names; without one, what stands at the backup path.
int RestoreDataAtInstallEnd(std::wstring strSource, std::wstring strDestination, Outcome& outcome,
                            bool moveWanted) {
    TRACE_SCOPE("RestoreDataAtInstallEnd");
    const FolderRecord record = RecordFor(strSource);
    if (std::optional<Outcome> finished = FinishMove(record, strDestination, kRestoreSite)) {
        outcome = *finished;
        record.Flush();
        return Result(outcome);
    }
    OwnFolder backup = FindOwn(record, kBackupRole, kRestoreSite);
    const bool squatter =
        !backup && !backup.mismatched && WhatStandsAt(strSource) == AtBackupPath::Squatter;
    PathList szFrom, szTo;
    const bool recorded = backup || backup.mismatched;
    const bool found = SourceIsFolder(kRestoreSite, szFrom, szTo,
                                      recorded ? backup.path : strSource, strDestination);
    outcome = backup.mismatched ? MismatchedBackup(backup, strDestination)
              : squatter        ? Squatter(strSource)
              : found           ? RestoreBackup(record, backup, szFrom, szTo, strSource, moveWanted)
                                : NothingThere(L"no backup to restore");
    record.Flush();
    return found ? Result(outcome) : 1;
}

} // namespace carryover
