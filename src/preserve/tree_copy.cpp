#include "preserve/tree_copy.h"

#include <cwchar>
#include <optional>

#include "platform/durable.h"
#include "platform/error_text.h"
#include "preserve/backup_safety.h"
#include "preserve/data_links.h"
#include "preserve/durable_tree.h"
#include "preserve/outcome.h"
#include "preserve/room.h"
#include "preserve/tree_check.h"
#include "preserve/tree_walk.h"
#include "preserve/watchdog.h"
#include "trace/trace.h"

namespace carryover {

namespace {

struct Amount {
    unsigned long long files = 0, bytes = 0;

    void Add(const TreeEntry& entry) {
        if (IsFolder(entry.attributes) || entry.link) // a link is carried beside the backup
            return;
        ++files;
        bytes += entry.size;
    }
};

// The shell's copy follows links: a tree that holds one is copied around it. `code` takes the
// shell's own code where one copy made the whole tree.
bool CopyAll(const PathList& szFrom, const PathList& szTo, const std::set<std::wstring>& links,
             int& code) {
    if (!links.empty())
        return CopyAroundLinks(std::wstring(szFrom), std::wstring(szTo), links);
    PathList szEntries;
    FillList(szEntries, std::wstring(szFrom) + L"\\*");
    return FileOp(FO_COPY, szEntries, szTo, &code);
}

// The shell's codes of its own, which are no system error codes (DE_SAMEFILE to DE_ERROR_MAX,
// DE_DEST_IS_CDROM and on, ERRORONDEST): they say nothing a reader could act on.
bool IsShellsOwnCode(int code) {
    return (code >= 0x71 && code <= 0xB7) || code == 0x402 || code >= 0x10000;
}

// Why the copy lacks `missing`: the system's error on opening it, where it does not open; else
// the destination's, where the shell told one (a full disk: ERROR_DISK_FULL); else that the
// source opens and the copy failed at the destination.
std::wstring WhyMissing(const std::wstring& missing, int shellCode) {
    if (const DWORD open = OpenError(missing))
        return DescribeError(open);
    if (shellCode != 0 && !IsShellsOwnCode(shellCode))
        return DescribeError(static_cast<DWORD>(shellCode));
    wchar_t code[16] = {};
    std::swprintf(code, std::size(code), L"0x%x", static_cast<unsigned>(shellCode));
    return std::wstring(L"it opens; the copy failed at the destination, the shell's code ") + code;
}

// The backup is the tool's own protected folder: removing inside it touches nothing of anyone
// else's.
void RemoveFromCopy(const wchar_t* site, const std::wstring& copy,
                    const std::set<std::wstring>& places) {
    for (const std::wstring& place : places) {
        PathList szPlace;
        FillList(szPlace, copy + place);
        if (!FileOp(FO_DELETE, szPlace, nullptr))
            WriteTrace(TRACE_RECORD_AT(site, ERR), L"Cannot remove %s", copy + place);
    }
}

// The first place of `places` with what ERR says of it, `copy` where it came into the copy.
bool Refused(const wchar_t* site, const std::wstring& source, const std::wstring& copy,
             const std::set<std::wstring>& places, const wchar_t* what, std::wstring& amount) {
    if (places.empty())
        return false;
    const std::wstring& first = *places.begin();
    WriteTrace(TRACE_RECORD_AT(site, WRN), L"Removed from the copy: %s", copy + first);
    WriteTrace(TRACE_RECORD_AT(site, ERR), L"%s during the copy: %s", what, source + first);
    amount = source + first + L" (" + what + L" during the copy)";
    return true;
}

// The walk's list is what the copy may hold; anything more is removed before the copy counts.
bool OnlyVouched(const wchar_t* site, const std::wstring& source, const std::wstring& copy,
                 const Unvouched& found, std::wstring& amount) {
    if (found.empty())
        return true;
    RemoveFromCopy(site, copy, found.linked);
    RemoveFromCopy(site, copy, found.unheld);
    return !Refused(site, source, copy, found.linked, L"Link made", amount) &&
           !Refused(site, source, copy, found.unheld, L"Folder made", amount);
}

// A copy counts only when the destination holds every folder and file of the source, each folder
// with its attributes, which the tool sets itself whatever the shell's copy kept. The check's own
// walk counts what it found whole (the copy went into a folder of the tool's own, which holds
// nothing else). What the copy made takes the system's default owner, which a policy may set to
// the running administrator's own account; a restore by another administrator would refuse that,
// so the same walk gives each entry of the copy to the Administrators.
// The check walks the data folder as it is when checked, below folders held since the walk that
// listed them: an entry of that walk's list gone from it by then is not required of the copy,
// since the installation can lose nothing that is no longer there; an entry replaced by a link is
// gone too, and whatever the copy took through that link is removed before the copy counts.
// The entries of the copy the walk did not list are found in the check's own walk; a check that
// stops early has not seen them all, and a copy that fails stays on the disk as an incomplete
// backup, so then they are looked for in a walk of their own.
bool CheckCopy(const wchar_t* site, bool copied, int shellCode, const PathList& szFrom,
               const PathList& szTo, std::wstring& amount, const std::set<std::wstring>& links,
               const HeldTree* walked) {
    Amount found;
    const Claim claim{std::wstring(szTo)};
    std::optional<VouchCheck> vouch;
    if (walked)
        vouch.emplace(*walked, std::wstring(szFrom));
    std::optional<std::wstring> unclaimed;
    auto whole = [&found](const TreeEntry& entry) { found.Add(entry); };
    auto seeEntry = [&](const TreeEntry& entry) {
        if (vouch)
            vouch->See(entry.relative);
        if (!claim(entry))
            unclaimed = entry.path;
        return unclaimed.has_value();
    };
    std::optional<std::wstring> missing = FirstMissingPath(szFrom, szTo, {whole, seeEntry}, links);
    if (walked) {
        const Unvouched unvouched =
            missing || unclaimed ? FindUnvouched(*walked, std::wstring(szFrom), std::wstring(szTo))
                                 : vouch->Found();
        if (!OnlyVouched(site, std::wstring(szFrom), std::wstring(szTo), unvouched, amount))
            return false;
    }
    if (unclaimed) {
        WriteTrace(TRACE_RECORD_AT(site, ERR), L"Cannot give to the Administrators: %s",
                   *unclaimed);
        amount = *unclaimed + L" cannot be given to the Administrators";
        return false;
    }
    if (missing) {
        const std::wstring why = WhyMissing(*missing, shellCode);
        WriteTrace(TRACE_RECORD_AT(site, ERR), L"Copy incomplete: %s (%s)", *missing, why);
        amount = *missing + L" (" + why + L")";
        return false;
    }
    amount = DescribeAmount(found.files, found.bytes);
    return copied;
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
                 std::wstring& amount, const std::set<std::wstring>& links,
                 const HeldTree* walked) {
    // The check opens an entry the copy left out to say why: that open can wait as the copy's.
    WatchedStep watched(std::wstring(L"the copy of ") + szFrom);
    amount = LackOfRoom(site, RoomNeededFor(std::wstring(szFrom)), std::wstring(szTo));
    if (!amount.empty())
        return false;
    int shellCode = 0;
    const bool copied = IsEmptyFolder(szFrom) || CopyAll(szFrom, szTo, links, shellCode);
    // The copy's check reads what the system has cached; the disk meanwhile has a head start on
    // the flush that makes the copy count.
    const std::jthread writing = StartWritingVolumeOf(std::wstring(szTo));
    if (CheckCopy(site, copied, shellCode, szFrom, szTo, amount, links, walked))
        return true;
    amount = L"the copy is incomplete: " + amount;
    return false;
}

bool MakeDurable(const wchar_t* site, const std::wstring& folder) {
    WatchedStep watched(L"the flush of " + folder);
    return Flushed(site, FirstUnflushedPath(folder));
}

bool MakeRenameDurable(const wchar_t* site, const std::wstring& folder) {
    WatchedStep watched(L"the flush of " + folder);
    return Flushed(site, FirstUnflushedName(folder));
}

bool MakeChangesDurable(const wchar_t* site, const std::wstring& folder,
                        const std::vector<std::wstring>& relatives) {
    WatchedStep watched(L"the flush of " + folder);
    return Flushed(site, FirstUnflushedChange(folder, relatives));
}

std::wstring AmountIn(const std::wstring& folder) {
    Amount found;
    FirstOffendingEntry(folder, [&found](const TreeEntry& entry) {
        found.Add(entry);
        return false;
    });
    return DescribeAmount(found.files, found.bytes);
}

} // namespace carryover
