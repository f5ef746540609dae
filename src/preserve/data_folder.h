// The product's data folder, carried across an installation through a backup folder.
#pragma once

#include <string>

namespace carryover {

// Replaces the backup strDir2 with a fresh copy of the data folder strDir1. 0 on success.
int BackupDataAtInstallBegin(std::wstring strSource, std::wstring strDestination);

// Copies the backup back when the installation left no data folder, then removes the backup.
// 0 on success; on a failed copy the backup stays for the next run.
int RestoreDataAtInstallEnd(std::wstring strSource, std::wstring strDestination);

} // namespace carryover
