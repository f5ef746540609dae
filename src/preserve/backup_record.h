// What the backup's record and path say, for both operations: which folder is the backup, whether
// its copy is whole, and what stands at the backup path without a record.
#pragma once

#include <string>

#include "preserve/file_op.h"
#include "preserve/folder_record.h"
#include "preserve/outcome.h"
#include "preserve/record.h"

namespace carryover {

// The backup path's last element is the serial number, which names the tool's record too.
FolderRecord RecordFor(const std::wstring& backupPath);

// The start both operations share: fill the path lists and test the source. When it is not a
// folder, nothing may be touched.
bool SourceIsFolder(const wchar_t* site, PathList& szFrom, PathList& szTo,
                    const std::wstring& source, const std::wstring& destination);

bool IsIncomplete(const FolderRecord& record);

// No RestoreData has run to its end since the recorded backup was made.
bool AwaitsRestore(const FolderRecord& record);
// A RestoreData ran to its end: whatever it kept, the product may have run on since.
void RestoreRan(const FolderRecord& record);

enum class AtBackupPath { Nothing, EarlierBackup, Squatter };

// What stands at the backup path without a record: a folder whose own owner is trusted may be the
// backup of an earlier version, which kept no record; anything else (a file, a link, a folder
// another account owns) was put there by someone else and is never read or touched.
AtBackupPath WhatStandsAt(const std::wstring& path);

// An earlier version's backup counts as one only when it also holds no link and no entry of an
// untrusted account. It is read, never deleted or moved.
bool IsEarlierBackup(const std::wstring& folder);

// The files were carried, but a link of the data folder was not: without it the data folder is
// not what it was.
Outcome LinkLost(Outcome outcome, const std::wstring& what);

// An operation's own result: 1 when anything is left at risk or was not there to carry.
int Result(const Outcome& outcome);

} // namespace carryover
