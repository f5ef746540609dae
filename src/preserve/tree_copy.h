// The steps every copy of a folder tree takes, in the backup and in the restore: the copy into a
// folder the tool made, its check, and its flush.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "preserve/file_op.h"
#include "preserve/held_tree.h"

namespace carryover {

inline constexpr const wchar_t* kBackupSite = L" (BackupDataAtInstallBegin)";
inline constexpr const wchar_t* kRestoreSite = L" (RestoreDataAtInstallEnd)";

BOOL TestFolder(const wchar_t* site, const wchar_t* path);

// Copies every entry of `szFrom` but those at `links` (relative to it: its links, and whatever
// else is left out, with all below it) into `szTo`, a folder the tool made, so that they inherit
// its protection; true when the copy is complete and, in an elevated run, every entry is the
// Administrators'. `amount` then tells what the copy holds, for the outcome record. Otherwise it
// says why not, for the outcome and its event: "not enough free space on …" when the volume of
// `szTo` cannot take the copy, asked before anything is copied; else "the copy is incomplete: "
// and the first entry the copy lacks with why (a file another process holds, a full disk).
//
// With `walked`, the walk that found the links and holds every folder of `szFrom`: what the copy
// holds that the walk did not list and that came through a link made since, or through a folder
// made since, is removed from the copy, and the copy fails.
bool CopyEntries(const wchar_t* site, const PathList& szFrom, const PathList& szTo,
                 std::wstring& amount, const std::set<std::wstring>& links = {},
                 const HeldTree* walked = nullptr);

// The other copy may be deleted (the data folder by the installation, the backup by the restore)
// only once this one is on the disk, not in the system's cache.
bool MakeDurable(const wchar_t* site, const std::wstring& folder);

// A folder the tool renamed, whose contents it did not write: its new name on the disk.
bool MakeRenameDurable(const wchar_t* site, const std::wstring& folder);
// A folder the tool renamed whose files were on the disk before, and of whose entries it changed
// only those at `relatives` (their access, or links made): those and its new name on the disk.
bool MakeChangesDurable(const wchar_t* site, const std::wstring& folder,
                        const std::vector<std::wstring>& relatives);

// The files the tree below `folder` holds (links are not counted), for the outcome record.
std::wstring AmountIn(const std::wstring& folder);

} // namespace carryover
