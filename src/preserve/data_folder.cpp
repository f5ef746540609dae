#include "preserve/data_folder.h"

#include <algorithm>
#include <optional>

#include "platform/platform.h"
#include "preserve/tree_check.h"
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

// The start both operations share. Whether the destination is a folder; nothing when the source
// is not one, in which case nothing may be touched.
std::optional<bool> TestFolders(const wchar_t* site, PathList& szFrom, PathList& szTo,
                                const std::wstring& source, const std::wstring& destination) {
    FillList(szFrom, source);
    FillList(szTo, destination);
    WriteTrace(TRACE_RECORD_AT(site, TRC), L"szFrom = %s, szTo = %s", szFrom, szTo);
    if (!TestFolder(site, szFrom)) {
        TraceFailure(TRACE_RECORD_AT(site, TRC));
        return std::nullopt;
    }
    return TestFolder(site, szTo) != FALSE;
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

} // namespace

int BackupDataAtInstallBegin(std::wstring strSource, std::wstring strDestination) {
    TRACE_SCOPE("BackupDataAtInstallBegin");
    PathList szFrom, szTo;
    std::optional<bool> olderBackup =
        TestFolders(kBackupSite, szFrom, szTo, strSource, strDestination);
    if (!olderBackup)
        return 1;
    bool deleted = !*olderBackup || FileOp(FO_DELETE, szTo, nullptr);
    bool copied = CopyTree(kBackupSite, szFrom, szTo); // tried even when the delete failed
    return deleted && copied ? 0 : 1;
}

int RestoreDataAtInstallEnd(std::wstring strSource, std::wstring strDestination) {
    TRACE_SCOPE("RestoreDataAtInstallEnd");
    PathList szFrom, szTo;
    std::optional<bool> dataFolderLeft =
        TestFolders(kRestoreSite, szFrom, szTo, strSource, strDestination);
    if (!dataFolderLeft)
        return 1;
    if (!*dataFolderLeft && !CopyTree(kRestoreSite, szFrom, szTo)) {
        // The backup is now the only copy: keep it, and clear what the failed copy made (there
        // was no folder there before), so that the next run copies again.
        if (TestFolder(kRestoreSite, szTo))
            FileOp(FO_DELETE, szTo, nullptr);
        return 1;
    }
    return FileOp(FO_DELETE, szFrom, nullptr) ? 0 : 1;
}

} // namespace carryover
