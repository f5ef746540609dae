#include "preserve/set_aside.h"

#include "preserve/path_parts.h"
#include "preserve/record.h"
#include "preserve/tree_copy.h"
#include "trace/trace.h"

namespace carryover {

OwnFolder AsideHome(const FolderRecord& record, const std::wstring& backupPath,
                    const wchar_t* site) {
    OwnFolder home = FindOwn(record, kAsideRole, site);
    if (home)
        return home;
    home = MakeOwn(record, kAsideRole, backupPath + L".aside", true, site,
                   L"folder for what is set aside");
    // A data folder is renamed into it next: after a power cut that kept the rename but lost the
    // new folder's own name, the data folder would be gone with it.
    if (home && !MakeRenameDurable(site, home.path))
        return OwnFolder{};
    return home;
}

bool ReachesHome(const OwnFolder& home, const HeldFolder& data) {
    return home && data.IsHeld() &&
           FolderIdentity::SameVolume(home.held->Identity()->volume, data.Identity()->volume);
}

std::wstring PlaceInHome(const OwnFolder& home, const std::wstring& dataFolder,
                         const std::wstring& name) {
    return home.path + L"\\" + LeafOf(dataFolder) + L".kept." + name;
}

bool SetDataFolderAside(const FolderRecord& record, HeldFolder& data,
                        const std::wstring& dataFolder, const std::wstring& aside,
                        const std::wstring& name, const wchar_t* site) {
    if (!MoveRecorded(record, KeptRole(name), data, dataFolder, aside, site)) {
        WriteTrace(TRACE_RECORD_AT(site, ERR), L"Cannot set aside the data folder made since: %s",
                   dataFolder);
        return false;
    }
    WriteTrace(TRACE_RECORD_AT(site, WRN), L"Data folder made since set aside as %s", aside);
    return MakeRenameDurable(site, aside);
}

} // namespace carryover
