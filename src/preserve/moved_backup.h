// The restore's short course: the tool's own backup renamed into the data folder's place, where
// the copy course would copy it back and delete it. The backup is the tool's protected folder,
// recorded and on the disk since its copy was checked, so a rename on its volume gives the same
// end state in a time that does not grow with the data, without a second copy's space.
//
// A role of its own in the record names the data folder's path and the backup's identity from
// before the rename until the backup's access, links and name are on the disk: a run cut short at
// any point leaves either the backup under its recorded name or the data folder carrying its
// identity, and the next run, of either mode, finishes what this one began.
#pragma once

#include <optional>
#include <string>

#include "preserve/file_op.h"
#include "preserve/folder_record.h"
#include "preserve/outcome.h"
#include "preserve/own_folder.h"
#include "preserve/placed_copy.h"

namespace carryover {

// The backup and the data folder's parent are on one volume: a rename cannot leave its volume.
// WRN says why the backup is copied back when they are not, or when that cannot be told.
bool OnVolumeOfPlace(const OwnFolder& backup, const PathList& szTo);

// Records the move, then renames the backup into `szTo` through a hold on it, which `placed`
// takes over; nothing of its access is set before. False, with the record as it was, when the
// rename is refused after the staging rename's waits: the backup stays where it was.
bool MoveIntoPlace(const FolderRecord& record, OwnFolder& backup, const PathList& szTo,
                   PlacedCopy& placed);

// The backup `moved` names, renamed to its data folder's path and held in `placed`: once the
// rename is on the disk, its saved access goes back with every folder held, its links are made
// again, all of it goes on the disk, and then the backup and everything recorded with it are
// forgotten. What is left at risk stays recorded for the next run.
Outcome PutMovedInPlace(const FolderRecord& record, const RecordedFolder& moved, PlacedCopy& placed,
                        const wchar_t* site);

// The data folder took the backup's name and carries its access, links and name on the disk:
// the backup and everything recorded with it go. False, with WRN, when the record cannot say so,
// which leaves the move for the next run to finish.
bool ForgetMovedBackup(const FolderRecord& record);

// A move a run cut short. Nothing when none is recorded, or when the rename never reached the
// disk (the record of it goes, and the backup is the backup again); otherwise the outcome of
// finishing it: the saved access put back on the data folder that carries the backup's identity,
// the links made again, all of it on the disk, and the backup forgotten. `site` names the mode
// that finds it.
std::optional<Outcome> FinishMove(const FolderRecord& record, const std::wstring& dataFolder,
                                  const wchar_t* site);
// A move is recorded that no run has finished.
bool MovePending(const FolderRecord& record);

} // namespace carryover
