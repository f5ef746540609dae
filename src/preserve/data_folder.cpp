#include "preserve/data_folder.h"

#include <algorithm>
#include <optional>

#include "platform/access.h"
#include "platform/platform.h"
#include "preserve/backup_safety.h"
#include "preserve/durable_tree.h"
#include "preserve/outcome.h"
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

// A link planted at the backup path would make the backup folder's creation fail: the link goes,
// what it points to stays.
void RemovePlantedLink(const PathList& szTo) {
    if (RemoveLink(szTo)) // only ever a link: a folder or a file there is left alone
        TRACE("BackupDataAtInstallBegin", WRN, L"Removed link: %s", szTo);
}

// The backup goes only into a folder the tool has just made, closed to every other account from
// its first instant: anything else at that path (a file, a folder another account holds open or
// made after the delete) might let a user read the data or plant entries while it is copied.
bool CreateBackupFolder(const PathList& szTo) {
    if (CreateProtectedFolder(szTo))
        return true;
    TRACE("BackupDataAtInstallBegin", ERR, L"Cannot create backup folder: %s", szTo);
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
bool CheckCopy(const wchar_t* site, bool copied, const PathList& szFrom, const PathList& szTo) {
    if (auto missing = FirstMissingPath(szFrom, szTo)) {
        WriteTrace(TRACE_RECORD_AT(site, ERR), L"Copy incomplete: %s", *missing);
        return false;
    }
    return copied;
}

bool CopyTree(const wchar_t* site, const PathList& szFrom, const PathList& szTo) {
    return CheckCopy(site, FileOp(FO_COPY, szFrom, szTo), szFrom, szTo);
}

bool IsEmptyFolder(const std::wstring& folder) {
    return !FirstOffendingEntry(folder, [](const TreeEntry&) { return true; });
}

// The data folder's entries go into the backup folder the tool made, so that they inherit its
// protection; the shell takes a wildcard for "every entry". An empty folder has nothing to copy,
// and a wildcard that matches nothing is not a request every shell treats as done.
bool CopyEntries(const PathList& szFrom, const PathList& szTo) {
    if (IsEmptyFolder(szFrom))
        return CheckCopy(kBackupSite, true, szFrom, szTo);
    PathList szEntries;
    FillList(szEntries, std::wstring(szFrom) + L"\\*");
    return CheckCopy(kBackupSite, FileOp(FO_COPY, szEntries, szTo), szFrom, szTo);
}

// The other copy may be deleted (the data folder by the installation, the backup by the restore)
// only once this one is on the disk, not in the system's cache.
bool MakeDurable(const wchar_t* site, const PathList& szFolder) {
    std::optional<std::wstring> unflushed = FirstUnflushedPath(szFolder);
    if (!unflushed)
        return true;
    WriteTrace(TRACE_RECORD_AT(site, ERR), L"Cannot flush %s", *unflushed);
    return false;
}

// A run cut short leaves its copy under the staging name; it is never taken for data.
void ClearUnfinishedCopy(const PathList& szStaging) {
    if (!IsFolder(Describe(szStaging).attributes))
        return;
    TRACE("RestoreDataAtInstallEnd", WRN, L"Removing unfinished copy: %s", szStaging);
    FileOp(FO_DELETE, szStaging, nullptr);
}

// Security software opens freshly written files, and a folder that holds an open file cannot be
// renamed for that moment: a refusal is waited out for about ten seconds.
constexpr int kRenameAttempts = 100;
constexpr DWORD kRenamePause = 100; // milliseconds

bool IsPassingRefusal(DWORD error) {
    return error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED;
}

bool RenameWhenFree(const PathList& szStaging, const PathList& szTo) {
    for (int attempt = 1;; ++attempt) {
        if (MoveFileW(szStaging, szTo))
            return true;
        DWORD error = GetLastError();
        if (!IsPassingRefusal(error) || attempt == kRenameAttempts)
            break;
        if (attempt == 1)
            TRACE("RestoreDataAtInstallEnd", WRN, L"Rename refused (%u), retrying: %s", error,
                  szStaging);
        Sleep(kRenamePause);
    }
    TRACE("RestoreDataAtInstallEnd", ERR, L"Cannot rename %s", szStaging);
    return false;
}

// The copy goes to a folder beside the data folder and takes the data folder's name only once it
// is complete. A run cut short (a kill, a power loss) thus never leaves a partial data folder,
// which the next run would take for one the installation kept. The staging name is two
// characters longer than the data folder's, so that no path of the data nears the path limit.
bool RestoreTree(const PathList& szFrom, const PathList& szTo) {
    PathList szStaging;
    FillList(szStaging, std::wstring(szTo) + L".~");
    ClearUnfinishedCopy(szStaging);
    // The copy's data is flushed before it takes the data folder's name: after a power cut, names
    // over data still in the cache would pass for a folder the installation kept, and the next run
    // would delete the backup.
    bool restored = CopyTree(kRestoreSite, szFrom, szStaging) &&
                    MakeDurable(kRestoreSite, szStaging) && RenameWhenFree(szStaging, szTo);
    if (!restored && TestFolder(kRestoreSite, szStaging)) // what the failed copy made
        FileOp(FO_DELETE, szStaging, nullptr);
    return restored;
}

// A data folder the installation left may have been made by it or by the product's service,
// empty or incomplete: then the backup still holds the only copy of what it lacks.
bool KeptFolderHoldsBackup(const PathList& szFrom, const PathList& szTo) {
    std::optional<std::wstring> missing = FirstMissingName(szFrom, szTo);
    if (!missing)
        return true;
    TRACE("RestoreDataAtInstallEnd", ERR, L"Data folder lacks %s", *missing);
    return false;
}

// An empty data folder beside a backup that holds entries was made by an installation or the
// product's service after a restore that could not run: the backup then holds the only copy of
// the data, and replacing it with nothing would destroy it.
bool BackupHoldsOnlyCopy(const PathList& szFrom, const PathList& szTo) {
    if (!IsEmptyFolder(szFrom) || IsEmptyFolder(szTo))
        return false;
    TRACE("BackupDataAtInstallBegin", WRN, L"Keeping backup over an empty data folder: %s", szTo);
    return true;
}

// An empty data folder holds nothing to lose, so it gives way to the restore. RemoveDirectory
// removes only an empty folder: whatever lands in it meanwhile keeps it, and the backup with it.
bool ClearedEmptyFolder(const PathList& szFrom, const PathList& szTo) {
    if (!IsEmptyFolder(szTo) || IsEmptyFolder(szFrom) || !RemoveDirectoryW(szTo))
        return false;
    TRACE("RestoreDataAtInstallEnd", WRN, L"Replacing empty data folder: %s", szTo);
    return true;
}

// What the tree below `folder` holds, for the outcome record.
std::wstring AmountIn(const std::wstring& folder) {
    unsigned long long files = 0, bytes = 0;
    FirstOffendingEntry(folder, [&](const TreeEntry& entry) {
        if (!IsFolder(entry.attributes)) {
            ++files;
            bytes += entry.size;
        }
        return false;
    });
    return DescribeAmount(files, bytes);
}

Outcome NotSaved(const std::wstring& why) {
    return AtRisk(L"data folder NOT saved: " + why);
}

Outcome NotRestored(const std::wstring& why, const PathList& szFrom) {
    return AtRisk(L"data folder NOT restored: " + why + L"; the backup is kept in " + szFrom);
}

Outcome Backup(const PathList& szFrom, const PathList& szTo) {
    RemovePlantedLink(szTo);
    if (TestFolder(kBackupSite, szTo)) {
        if (BackupHoldsOnlyCopy(szFrom, szTo))
            return Warned(L"data folder empty, the older backup kept (" + AmountIn(szTo) + L")");
        FileOp(FO_DELETE, szTo, nullptr); // what it cannot delete, the creation below refuses
    }
    if (!CreateBackupFolder(szTo))
        return NotSaved(std::wstring(L"the backup folder cannot be made at ") + szTo);
    if (!CopyEntries(szFrom, szTo))
        return NotSaved(L"the copy is incomplete");
    if (!MakeDurable(kBackupSite, szTo))
        return NotSaved(L"the copy cannot be written through to the disk");
    return Done(L"data folder saved (" + AmountIn(szTo) + L")");
}

Outcome Restore(const PathList& szFrom, const PathList& szTo) {
    if (!BackupIsSafe(szFrom))
        return NotRestored(L"the backup is not safe to use", szFrom);
    // Until the data folder holds all of the backup, on the disk, the backup is the only copy.
    bool kept = TestFolder(kRestoreSite, szTo) && !ClearedEmptyFolder(szFrom, szTo);
    if (kept && !KeptFolderHoldsBackup(szFrom, szTo))
        return NotRestored(L"the installation left a data folder that lacks files of the backup",
                           szFrom);
    if (!kept && !RestoreTree(szFrom, szTo))
        return NotRestored(L"the copy back failed", szFrom);
    if (!MakeDurable(kRestoreSite, szTo))
        return NotRestored(L"the data folder cannot be written through to the disk", szFrom);
    Outcome restored = kept ? Done(L"data folder kept by the installation")
                            : Done(L"data folder restored (" + AmountIn(szTo) + L")");
    if (!FileOp(FO_DELETE, szFrom, nullptr))
        return AtRisk(restored.text + L"; the backup could not be removed from " + szFrom);
    return restored;
}

// The course both operations share once their scope is open: nothing is touched when the source
// is not a folder.
using FolderStep = Outcome (*)(const PathList& szFrom, const PathList& szTo);

int RunFolderStep(const wchar_t* site, const std::wstring& source, const std::wstring& destination,
                  const wchar_t* nothingThere, FolderStep step, Outcome& outcome) {
    PathList szFrom, szTo;
    if (!SourceIsFolder(site, szFrom, szTo, source, destination)) {
        outcome = Done(nothingThere);
        return 1;
    }
    outcome = step(szFrom, szTo);
    return outcome.level == INF ? 0 : 1;
}

} // namespace

int BackupDataAtInstallBegin(std::wstring strSource, std::wstring strDestination,
                             Outcome& outcome) {
    TRACE_SCOPE("BackupDataAtInstallBegin");
    return RunFolderStep(kBackupSite, strSource, strDestination, L"no data folder to save", Backup,
                         outcome);
}

int RestoreDataAtInstallEnd(std::wstring strSource, std::wstring strDestination, Outcome& outcome) {
    TRACE_SCOPE("RestoreDataAtInstallEnd");
    return RunFolderStep(kRestoreSite, strSource, strDestination, L"no backup to restore", Restore,
                         outcome);
}

} // namespace carryover
