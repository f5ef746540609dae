#include "preserve/moved_backup.h"

#include "platform/durable.h"
#include "platform/held_folder.h"
#include "preserve/backup_record.h"
#include "preserve/data_links.h"
#include "preserve/path_parts.h"
#include "preserve/record.h"
#include "preserve/saved_folder.h"
#include "preserve/saved_lists.h"
#include "preserve/tree_copy.h"
#include "trace/trace.h"

namespace carryover {

namespace {

// The rename lost with a power cut, or refused: the backup still stands under its recorded name.
bool BackupStillThere(const FolderRecord& record, const FolderIdentity& identity) {
    const std::optional<RecordedFolder> backup = record.Read(kBackupRole);
    return backup && HeldFolder(backup->path, HeldFolder::kIdentityOnly).Identity() == identity;
}

void ForgetMove(const FolderRecord& record) {
    record.Forget(kMovedRole);
    record.Flush();
}

// The move's end in the outcome: what is left at risk, or that the backup is gone. A link that
// could not be made keeps the move recorded, its access back, for the next RestoreData to try
// again, as the copy course keeps its backup.
Outcome Finished(const FolderRecord& record, ListsPut access, bool linked, const wchar_t* site,
                 const std::wstring& dataFolder, const PlacedCopy& placed) {
    // The files' data was on the disk since the backup was made; the move changed the name and
    // the entries it wrote.
    if (!MakeChangesDurable(site, dataFolder, placed.Written()))
        return AtRisk(L"data folder moved into place, but it cannot be written through to the "
                      L"disk; the next run finishes the move");
    Outcome moved = Done(L"data folder restored (moved into place)");
    if (access == ListsPut::KeptClosed)
        moved = RestoredClosed(moved);
    if (!linked) {
        ListsPutBack(record);
        record.Flush();
        return LinkLost(moved, L"; a link was not made again, which the next RestoreData tries");
    }
    if (!ForgetMovedBackup(record))
        return AtRisk(L"data folder moved into place, but the record of the move cannot be "
                      L"cleared; the next run finishes it");
    return moved;
}

} // namespace

bool OnVolumeOfPlace(const OwnFolder& backup, const PathList& szTo) {
    const HeldFolder parent(ParentOf(std::wstring(szTo)), HeldFolder::kIdentityOnly);
    if (parent.IsHeld() &&
        FolderIdentity::SameVolume(parent.Identity()->volume, backup.Identity()->volume))
        return true;
    TRACE("RestoreDataAtInstallEnd", WRN,
          parent.IsHeld() ? L"Backup on another volume than the data folder, copied back: %s"
                          : L"Cannot tell the volume of the data folder's place, copied back: %s",
          backup.path);
    return false;
}

// The restored copy's record is written with the move's, so that a BackupData after a run cut
// short takes the moved backup for the data folder it stands for, never for one made since.
bool MoveIntoPlace(const FolderRecord& record, OwnFolder& backup, const PathList& szTo,
                   PlacedCopy& placed) {
    const std::optional<FolderIdentity> identity = backup.Identity();
    RecordRestoredCopy(record, std::wstring(szTo), *backup.held);
    if (!record.Commit(kMovedRole, {std::wstring(szTo), identity}))
        return false;
    backup.held->Release();
    auto root = std::make_unique<HeldFolder>(backup.path, HeldFolder::kHoldToPlace);
    if (root->IsHeld() && root->Identity() == identity &&
        RenameWhenFree(kRestoreSite, *root, backup.path, std::wstring(szTo))) {
        placed.Adopt(std::move(root));
        return true;
    }
    if (!root->IsHeld() || root->Identity() != identity) {
        TRACE("RestoreDataAtInstallEnd", ERR, L"Cannot hold folder: %s", backup.path);
        root = std::make_unique<HeldFolder>(backup.path);
    }
    // The copy course reads and then deletes it: held as before until then.
    backup.held = std::move(root);
    ForgetMove(record);
    return false;
}

// The move's record goes first, on the disk, before what it needs: a power cut in between must
// never leave a move recorded whose saved access is gone, which would close the data folder again.
bool ForgetMovedBackup(const FolderRecord& record) {
    record.Forget(kMovedRole);
    record.Forget(kBackupRole);
    if (!record.Flush()) {
        TRACE("RestoreDataAtInstallEnd", WRN, L"Cannot clear the record of the move in HKLM\\%s",
              record.Key());
        return false;
    }
    ForgetSaved(record);
    ForgetLinks(record);
    RemoveLists(record, kRestoreSite);
    return true;
}

// The data folder is the backup, under the data folder's name: its access, links and name go on
// the disk, then the backup's record goes.
Outcome PutMovedInPlace(const FolderRecord& record, const RecordedFolder& moved, PlacedCopy& placed,
                        const wchar_t* site) {
    // Its access opens the folder to users: after a power cut that lost the rename, that would
    // be the backup, under its own name, which the move takes to be closed.
    if (!FlushEntry(ParentOf(moved.path)))
        return AtRisk(L"data folder moved into place, but the move cannot be written through to "
                      L"the disk; the next run finishes it");
    // Only the folders on the way to what the run writes by path are held, before anything opens
    // the folder to users: the links' places here, the saved entries' as their access is read.
    placed.HoldOnTheWayTo(moved.path, RecordedLinkPlaces(record));
    const ListsPut access = PutBackLists(record, moved.identity, placed, moved.path);
    if (access == ListsPut::Failed)
        return AtRisk(L"data folder moved into place without its permissions, which the next run "
                      L"puts back; until then only SYSTEM and the Administrators can open it");
    const bool linked = LinksMadeAgain(record, moved.path, placed);
    return Finished(record, access, linked, site, moved.path, placed);
}

std::optional<Outcome> FinishMove(const FolderRecord& record, const std::wstring& dataFolder,
                                  const wchar_t* site) {
    const std::optional<RecordedFolder> moved = record.Read(kMovedRole);
    if (!moved || !moved->identity)
        return std::nullopt;
    if (BackupStillThere(record, *moved->identity) || moved->path != dataFolder) {
        ForgetMove(record);
        return std::nullopt;
    }
    if (HeldFolder(dataFolder, HeldFolder::kIdentityOnly).Identity() != moved->identity) {
        // Neither the backup nor the data folder carries its identity: nothing the move made is
        // left to finish.
        WriteTrace(TRACE_RECORD_AT(site, WRN),
                   L"The moved backup is neither the data folder nor the backup, forgotten: %s",
                   dataFolder);
        ForgetMove(record);
        return std::nullopt;
    }
    PlacedCopy placed;
    if (!placed.HoldRoot(dataFolder) || placed.Root().Identity() != moved->identity)
        return AtRisk(L"data folder moved into place without its permissions, and it cannot be "
                      L"held to put them back; the next run finishes the move");
    WriteTrace(TRACE_RECORD_AT(site, WRN), L"Finishing the move of the backup into place: %s",
               dataFolder);
    return PutMovedInPlace(record, *moved, placed, site);
}

bool MovePending(const FolderRecord& record) {
    return record.Read(kMovedRole).has_value();
}

} // namespace carryover
