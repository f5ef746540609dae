/*
 * Judges a backup folder from two sources. Its record, found by the path's last element, tells
 * through its roles whether the copy is unfinished or still awaits a restore. The path itself is
 * judged by link, type and owner, then by its whole tree.
 */
#include "preserve/backup_record.h"

#include "platform/access.h"
#include "preserve/backup_safety.h"
#include "preserve/path_parts.h"
#include "preserve/tree_copy.h"
#include "preserve/tree_walk.h"
#include "trace/steps.h"

namespace carryover {

FolderRecord RecordFor(const std::wstring& backupPath) {
    return FolderRecord(LeafOf(backupPath));
}

bool SourceIsFolder(const wchar_t* site, PathList& szFrom, PathList& szTo,
                    const std::wstring& source, const std::wstring& destination) {
    FillList(szFrom, source);
    FillList(szTo, destination);
    WriteTrace(TRACE_RECORD_AT(site, TRC), L"szFrom = %s, szTo = %s", szFrom, szTo);
    if (TestFolder(site, szFrom))
        return true;
    TraceFailure(TRACE_RECORD_AT(site, TRC));
    return false;
}

bool IsIncomplete(const FolderRecord& record) {
    return record.Read(kIncompleteRole).has_value();
}

bool AwaitsRestore(const FolderRecord& record) {
    const std::optional<RecordedFolder> backup = record.Read(kBackupRole);
    const std::optional<RecordedFolder> awaits = record.Read(kAwaitsRestoreRole);
    // Two absent identities would compare equal, so the backup's must exist first; a mark left
    // from a backup with another identity does not count.
    return backup && awaits && backup->identity && awaits->identity == backup->identity;
}

void RestoreRan(const FolderRecord& record) {
    if (record.Read(kAwaitsRestoreRole))
        record.Forget(kAwaitsRestoreRole);
}

AtBackupPath WhatStandsAt(const std::wstring& path) {
    const EntryInfo info = Describe(path);
    // Tested first because INVALID_FILE_ATTRIBUTES has every bit set, the directory bit included.
    if (info.attributes == INVALID_FILE_ATTRIBUTES)
        return AtBackupPath::Nothing;
    if (info.link || !IsFolder(info.attributes) || !IsTrustedOwner(path, ParentOf(path)))
        return AtBackupPath::Squatter;
    return AtBackupPath::EarlierBackup;
}

bool IsEarlierBackup(const std::wstring& folder) {
    // The tree is walked only when the folder itself passes.
    return WhatStandsAt(folder) == AtBackupPath::EarlierBackup && !FirstUnsafeEntry(folder);
}

Outcome LinkLost(Outcome outcome, const std::wstring& what) {
    outcome.level = ERR;
    outcome.text += what;
    return outcome;
}

int Result(const Outcome& outcome) {
    // A warning gives 1 too, not just an error.
    return outcome.level == INF ? 0 : 1;
}

} // namespace carryover
