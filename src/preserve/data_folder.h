// The product's data folder, carried across an installation through a backup folder.
#pragma once

#include <string>

#include "preserve/outcome.h"

namespace carryover {

// Replaces the backup with a fresh copy of the data folder strDir1, made at strDir2 or, when
// something not of the tool's own stands there, beside it. 0 on success;
// `outcome` says what was saved, or what is not and why.
int BackupDataAtInstallBegin(std::wstring strSource, std::wstring strDestination, Outcome& outcome);

// Copies the backup back when the installation left no data folder, then removes the backup; with
// `moveWanted`, the tool's own backup is renamed into place instead where a rename can take it.
// 0 on success; on a failed copy the backup stays for the next run, and `outcome` says so.
int RestoreDataAtInstallEnd(std::wstring strSource, std::wstring strDestination, Outcome& outcome,
                            bool moveWanted = false);

} // namespace carryover
