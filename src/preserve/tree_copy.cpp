#include "preserve/tree_copy.h"

#include <optional>

#include "platform/error_text.h"
#include "preserve/backup_safety.h"
#include "preserve/data_links.h"
#include "preserve/durable_tree.h"
#include "preserve/folder_attributes.h"
#include "preserve/outcome.h"
#include "preserve/tree_check.h"
#include "preserve/tree_walk.h"
#include "trace/trace.h"

namespace carryover {

namespace {

// A copy counts only when the destination holds every folder and file of the source, each folder
// with its attributes, which the tool sets itself whatever the shell's copy kept.
bool CheckCopy(const wchar_t* site, bool copied, const PathList& szFrom, const PathList& szTo) {
    CopyFolderAttributes(szFrom, szTo);
    if (auto missing = FirstMissingPath(szFrom, szTo)) {
        WriteTrace(TRACE_RECORD_AT(site, ERR), L"Copy incomplete: %s (%s)", *missing,
                   DescribeError(OpenError(*missing)));
        return false;
    }
    return copied;
}

// What the copy made takes the system's default owner, which a policy may set to the running
// administrator's own account; a restore by another administrator would refuse that.
bool ClaimedForAdministrators(const wchar_t* site, const PathList& szTo) {
    std::optional<std::wstring> unclaimed = FirstUnclaimedEntry(szTo);
    if (!unclaimed)
        return true;
    WriteTrace(TRACE_RECORD_AT(site, ERR), L"Cannot give to the Administrators: %s", *unclaimed);
    return false;
}

// The shell's copy follows links: a tree that holds one is copied around it.
bool CopyAll(const PathList& szFrom, const PathList& szTo, const std::set<std::wstring>& links) {
    if (!links.empty())
        return CopyAroundLinks(std::wstring(szFrom), std::wstring(szTo), links);
    PathList szEntries;
    FillList(szEntries, std::wstring(szFrom) + L"\\*");
    return FileOp(FO_COPY, szEntries, szTo);
}

bool Flushed(const wchar_t* site, const std::optional<std::wstring>& unflushed) {
    if (!unflushed)
        return true;
    DWORD error = GetLastError();
    WriteTrace(TRACE_RECORD_AT(site, ERR), L"Cannot flush %s (%s)", *unflushed,
               DescribeError(error));
    return false;
}

} // namespace

BOOL TestFolder(const wchar_t* site, const wchar_t* path) {
    BOOL bRet = PathIsDirectoryW(path);
    WriteTrace(TRACE_RECORD_AT(site, TRC), L"bRet = %d", bRet);
    return bRet;
}

// The shell takes a wildcard for "every entry". An empty folder has nothing to copy, and a
// wildcard that matches nothing is not a request every shell treats as done.
bool CopyEntries(const wchar_t* site, const PathList& szFrom, const PathList& szTo,
                 const std::set<std::wstring>& links) {
    if (IsEmptyFolder(szFrom))
        return CheckCopy(site, true, szFrom, szTo);
    return CheckCopy(site, CopyAll(szFrom, szTo, links), szFrom, szTo) &&
           ClaimedForAdministrators(site, szTo);
}

bool MakeDurable(const wchar_t* site, const std::wstring& folder) {
    return Flushed(site, FirstUnflushedPath(folder));
}

bool MakeRenameDurable(const wchar_t* site, const std::wstring& folder) {
    return Flushed(site, FirstUnflushedName(folder));
}

std::wstring AmountIn(const std::wstring& folder) {
    unsigned long long files = 0, bytes = 0;
    FirstOffendingEntry(folder, [&](const TreeEntry& entry) {
        if (!IsFolder(entry.attributes) && !entry.link) {
            ++files;
            bytes += entry.size;
        }
        return false;
    });
    return DescribeAmount(files, bytes);
}

} // namespace carryover
