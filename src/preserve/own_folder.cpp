#include "preserve/own_folder.h"

#include <algorithm>

#include "platform/access.h"
#include "platform/durable.h"
#include "platform/error_text.h"
#include "preserve/file_op.h"
#include "preserve/path_parts.h"
#include "preserve/tree_walk.h"
#include "trace/trace.h"

namespace carryover {

namespace {

// A random name is taken beforehand only by chance; a few tries outlast any chance.
constexpr int kNameTries = 4;

bool Exists(const std::wstring& path) {
    return Describe(path).attributes != INVALID_FILE_ATTRIBUTES;
}

// What a run cut short made between recording the path and recording the identity: still empty,
// and owned as the tool's own folders are. A folder a user made there meanwhile is neither.
bool RemovedUnfinished(HeldFolder& held, const std::wstring& path) {
    if (!held.IsHeld() || !IsEmptyFolder(path) || !IsTrustedOwner(path, ParentOf(path)))
        return false;
    held.Release();
    return RemoveDirectoryW(path.c_str()) != FALSE;
}

// Makes, identifies and records one folder; leaves nothing recorded that it did not make.
std::unique_ptr<HeldFolder> MakeAt(const FolderRecord& record, const std::wstring& role,
                                   const std::wstring& path) {
    if (!CreateProtectedFolder(path)) {
        record.Forget(role);
        return nullptr;
    }
    auto held = std::make_unique<HeldFolder>(path);
    if (held->IsHeld() && record.Commit(role, {path, held->Identity()}))
        return held;
    held->Release();
    if (RemoveDirectoryW(path.c_str()))
        record.Forget(role);
    return nullptr;
}

} // namespace

OwnFolder FindOwn(const FolderRecord& record, const std::wstring& role, const wchar_t* site) {
    OwnFolder own{role, {}, nullptr};
    std::optional<RecordedFolder> recorded = record.Read(role);
    if (!recorded)
        return own;
    own.path = recorded->path;
    auto held = std::make_unique<HeldFolder>(own.path);
    if (held->IsHeld() && held->Identity() == recorded->identity) {
        own.held = std::move(held);
        return own;
    }
    if (held->IsLink()) {
        WriteTrace(TRACE_RECORD_AT(site, ERR), L"Refusing a link in place of the tool's folder: %s",
                   own.path);
    } else if (!Exists(own.path)) {
        // Normal after some cuts, or an administrator deleted a kept folder: said once, since the
        // value goes.
        WriteTrace(TRACE_RECORD_AT(site, WRN), L"Recorded folder is gone, forgotten: %s (%s)",
                   own.path, role);
        record.Forget(role);
    } else if (!recorded->identity && RemovedUnfinished(*held, own.path)) {
        record.Forget(role);
    } else {
        own.mismatched = held->IsHeld();
        WriteTrace(TRACE_RECORD_AT(site, WRN), L"Not the tool's own, left as it is: %s", own.path);
    }
    return own;
}

OwnFolder MakeOwn(const FolderRecord& record, const std::wstring& role, const std::wstring& wanted,
                  bool elsewhere, const wchar_t* site, const wchar_t* what) {
    OwnFolder own{role, wanted, nullptr};
    for (int attempt = 0; attempt < kNameTries && !own.held; ++attempt) {
        own.path = attempt == 0 ? wanted : wanted + L"." + RandomName();
        if (Exists(own.path)) { // someone else's: never cleared, never entered
            if (attempt == 0)
                WriteTrace(TRACE_RECORD_AT(site, WRN), L"In the way, left as it is: %s", own.path);
            if (!elsewhere)
                break;
            continue;
        }
        if (!record.Commit(role, {own.path, std::nullopt})) {
            WriteTrace(TRACE_RECORD_AT(site, ERR), L"Cannot record %s in HKLM\\%s", own.path,
                       record.Key());
            return own;
        }
        own.held = MakeAt(record, role, own.path);
        if (!own.held && !(elsewhere && Exists(own.path))) // not made again meanwhile: a failure
            break;
    }
    if (!own.held)
        WriteTrace(TRACE_RECORD_AT(site, ERR), L"Cannot create %s: %s", what, own.path);
    return own;
}

bool RemoveOwn(const FolderRecord& record, OwnFolder& folder) {
    folder.held->Release();
    PathList szFolder;
    FillList(szFolder, folder.path);
    if (!FileOp(FO_DELETE, szFolder, nullptr))
        return false;
    // The value goes only once the delete is on the disk: after a power cut, a folder whose
    // removal the disk lost would stand there with no record that names it.
    if (FlushEntry(ParentOf(folder.path)))
        record.Forget(folder.role);
    return true;
}

namespace {

// Pauses grow from a tenth of a second to ten seconds, for about two minutes in all: short holds
// cost little, and a scan of a large tree, which can take a minute or more, is not polled a
// thousand times.
constexpr DWORD kFirstRenamePause = 100;     // milliseconds
constexpr DWORD kLongestRenamePause = 10000; // milliseconds
constexpr DWORD kRenamePatience = 120000;    // milliseconds of pauses in all

bool IsPassingRefusal(DWORD error) {
    return error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED;
}

// `rename` tries once and leaves the system's error behind.
template <class Rename>
bool RetriedWhileRefused(const wchar_t* site, const std::wstring& from, Rename rename) {
    DWORD error = ERROR_SUCCESS;
    for (DWORD pause = kFirstRenamePause, waited = 0;;
         pause = std::min(2 * pause, kLongestRenamePause)) {
        if (rename())
            return true;
        error = GetLastError();
        if (!IsPassingRefusal(error) || waited >= kRenamePatience)
            break;
        if (waited == 0)
            WriteTrace(TRACE_RECORD_AT(site, WRN), L"Rename refused (%u), retrying: %s", error,
                       from);
        Sleep(pause);
        waited += pause;
    }
    WriteTrace(TRACE_RECORD_AT(site, ERR), L"Cannot rename %s (%s)", from, DescribeError(error));
    return false;
}

} // namespace

bool RenameWhenFree(const wchar_t* site, const std::wstring& from, const std::wstring& to) {
    return RetriedWhileRefused(site, from,
                               [&] { return MoveFileW(from.c_str(), to.c_str()) != FALSE; });
}

bool RenameWhenFree(const wchar_t* site, HeldFolder& folder, const std::wstring& from,
                    const std::wstring& to) {
    return RetriedWhileRefused(site, from, [&] { return folder.RenameTo(to); });
}

bool MoveRecorded(const FolderRecord& record, const std::wstring& role, HeldFolder& held,
                  const std::wstring& from, const std::wstring& to, const wchar_t* site) {
    if (!record.Commit(role, {to, held.Identity()}))
        return false;
    held.Release();
    if (RenameWhenFree(site, from, to))
        return true;
    record.Forget(role);
    return false;
}

} // namespace carryover
