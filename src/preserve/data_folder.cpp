#include "preserve/data_folder.h"

#include <algorithm>
#include <optional>

#include "platform/access.h"
#include "platform/platform.h"
#include "preserve/backup_safety.h"
#include "preserve/durable_tree.h"
#include "preserve/folder_attributes.h"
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

// A standard user may make the backup path before the installation and shut the administrators
// out of it: an elevated run takes it over and deletes it. What still cannot go (a handle held
// open) keeps its place, and the creation of the backup folder then fails.
void ClearBackupPath(const PathList& szTo) {
    FileOp(FO_DELETE, szTo, nullptr);
    if (!IsFolder(Describe(szTo).attributes) || !RunsElevated())
        return;
    TRACE("BackupDataAtInstallBegin", WRN, L"Taking back %s", szTo);
    if (std::optional<std::wstring> kept = FirstEntryNotTakenBack(szTo))
        TRACE("BackupDataAtInstallBegin", WRN, L"Cannot take back %s", *kept);
    FileOp(FO_DELETE, szTo, nullptr);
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

// A copy counts only when the destination holds every folder and file of the source, each folder
// with its attributes, which the tool sets itself whatever the shell's copy kept.
bool CheckCopy(const wchar_t* site, bool copied, const PathList& szFrom, const PathList& szTo) {
    CopyFolderAttributes(szFrom, szTo);
    if (auto missing = FirstMissingPath(szFrom, szTo)) {
        WriteTrace(TRACE_RECORD_AT(site, ERR), L"Copy incomplete: %s", *missing);
        return false;
    }
    return copied;
}

bool CopyTree(const wchar_t* site, const PathList& szFrom, const PathList& szTo) {
    return CheckCopy(site, FileOp(FO_COPY, szFrom, szTo), szFrom, szTo);
}

// What the copy made takes the system's default owner, which a policy may set to the running
// administrator's own account; a restore by another administrator would refuse that.
bool ClaimedForAdministrators(const PathList& szTo) {
    std::optional<std::wstring> unclaimed = FirstUnclaimedEntry(szTo);
    if (!unclaimed)
        return true;
    TRACE("BackupDataAtInstallBegin", ERR, L"Cannot give to the Administrators: %s", *unclaimed);
    return false;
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
    return CheckCopy(kBackupSite, FileOp(FO_COPY, szEntries, szTo), szFrom, szTo) &&
           ClaimedForAdministrators(szTo);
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

// An older backup of the tool's own that holds a name the data folder lacks was kept by a restore
// that could not complete, and the data folder was made since by the product or its service: the
// backup then holds the only copy of those files. A folder another account planted is no backup.
bool OlderBackupHoldsMore(const PathList& szFrom, const PathList& szTo) {
    if (FirstUnsafeEntry(szTo))
        return false;
    std::optional<std::wstring> lacking = FirstMissingName(szTo, szFrom);
    if (lacking)
        TRACE("BackupDataAtInstallBegin", WRN, L"Data folder lacks %s", *lacking);
    return lacking.has_value();
}

// The older backup moves to a name of its own beside it, where no run of the tool ever deletes
// it: an administrator recovers its files. A rename on the same volume keeps its protected list.
constexpr int kAsideNames = 100;

std::optional<std::wstring> KeepAside(const PathList& szTo) {
    for (int n = 1; n <= kAsideNames; ++n) {
        std::wstring aside = std::wstring(szTo) + L".kept." + std::to_wstring(n);
        if (MoveFileW(szTo, aside.c_str())) {
            TRACE("BackupDataAtInstallBegin", WRN, L"Older backup kept aside as %s", aside);
            // The new backup takes the old name next: after a power cut the rename must not be
            // the one change the disk lost.
            PathList szAside;
            FillList(szAside, aside);
            return MakeDurable(kBackupSite, szAside) ? std::optional(aside) : std::nullopt;
        }
        if (GetLastError() != ERROR_ALREADY_EXISTS && GetLastError() != ERROR_FILE_EXISTS)
            break;
    }
    TRACE("BackupDataAtInstallBegin", ERR, L"Cannot keep the older backup aside: %s", szTo);
    return std::nullopt;
}

// Where an empty data folder goes before its delete; its paths hold nothing, so no path limit.
std::wstring AsideName(const PathList& szTo) {
    return std::wstring(szTo) + L".~empty";
}

// A run cut short between the rename aside and the delete leaves an empty folder; RemoveDirectory
// takes it only while it is empty.
void ClearEmptyAside(const PathList& szTo) {
    const std::wstring aside = AsideName(szTo);
    if (IsFolder(Describe(aside).attributes) && RemoveDirectoryW(aside.c_str()))
        TRACE("RestoreDataAtInstallEnd", WRN, L"Removed empty %s", aside);
}

// A run cut short leaves its copy under the staging name; it is never taken for data.
void ClearUnfinishedCopy(const PathList& szStaging) {
    if (!IsFolder(Describe(szStaging).attributes))
        return;
    TRACE("RestoreDataAtInstallEnd", WRN, L"Removing unfinished copy: %s", szStaging);
    FileOp(FO_DELETE, szStaging, nullptr);
}

// Security software and indexers open freshly written files, and a folder that holds an open file
// cannot be renamed meanwhile; a scan of a large tree can take a minute or more. A refusal is
// waited out with pauses that grow from a tenth of a second to ten seconds, for about two minutes
// in all: short holds cost little, and a long scan is not polled a thousand times.
constexpr DWORD kFirstRenamePause = 100;     // milliseconds
constexpr DWORD kLongestRenamePause = 10000; // milliseconds
constexpr DWORD kRenamePatience = 120000;    // milliseconds of pauses in all

bool IsPassingRefusal(DWORD error) {
    return error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED;
}

bool RenameWhenFree(const PathList& szStaging, const PathList& szTo) {
    for (DWORD pause = kFirstRenamePause, waited = 0;;
         pause = std::min(2 * pause, kLongestRenamePause)) {
        if (MoveFileW(szStaging, szTo))
            return true;
        DWORD error = GetLastError();
        if (!IsPassingRefusal(error) || waited >= kRenamePatience)
            break;
        if (waited == 0)
            TRACE("RestoreDataAtInstallEnd", WRN, L"Rename refused (%u), retrying: %s", error,
                  szStaging);
        Sleep(pause);
        waited += pause;
    }
    TRACE("RestoreDataAtInstallEnd", ERR, L"Cannot rename %s", szStaging);
    return false;
}

// The staging folder's name: the data folder's with its first character replaced by a tilde (or,
// for a name that starts with one, a hyphen). It is never the data folder's name and never longer,
// so that every path that fits in the data folder fits in the staging folder too. A character of
// two UTF-16 units goes whole, so that no half of it is left.
std::wstring StagingName(const PathList& szTo) {
    std::wstring staging(szTo);
    const std::size_t first = staging.find_last_of(L'\\') + 1;
    const bool pair = staging[first] >= 0xD800 && staging[first] <= 0xDBFF &&
                      first + 1 < staging.size() && staging[first + 1] >= 0xDC00 &&
                      staging[first + 1] <= 0xDFFF;
    staging.replace(first, pair ? 2 : 1, 1, staging[first] == L'~' ? L'-' : L'~');
    return staging;
}

// The copy goes to a folder beside the data folder, on the same volume, and takes the data
// folder's name only once it is complete. A run cut short (a kill, a power loss) thus never leaves
// a partial data folder, which the next run would take for one the installation kept.
bool RestoreTree(const PathList& szFrom, const PathList& szTo) {
    PathList szStaging;
    FillList(szStaging, StagingName(szTo));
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

// An empty data folder holds nothing to lose, so it gives way to the restore. It is renamed aside
// first: a folder another process holds open, with delete sharing, keeps its name until that
// handle closes even once it is deleted, and the restore's rename would find the name taken.
// RemoveDirectory removes only an empty folder: whatever lands in it meanwhile stays, aside.
bool ClearedEmptyFolder(const PathList& szFrom, const PathList& szTo) {
    if (!IsEmptyFolder(szTo) || IsEmptyFolder(szFrom))
        return false;
    PathList szAside;
    FillList(szAside, AsideName(szTo));
    if (!MoveFileW(szTo, szAside))
        return false;
    TRACE("RestoreDataAtInstallEnd", WRN, L"Replacing empty data folder: %s", szTo);
    if (!RemoveDirectoryW(szAside))
        TRACE("RestoreDataAtInstallEnd", WRN, L"Cannot remove %s", szAside);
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
    std::optional<std::wstring> keptAside;
    if (TestFolder(kBackupSite, szTo)) {
        if (BackupHoldsOnlyCopy(szFrom, szTo))
            return Warned(L"data folder empty, the older backup kept (" + AmountIn(szTo) + L")");
        if (OlderBackupHoldsMore(szFrom, szTo)) {
            keptAside = KeepAside(szTo);
            if (!keptAside)
                return NotSaved(L"the older backup holds files the data folder lacks and cannot "
                                L"be kept aside");
        } else {
            ClearBackupPath(szTo); // what it cannot delete, the creation below refuses
        }
    }
    if (!CreateBackupFolder(szTo))
        return NotSaved(std::wstring(L"the backup folder cannot be made at ") + szTo);
    if (!CopyEntries(szFrom, szTo))
        return NotSaved(L"the copy is incomplete");
    if (!MakeDurable(kBackupSite, szTo))
        return NotSaved(L"the copy cannot be written through to the disk");
    std::wstring saved = L"data folder saved (" + AmountIn(szTo) + L")";
    if (keptAside)
        return Warned(saved +
                      L"; the older backup, which holds files the data folder lacks, "
                      L"kept at " +
                      *keptAside);
    return Done(saved);
}

Outcome Restore(const PathList& szFrom, const PathList& szTo) {
    if (!BackupIsSafe(szFrom))
        return NotRestored(L"the backup is not safe to use", szFrom);
    ClearEmptyAside(szTo);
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
        outcome = NothingThere(nothingThere);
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
