// The tool's record of one installation (HKLM\SOFTWARE\NORVAKE\Carryover\<serial>, see
// folder_record.h), as a whole: the name of every value, what it stands for, and the states the
// values make together. Each value but Links names one folder, "<identity> <path>", or "- <path>"
// while the folder is about to be made.
//
// The states, as a run finds them. A state is read from which values are present; values of the
// tool's folders set aside (Aside, Kept.<hex>) and the Emptied value of a restore under way stand
// beside any state and change none.
//
//   NONE
//     No Backup, Moved or Earlier value. Nothing the record names holds the only copy of the data
//     but the folders kept aside, which no run deletes.
//
//   COPYING (a BackupData under way, or one that failed or was cut short)
//     Backup and Incomplete. Incomplete is on the disk, flushed with Backup's "- <path>", before
//     the folder is made, so no run takes that folder for a whole copy: a RestoreData copies it
//     back and keeps it, or drops it when the data folder it was copied from is in place; a
//     BackupData keeps it aside or replaces it, and keeps it as it is over an empty data folder.
//     Incomplete names the backup's path and identity, and AwaitsRestore, Saved and Links are on
//     the disk, before the first entry is copied; Lists once the copy is made.
//
//   SAVED, AWAITING ITS RESTORE
//     Backup and AwaitsRestore with the same identity, no Incomplete, no Moved. The backup is
//     whole and written through to the disk; Saved names the data folder it was copied from
//     (absent when that could not be identified), Links the links it was made without, Lists the
//     folder of its saved access. No RestoreData ran to its end since: a data folder made since
//     was made within the installation and holds none of the customer's later work.
//
//   SAVED, KEPT BY A RESTORE
//     Backup without AwaitsRestore: a RestoreData ran to its end and kept the backup (the data
//     folder the installation kept differs, a copy back failed, a link was not made again, ...).
//     What the backup guarantees is unchanged, but the product may have run on since, and a data
//     folder made since may hold the customer's later work.
//
//   RESTORING BY COPY
//     Backup with Lists.Pending, which names the same folder as Lists and is on the disk before
//     the copy starts (without saved access there is no Lists.Pending, and the state reads as
//     SAVED). The copy is made under Staging, which is never taken for data and which the next
//     restore removes; Saved is rewritten to name the copy, and flushed, before the copy takes the
//     data folder's name (or before an empty data folder in place is filled), and Staging goes
//     only once that rename is on the disk. From then on the data folder that carries the Saved
//     identity is the restore's own copy, still to get its access back. The backup itself is
//     untouched until the data folder holds all of it, on the disk.
//
//   MOVING
//     Moved, naming the data folder's path and the backup's identity, with Backup still at the
//     backup's own path, Saved naming the backup's identity at the data folder's path, and
//     Lists.Pending: all on the disk before the rename. Either the backup stands at its recorded
//     path or the data folder carries its identity; the run that finds Moved finishes the move.
//
//   MOVED WITH A LINK STILL TO MAKE
//     Moved and Backup without Lists.Pending: the data folder carries the backup's identity, its
//     access and name are on the disk, and a link recorded in Links could not be made again. The
//     next RestoreData makes it; the next BackupData drops the move, and its new backup records
//     the links as they are.
//
//   READING AN EARLIER VERSION'S BACKUP
//     Earlier, naming the tool's own copy of a backup an earlier version left at the backup path
//     without a record. The earlier backup is only read; the copy goes when the restore ends,
//     whatever its outcome, and a copy a run cut short left goes before the next restore.
//
// AwaitsRestore goes at the end of every RestoreData, whatever the state [RestoreRan]; only SAVED
// is told apart by it. The transitions, and the functions that make them:
//
//   NONE -> COPYING                  [MakeBackup, through MakeOwn; then RecordSaved, RecordLinks]
//   COPYING -> NONE                  [MakeBackup: the backup folder cannot be made]
//   COPYING -> SAVED, AWAITING       [Backup: Incomplete forgotten once MakeDurable is done,
//                                     flushed by BackupDataAtInstallBegin]
//   COPYING -> NONE                  [DropIncomplete: the data folder it came from is in place]
//   COPYING, SAVED -> NONE           [ClearOlderBackup, through RemoveOwn: a BackupData replaces
//                                     the older backup, and MakeBackup follows]
//   COPYING, SAVED -> NONE           [ClearOlderBackup, through KeepAside (Kept.<hex>): the older
//                                     backup kept aside, and MakeBackup follows]
//   COPYING, SAVED -> NONE           [FindOwn: the recorded backup is gone, WRN]
//   SAVED, AWAITING -> SAVED, KEPT   [RestoreRan]
//   SAVED -> NONE                    [Restore, through RemoveOwn and ForgetBackup: the data folder
//                                     the installation kept holds the backup unchanged]
//   SAVED -> RESTORING BY COPY       [MarkListsPending; RestoreTree, through MakeOwn (Staging) and
//                                     MoveIntoPlace (restore_tree.cpp); or RestoreInPlace]
//   SAVED -> MOVING                  [MarkListsPending; MoveIntoPlace (moved_backup.cpp)]
//   RESTORING BY COPY -> NONE        [Restore, through RemoveOwn and ForgetBackup]
//   RESTORING BY COPY -> itself      [Restore: the copy, its access, a link or its write-through
//                                     failed, and the backup is kept; the next restore finds its
//                                     own copy in place by Saved and Lists.Pending, or none]
//   MOVING -> RESTORING BY COPY      [MoveIntoPlace, through ForgetMove: the rename refused]
//   MOVING -> RESTORING BY COPY      [FinishMove, through ForgetMove: the rename never reached the
//                                     disk, the data folder is another, or neither folder carries
//                                     the moved identity]
//   MOVING -> NONE                   [PutMovedInPlace, through Finished and ForgetMovedBackup]
//   MOVING -> MOVED WITH A LINK      [PutMovedInPlace, through Finished and ListsPutBack]
//   MOVED WITH A LINK -> NONE        [FinishMove, through PutMovedInPlace and ForgetMovedBackup;
//                                     or UnfinishedRestore, through ForgetMovedBackup]
//   NONE -> READING AN EARLIER       [EarlierCopy, through MakeOwn (Earlier)]
//   READING AN EARLIER -> NONE       [~EarlierCopy, or RemoveEarlierCopy, through RemoveOwn]
#pragma once

#include <string>

namespace carryover {

// The tool's own backup, which RestoreData restores. A folder of the tool's own counts as one only
// while what stands at its path carries the identity recorded for it.
inline constexpr wchar_t kBackupRole[] = L"Backup";

// Present from before the backup is made until its copy is whole and on the disk: a copy that
// failed, or a run cut short, leaves it, and no restore takes that copy for a whole one.
inline constexpr wchar_t kIncompleteRole[] = L"Incomplete";

// Present from the backup's making until a RestoreData runs to its end with it: while it is
// there, the installation that made the backup was cut short (a power cut, a kill, an installer
// stopped between its two runs), and a data folder made since cannot hold the product's later
// work, only what came after the cut.
inline constexpr wchar_t kAwaitsRestoreRole[] = L"AwaitsRestore";

// The data folder the backup was copied from, by its identity; from the moment a restore's copy
// (or the moved backup) is about to take the data folder's name, that copy instead. Absent when
// the data folder could not be identified: the operations then compare names.
inline constexpr wchar_t kSavedRole[] = L"Saved";

// Not a folder: a list of texts, one for each link of the data folder that the backup was made
// without ("folder \cache -> D:\Cache"), so that all links change in a single write. On the disk
// before the copy starts; absent when the data folder holds no link.
inline constexpr wchar_t kLinksRole[] = L"Links";

// The folder beside the backup, `<backup>.lists`, that holds the data folder's saved access,
// bound to the backup by the backup's identity in its first line. Made once the copy is made.
inline constexpr wchar_t kListsRole[] = L"Lists";

// The same folder as Lists, once a restore has begun to put the backup back: the data folder that
// carries the Saved identity is then the restore's own copy, still to get its access back. Goes
// with the saved access, or once the access is back on a moved backup whose link is still to make.
inline constexpr wchar_t kListsPendingRole[] = L"Lists.Pending";

// The data folder's path and the backup's identity, on the disk from just before a restore
// renames the backup into place until its access, links and name are on the disk; Backup keeps
// the backup's own path meanwhile.
inline constexpr wchar_t kMovedRole[] = L"Moved";

// A restore's copy before it takes the data folder's name: never data. Goes once the rename is on
// the disk.
inline constexpr wchar_t kStagingRole[] = L"Staging";

// An empty data folder renamed aside for a restore, recorded before the rename; goes once its
// removal is on the disk.
inline constexpr wchar_t kEmptiedRole[] = L"Emptied";

// `<backup path>.aside`, the tool's protected folder that holds the data folders set aside. Made
// the first time it is needed, on the disk before a data folder is renamed into it; never removed.
inline constexpr wchar_t kAsideRole[] = L"Aside";

// The tool's copy of a backup an earlier version left, `<backup path>.earlier`, read in its place;
// removed when the restore ends.
inline constexpr wchar_t kEarlierRole[] = L"Earlier";

// Not a folder: the id (16 hexadecimal digits) of the installation whose BackupData made the
// backup, for the events of its RestoreData and its rollback. Written by every BackupData, never
// forgotten: the next installation's replaces it.
inline constexpr wchar_t kInstallationRole[] = L"Installation";

// An older backup, or a data folder made since, kept aside under a random name of its own:
// recorded before the rename, which is on the disk before the next change. No run of the tool
// deletes it; an administrator recovers its files.
inline constexpr wchar_t kKeptRolePrefix[] = L"Kept.";

// The value of one folder kept aside, named by the random name (16 hexadecimal digits) its path
// ends with.
inline std::wstring KeptRole(const std::wstring& name) {
    return kKeptRolePrefix + name;
}

} // namespace carryover
