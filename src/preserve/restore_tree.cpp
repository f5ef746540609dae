#include "preserve/restore_tree.h"

#include "platform/durable.h"
#include "platform/error_text.h"
#include "platform/held_folder.h"
#include "platform/security.h"
#include "preserve/own_folder.h"
#include "preserve/path_parts.h"
#include "preserve/record.h"
#include "preserve/saved_folder.h"
#include "preserve/tree_copy.h"
#include "preserve/tree_walk.h"
#include "trace/trace.h"

namespace carryover {

namespace {

// A run cut short leaves its copy under the staging name; it is never taken for data. Only the
// tool's own staging folder goes: anything else there stays, and the copy cannot be made.
void ClearUnfinishedCopy(const FolderRecord& record) {
    OwnFolder staging = FindOwn(record, kStagingRole, kRestoreSite);
    if (!staging)
        return;
    TRACE("RestoreDataAtInstallEnd", WRN, L"Removing unfinished copy: %s", staging.path);
    RemoveOwn(record, staging);
}

// The staging folder stays closed to every other account until it is complete and has taken
// the data folder's name, so that nobody can hold a file open in it to stop the rename; its
// access is put back after that, through the hold that renamed it.
bool MoveIntoPlace(const FolderRecord& record, OwnFolder& staging, const PathList& szTo,
                   PlacedCopy& placed) {
    RecordRestoredCopy(record, std::wstring(szTo), *staging.held);
    record.Flush();
    const std::optional<FolderIdentity> identity = staging.held->Identity();
    staging.held->Release();
    auto root = std::make_unique<HeldFolder>(staging.path, HeldFolder::kHoldToPlace);
    if (!root->IsHeld() || root->Identity() != identity) {
        TRACE("RestoreDataAtInstallEnd", ERR, L"Cannot hold folder: %s", staging.path);
        return false;
    }
    if (!RenameWhenFree(kRestoreSite, *root, staging.path, std::wstring(szTo)))
        return false;
    placed.Adopt(std::move(root));
    // Forgotten once the rename is on the disk: a power cut must not leave the copy under the
    // staging name with no record that names it.
    if (FlushEntry(ParentOf(std::wstring(szTo))))
        record.Forget(staging.role);
    return true;
}

// RemoveDirectory takes the folder only while it is empty. Its value goes only once the removal
// is on the disk: after a power cut, a folder whose removal the disk lost would stand there with
// no record that names it.
bool RemoveEmptied(const FolderRecord& record, const std::wstring& aside) {
    if (!RemoveDirectoryW(aside.c_str()))
        return false;
    if (FlushEntry(ParentOf(aside)))
        record.Forget(kEmptiedRole);
    return true;
}

// Why a step of the copy back failed, for the outcome and its event: the step, the entry, and the
// error the system gave for it.
bool Failed(std::wstring& why, const std::wstring& step, const std::wstring& entry) {
    why = step + L": " + entry + L" (" + DescribeError(GetLastError()) + L")";
    return false;
}

} // namespace

// It is never the data folder's name and never longer, so that every path that fits in the data
// folder fits in the staging folder too. A character of two UTF-16 units goes whole, so that no
// half of it is left.
std::wstring StagingName(const PathList& szTo) {
    std::wstring staging(szTo);
    const std::size_t first = staging.find_last_of(L'\\') + 1;
    const bool pair = staging[first] >= 0xD800 && staging[first] <= 0xDBFF &&
                      first + 1 < staging.size() && staging[first + 1] >= 0xDC00 &&
                      staging[first + 1] <= 0xDFFF;
    staging.replace(first, pair ? 2 : 1, 1, staging[first] == L'~' ? L'-' : L'~');
    return staging;
}

// The copy goes to a folder beside the data folder, on the same volume, and takes the data
// folder's name only once it is complete. A run cut short (a kill, a power loss) thus never leaves
// a partial data folder, which the next run would take for one the installation kept. The copy's
// data is flushed before the rename: after a power cut, names over data still in the cache would
// pass for a folder the installation kept, and the next run would delete the backup.
bool RestoreTree(const FolderRecord& record, const PathList& szFrom, const PathList& szTo,
                 std::wstring& amount, PlacedCopy& placed) {
    PathList szStaging;
    FillList(szStaging, StagingName(szTo));
    ClearUnfinishedCopy(record);
    // A folder the record does not name at the staging name (an earlier version's unfinished
    // copy) stays; the copy goes beside it, under a longer name.
    OwnFolder staging =
        MakeOwn(record, kStagingRole, szStaging, true, kRestoreSite, L"staging folder");
    if (!staging)
        return Failed(amount, L"the staging folder cannot be made", std::wstring(szStaging));
    FillList(szStaging, staging.path);
    bool restored =
        CopyEntries(kRestoreSite, szFrom, szStaging, amount) &&
        (MakeDurable(kRestoreSite, szStaging) ||
         Failed(amount, L"the copy cannot be written through to the disk", staging.path)) &&
        (MoveIntoPlace(record, staging, szTo, placed) ||
         Failed(amount, L"the copy cannot take the data folder's name", staging.path));
    if (!restored && TestFolder(kRestoreSite, szStaging)) // what the failed copy made
        RemoveOwn(record, staging);
    return restored;
}

void ClearEmptyAside(const FolderRecord& record) {
    OwnFolder aside = FindOwn(record, kEmptiedRole, kRestoreSite);
    if (!aside)
        return;
    aside.held->Release();
    if (!RemoveEmptied(record, aside.path))
        return;
    TRACE("RestoreDataAtInstallEnd", WRN, L"Removed empty %s", aside.path);
}

// An empty data folder holds nothing to lose. It is renamed aside first: a folder another process
// holds open, with delete sharing, keeps its name until that handle closes even once it is
// deleted, and the restore's rename would find the name taken. The name aside is random and
// recorded first, so that nobody can take it beforehand and a run cut short finds it.
// RemoveDirectory removes only an empty folder: whatever lands in it meanwhile stays, aside.
EmptyFolder ClearEmptyFolder(const FolderRecord& record, const PathList& szFrom,
                             const PathList& szTo) {
    if (!IsEmptyFolder(szTo) || IsEmptyFolder(szFrom))
        return EmptyFolder::None;
    HeldFolder data(szTo, HeldFolder::kIdentityOnly);
    const std::wstring aside = std::wstring(szTo) + L".~" + RandomName();
    if (!data.IsHeld() || !MoveRecorded(record, kEmptiedRole, data, szTo, aside, kRestoreSite)) {
        TRACE("RestoreDataAtInstallEnd", WRN, L"Restoring into the empty data folder in place: %s",
              szTo);
        return EmptyFolder::Stuck;
    }
    TRACE("RestoreDataAtInstallEnd", WRN, L"Replacing empty data folder: %s", szTo);
    if (!RemoveEmptied(record, aside))
        TRACE("RestoreDataAtInstallEnd", WRN, L"Cannot remove %s", aside);
    return EmptyFolder::MovedAside;
}

// The empty folder may have granted users the right to add entries: it is closed through the
// hold first, and filled only if it is still empty then, as the staging folder would be.
bool RestoreInPlace(const FolderRecord& record, const PathList& szFrom, const PathList& szTo,
                    std::wstring& amount, PlacedCopy& placed) {
    const std::wstring dataFolder(szTo);
    if (!placed.HoldRoot(dataFolder))
        return Failed(amount, L"the empty data folder cannot be held", dataFolder);
    if (!ApplyOwnEntries(placed.Root(), ClosedSecurityText(true)))
        return Failed(amount, L"the empty data folder cannot be closed to users", dataFolder);
    if (!IsEmptyFolder(szTo)) {
        amount = L"the empty data folder is no longer empty: " + dataFolder;
        return false;
    }
    // From here on the data folder is the restore's own copy, which gets its access back as
    // the staging folder's would: a run cut short finds it so.
    RecordRestoredCopy(record, dataFolder, placed.Root());
    record.Flush();
    return CopyEntries(kRestoreSite, szFrom, szTo, amount);
}

} // namespace carryover
