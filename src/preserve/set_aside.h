// A data folder made since, set aside rather than deleted: it may hold the product's defaults, or
// weeks of the customer's work, and only the customer or an administrator can tell which.
#pragma once

#include <optional>
#include <string>

#include "platform/held_folder.h"
#include "preserve/folder_record.h"
#include "preserve/own_folder.h"

namespace carryover {

// The tool's own protected folder under C:\ProgramData that holds the data folders set aside,
// `<backup path>.aside`, where no installation that replaces the install folder removes them;
// made the first time it is needed. Nothing when it can be neither found nor made.
OwnFolder AsideHome(const FolderRecord& record, const std::wstring& backupPath,
                    const wchar_t* site);

// Whether a rename can take the held data folder into the home: a rename never leaves its volume.
bool ReachesHome(const OwnFolder& home, const HeldFolder& data);

// The name a data folder takes inside the home.
std::wstring PlaceInHome(const OwnFolder& home, const std::wstring& dataFolder,
                         const std::wstring& name);

// Renames the held data folder to `aside`, recorded there as `Kept.<name>` first, so that a run
// cut short finds it either way, and puts the rename on the disk before the caller's next change:
// after a power cut the rename must not be the one change the disk lost. ERR when refused.
bool SetDataFolderAside(const FolderRecord& record, HeldFolder& data,
                        const std::wstring& dataFolder, const std::wstring& aside,
                        const std::wstring& name, const wchar_t* site);

} // namespace carryover
