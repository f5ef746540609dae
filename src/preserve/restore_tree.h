// The restore's copy back: through a protected staging folder beside the data folder, renamed
// into place once complete; and an empty data folder cleared out of its way.
#pragma once

#include <string>

#include "preserve/file_op.h"
#include "preserve/folder_record.h"
#include "preserve/placed_copy.h"

namespace carryover {

// The staging folder's name: the data folder's with its first character replaced by a tilde (or,
// for a name that starts with one, a hyphen).
std::wstring StagingName(const PathList& szTo);

// Copies the backup `szFrom` to the data folder `szTo`, which does not exist; false, with nothing
// of the copy left, when it fails. `amount` tells what the copy holds, or, when it fails, which
// step failed, on which entry, and the system's error.
// The copy in place is held in `placed`.
bool RestoreTree(const FolderRecord& record, const PathList& szFrom, const PathList& szTo,
                 std::wstring& amount, PlacedCopy& placed);

// A run cut short between moving an empty data folder aside and removing it leaves it; it goes
// while it is empty.
void ClearEmptyAside(const FolderRecord& record);

// An empty data folder beside a backup that holds entries gives way to the restore: moved out of
// the way, or, when something holds it (a handle without delete sharing), filled in place.
enum class EmptyFolder { None, MovedAside, Stuck };
EmptyFolder ClearEmptyFolder(const FolderRecord& record, const PathList& szFrom,
                             const PathList& szTo);

// Copies the backup's entries into the empty data folder that could not move: nothing is merged,
// since it holds nothing. False when the copy is incomplete, `amount` telling why as above; what
// it copied stays, beside the backup, which stays too.
// The data folder is held in `placed`, closed to users before anything goes into it.
bool RestoreInPlace(const FolderRecord& record, const PathList& szFrom, const PathList& szTo,
                    std::wstring& amount, PlacedCopy& placed);

} // namespace carryover
