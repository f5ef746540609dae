#include "preserve/data_folder.h"

#include <algorithm>
#include <optional>

#include "platform/access.h"
#include "platform/platform.h"
#include "preserve/backup_safety.h"
#include "preserve/tree_check.h"
#include "preserve/tree_walk.h"
#include "trace/steps.h"

namespace carryover {

namespace {

// A list of one path ended by two zeros, the form the shell's file operation takes.
using PathList = wchar_t[1024];

constexpr const wchar_t* kBackupSite = L" (BackupDataAtInstallBegin)";
constexpr const wchar_t* kRestoreSite = L" (RestoreDataAtInstallEnd)";

void FillList(PathList& list, const std::wstring& path) {
    std::fill(std::begin(list), std::end(list), L'\0');
    wsprintfW(list, L"%s", path.c_str());
}

// One shell file operation, silent: no progress, no question, no error box, no recycle bin.
bool FileOp(UINT wFunc, const wchar_t* pFrom, const wchar_t* pTo) {
    TRACE_SCOPE("FileOp");
    SHFILEOPSTRUCTW request{};
    request.hwnd = nullptr;
    request.wFunc = wFunc;
    request.pFrom = pFrom;
    request.pTo = pTo;
    request.fFlags = FOF_NO_UI;
    int nRet = SHFileOperationW(&request);
    TRACE("FileOp", TRC, L"nRet = 0x%x, fAnyOperationsAborted = %d", nRet,
          request.fAnyOperationsAborted);
    if (nRet == 0 && !request.fAnyOperationsAborted)
        return true;
    TraceFailure(TRACE_RECORD("FileOp", TRC));
    return false;
}

BOOL TestFolder(const wchar_t* site, const wchar_t* path) {
    BOOL bRet = PathIsDirectoryW(path);
    WriteTrace(TRACE_RECORD_AT(site, TRC), L"bRet = %d", bRet);
    return bRet;
}

// The start both operations share: fill the path lists and test the source. When it is not a
// folder, nothing may be touched.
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

// A link planted at the backup path would lead the delete and the copy to its target: the link
// goes, what it points to stays.
void RemovePlantedLink(const PathList& szTo) {
    if (RemoveLink(szTo)) // only ever a link: a folder or a file there is left alone
        TRACE("BackupDataAtInstallBegin", WRN, L"Removed link: %s", szTo);
}

// The copy was made with the folder's inherited access, which lets any user add files; from now
// on only the system, the administrators and this account may touch it.
bool ProtectBackup(const PathList& szTo) {
    if (RestrictToOwners(szTo))
        return true;
    TRACE("BackupDataAtInstallBegin", ERR, L"Cannot protect backup: %s", szTo);
    return false;
}

// A backup that holds a link or an entry of another account may have been planted by a user to
// reach files or folders the tool's rights would open to them.
bool BackupIsSafe(const PathList& szFrom) {
    std::optional<std::wstring> unsafe = FirstUnsafeEntry(szFrom);
    if (!unsafe)
        return true;
    TRACE("RestoreDataAtInstallEnd", ERR, L"Refusing unsafe backup: %s", *unsafe);
    return false;
}

// A copy counts only when the destination holds every folder and file of the source.
bool CopyTree(const wchar_t* site, const PathList& szFrom, const PathList& szTo) {
    bool copied = FileOp(FO_COPY, szFrom, szTo);
    if (auto missing = FirstMissingPath(szFrom, szTo)) {
        WriteTrace(TRACE_RECORD_AT(site, ERR), L"Copy incomplete: %s", *missing);
        return false;
    }
    return copied;
}

// A run cut short leaves its copy under the staging name; it is never taken for data.
void ClearUnfinishedCopy(const PathList& szStaging) {
    if (!IsFolder(Describe(szStaging).attributes))
        return;
    TRACE("RestoreDataAtInstallEnd", WRN, L"Removing unfinished copy: %s", szStaging);
    FileOp(FO_DELETE, szStaging, nullptr);
}

// The copy goes to a folder beside the data folder and takes the data folder's name only once it
// is complete. A run cut short (a kill, a power loss) thus never leaves a partial data folder,
// which the next run would take for one the installation kept, deleting the rest with the backup.
bool RestoreTree(const PathList& szFrom, const PathList& szTo) {
    PathList szStaging;
    FillList(szStaging, std::wstring(szTo) + L".carryover-partial");
    ClearUnfinishedCopy(szStaging);
    bool restored = CopyTree(kRestoreSite, szFrom, szStaging);
    if (restored && !MoveFileW(szStaging, szTo)) {
        TRACE("RestoreDataAtInstallEnd", ERR, L"Cannot rename %s", szStaging);
        restored = false;
    }
    if (!restored && TestFolder(kRestoreSite, szStaging)) // what the failed copy made
        FileOp(FO_DELETE, szStaging, nullptr);
    return restored;
}

} // namespace

int BackupDataAtInstallBegin(std::wstring strSource, std::wstring strDestination) {
    TRACE_SCOPE("BackupDataAtInstallBegin");
    PathList szFrom, szTo;
    if (!SourceIsFolder(kBackupSite, szFrom, szTo, strSource, strDestination))
        return 1;
    RemovePlantedLink(szTo);
    bool deleted = !TestFolder(kBackupSite, szTo) || FileOp(FO_DELETE, szTo, nullptr);
    bool copied = CopyTree(kBackupSite, szFrom, szTo); // tried even when the delete failed
    bool protectedBackup = copied && ProtectBackup(szTo);
    return deleted && protectedBackup ? 0 : 1;
}

int RestoreDataAtInstallEnd(std::wstring strSource, std::wstring strDestination) {
    TRACE_SCOPE("RestoreDataAtInstallEnd");
    PathList szFrom, szTo;
    if (!SourceIsFolder(kRestoreSite, szFrom, szTo, strSource, strDestination) ||
        !BackupIsSafe(szFrom))
        return 1;
    // On a failed copy the backup is the only copy: it stays for the next run.
    if (!TestFolder(kRestoreSite, szTo) && !RestoreTree(szFrom, szTo))
        return 1;
    return FileOp(FO_DELETE, szFrom, nullptr) ? 0 : 1;
}

} // namespace carryover
