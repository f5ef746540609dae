// Which data folder a backup was copied from, by its identity on the file system: a data folder
// that does not carry it was made since by the installation, the product or its service, and may
// hold the product's defaults under the customer's file names.
#pragma once

#include <string>

#include "platform/held_folder.h"
#include "preserve/folder_record.h"

namespace carryover {

// Recorded with the backup; a data folder that cannot be identified leaves nothing recorded, and
// the operations fall back to comparing names.
void RecordSaved(const FolderRecord& record, const std::wstring& dataFolder);
// The restore's copy, about to take the data folder's name, is from then on the folder the
// backup stands for: a run cut short while it removes the backup finds its own copy, not one
// made since.
void RecordRestoredCopy(const FolderRecord& record, const std::wstring& dataFolder,
                        const HeldFolder& copy);
void ForgetSaved(const FolderRecord& record);

enum class DataFolder { Saved, MadeSince, Unknown };

// Whether the held data folder is the one the backup was copied from. Unknown for a backup that
// is not the tool's own or was made before the tool recorded identities.
DataFolder WhichDataFolder(const FolderRecord& record, bool ownBackup, const HeldFolder& data);

// The installation kept the data folder, and the product may have changed it since: true while it
// holds every entry of the backup with the same size and last write time (it may hold more);
// otherwise ERR names the first file that differs and how.
bool KeptFolderUnchanged(const std::wstring& backup, const std::wstring& dataFolder);

// Every entry of the backup in the folder unchanged, and nothing more: a copy of it.
bool IsCopyOf(const std::wstring& folder, const std::wstring& backup);

} // namespace carryover
