/*
 * Ties a backup to one data folder by its file-system identity. Backup and restore both write that
 * identity under the same role, the later one replacing the earlier, and WhichDataFolder compares
 * it with a folder held now. The last two functions compare the trees entry by entry instead and
 * need no record.
 */
#include "preserve/saved_folder.h"

#include <optional>

#include "preserve/record.h"
#include "preserve/tree_check.h"
#include "preserve/tree_copy.h"
#include "trace/trace.h"

namespace carryover {

namespace {

// A value left from an earlier backup would name another folder: without one, the operations
// compare names.
void WriteSaved(const FolderRecord& record, const std::wstring& dataFolder,
                const HeldFolder& folder, const wchar_t* site) {
    if (folder.IsHeld() && record.Write(kSavedRole, {dataFolder, folder.Identity()}))
        return;
    record.Forget(kSavedRole);
    WriteTrace(TRACE_RECORD_AT(site, WRN), L"Cannot record the data folder's identity: %s",
               dataFolder);
}

} // namespace

void RecordSaved(const FolderRecord& record, const std::wstring& dataFolder) {
    WriteSaved(record, dataFolder, HeldFolder(dataFolder, HeldFolder::kIdentityOnly), kBackupSite);
}

void RecordRestoredCopy(const FolderRecord& record, const std::wstring& dataFolder,
                        const HeldFolder& copy) {
    WriteSaved(record, dataFolder, copy, kRestoreSite);
}

void ForgetSaved(const FolderRecord& record) {
    record.Forget(kSavedRole);
}

DataFolder WhichDataFolder(const FolderRecord& record, bool ownBackup, const HeldFolder& data) {
    std::optional<RecordedFolder> saved = ownBackup ? record.Read(kSavedRole) : std::nullopt;
    // Both sides need an identity before they are compared: two absent ones could otherwise
    // compare equal and pass for Saved.
    if (!saved || !saved->identity || !data.IsHeld())
        return DataFolder::Unknown;
    return data.Identity() == saved->identity ? DataFolder::Saved : DataFolder::MadeSince;
}

bool KeptFolderUnchanged(const std::wstring& backup, const std::wstring& dataFolder) {
    std::optional<ChangedEntry> changed = FirstChangedEntry(backup, dataFolder);
    if (!changed)
        return true;
    TRACE("RestoreDataAtInstallEnd", ERR, L"Data folder differs from the backup: %s, %s",
          changed->path, changed->how);
    return false;
}

bool IsCopyOf(const std::wstring& folder, const std::wstring& backup) {
    // The second check runs the other way round: with a in the backup and a, b in the folder, the
    // first finds nothing changed, and only the second finds b.
    return !FirstChangedEntry(backup, folder) && !FirstMissingName(folder, backup);
}

} // namespace carryover
