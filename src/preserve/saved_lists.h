// The data folder's own access: its owner, its access entries and whether it takes those its
// parent passes down, and the same for every entry below it that holds entries of its own. A
// copy keeps none of it, so it is saved with the backup, in a protected folder of the tool's own
// beside it (outside the data tree, whose names the backup's must stay), and put back on the
// restored copy before the backup goes.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "preserve/folder_record.h"
#include "preserve/outcome.h"
#include "preserve/own_folder.h"
#include "preserve/placed_copy.h"

namespace carryover {

// One entry's access, and where it lies below the data folder ("" for the folder itself).
struct SavedAccess {
    std::wstring text;
    std::wstring relative;
};

// The access of the data folder, then of each entry below it that holds entries of its own, in
// the order a walk meets them, so that a folder's come before those of the entries below it.
// Links are never entered: they have none. Reading it takes a walk of its own, which reads only,
// so it may go while the data folder is copied; it reads with the backup privilege where the
// token holds it. An entry gone by the time its access is read is left out. One whose access
// still cannot be read is saved closed (ClosedSecurityText), never left to take its new place's
// access: a list the tool cannot read may have shut every user out.
class ListsRead {
  public:
    explicit ListsRead(const std::wstring& dataFolder);
    // A folder that could not be listed: what is below it cannot be vouched for.
    const std::optional<std::wstring>& Unreadable() const { return unreadable_; }
    const std::vector<SavedAccess>& Saved() const { return saved_; }
    // The entries saved closed, for the trace.
    const std::vector<std::wstring>& Closed() const { return closed_; }

  private:
    bool AddOwn(const std::wstring& path, const std::wstring& relative, bool always);

    std::vector<SavedAccess> saved_;
    std::vector<std::wstring> closed_;
    std::optional<std::wstring> unreadable_;
};

// Saves the access read, bound to the backup it goes with; what was saved with an earlier backup
// goes first. False, with WRN, when it cannot be saved.
bool SaveLists(const FolderRecord& record, const ListsRead& lists, const OwnFolder& backup);

enum class ListsPut { Applied, NoneSaved, KeptClosed, Failed };

// Puts the access saved with the backup of identity `backup` back on `dataFolder`, its copy
// `placed` there and held: each entry's own, the data folder's last, then the owners, with the
// restore privilege. Without a backup of the tool's own (an earlier version's, which saved none),
// the data folder takes what its parent passes down, with WRN. The tool's own backup whose saved
// access is missing, bound to another backup or unreadable leaves the copy with the tool's
// protected access: ERR, KeptClosed. An owner that cannot be set is a WRN; an entry whose access
// cannot be set is an ERR, and Failed; one no longer there, or a link now, is left as it is, WRN.
ListsPut PutBackLists(const FolderRecord& record, const std::optional<FolderIdentity>& backup,
                      PlacedCopy& placed, const std::wstring& dataFolder);

// The restore's outcome where the access was KeptClosed: the data is whole and on the disk, only
// its access is missing, which no later run could find either; the backup goes, and an
// administrator sets the access.
Outcome RestoredClosed(const Outcome& restored);

// The same once every folder of the copy is held; a copy from a run cut short, which `placed`
// does not hold yet, is held here first. Failed when a folder of it cannot be held.
ListsPut PutBackAccess(const FolderRecord& record, const std::optional<FolderIdentity>& backup,
                       PlacedCopy& placed, const std::wstring& dataFolder);

// The restore is about to copy the backup back: from then on, the data folder that carries the
// saved identity is its copy, which takes its access from the saved lists, not the data folder an
// installation kept, which has its own. Nothing when no lists were saved.
void MarkListsPending(const FolderRecord& record);
bool ListsPending(const FolderRecord& record);
// The saved access is back on the data folder, on the disk, while the backup is still recorded.
void ListsPutBack(const FolderRecord& record);

// The backup is gone, and what was saved with it goes too.
void RemoveLists(const FolderRecord& record, const wchar_t* site);

} // namespace carryover
