#include "preserve/saved_folder.h"

#include <optional>

#include "preserve/tree_check.h"
#include "trace/trace.h"

namespace carryover {

namespace {

constexpr wchar_t kSavedRole[] = L"Saved";

} // namespace

void RecordSaved(const FolderRecord& record, const std::wstring& dataFolder) {
    HeldFolder data(dataFolder);
    if (data.IsHeld() && record.Write(kSavedRole, {dataFolder, data.Identity()}))
        return;
    // A value left from an earlier backup would name another folder.
    record.Forget(kSavedRole);
    TRACE("BackupDataAtInstallBegin", WRN, L"Cannot record the data folder's identity: %s",
          dataFolder);
}

void ForgetSaved(const FolderRecord& record) {
    record.Forget(kSavedRole);
}

DataFolder WhichDataFolder(const FolderRecord& record, bool ownBackup, const HeldFolder& data) {
    std::optional<RecordedFolder> saved = ownBackup ? record.Read(kSavedRole) : std::nullopt;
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
    return !FirstChangedEntry(backup, folder) && !FirstMissingName(folder, backup);
}

} // namespace carryover
