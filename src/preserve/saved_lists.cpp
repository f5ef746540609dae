#include "preserve/saved_lists.h"

#include <cwchar>
#include <optional>
#include <vector>

#include "platform/access.h"
#include "platform/durable.h"
#include "platform/security.h"
#include "platform/test_hooks.h"
#include "platform/text_file.h"
#include "preserve/folder_attributes.h"
#include "preserve/record.h"
#include "preserve/tree_copy.h"
#include "preserve/tree_walk.h"
#include "trace/trace.h"

namespace carryover {

namespace {

constexpr wchar_t kListsFile[] = L"\\lists";
constexpr wchar_t kEnd[] = L"end\n";

// A first line names the backup the lists go with; one line an entry, its access and its path
// apart by a tab (a character no Windows file name holds); and a last line that shows the file
// complete.
std::wstring ListsText(const OwnFolder& backup, const std::vector<SavedAccess>& saved) {
    std::wstring text = RecordText({backup.path, backup.held->Identity()}) + L"\n";
    for (const SavedAccess& access : saved)
        text += access.text + L"\t" + access.relative + L"\n";
    return text + kEnd;
}

std::wstring FirstLine(const std::wstring& text) {
    return text.substr(0, text.find(L'\n'));
}

std::optional<std::vector<SavedAccess>> ParseLists(const std::wstring& text) {
    // A whole line of its own: a file cut short after a path that ends in "end" is not complete.
    if (!text.ends_with(std::wstring(L"\n") + kEnd))
        return std::nullopt;
    std::vector<SavedAccess> saved;
    const std::size_t end = text.size() - std::wcslen(kEnd);
    for (std::size_t at = FirstLine(text).size() + 1, line = 0; at < end; at = line + 1) {
        line = text.find(L'\n', at);
        const std::size_t tab = text.find(L'\t', at);
        if (tab == std::wstring::npos || tab > line)
            return std::nullopt;
        saved.push_back({text.substr(at, tab - at), text.substr(tab + 1, line - tab - 1)});
    }
    return saved.empty() ? std::nullopt : std::optional(saved);
}

// Wine keeps a file's owner, access list and read-only mark in one Unix mode and owner, so that
// setting the one may clear another; Windows keeps them apart. The mark the copy check vouched for
// stays. (A list is set with the mark kept through its own handle.)
template <class Step> bool KeepingReadOnly(const std::wstring& path, Step step) {
    const DWORD before = Describe(path).attributes;
    const bool done = step();
    const DWORD after = Describe(path).attributes;
    if (before == INVALID_FILE_ATTRIBUTES || after == INVALID_FILE_ATTRIBUTES ||
        !((before ^ after) & FILE_ATTRIBUTE_READONLY))
        return done;
    return SetSettableAttributes(path, (after & ~FILE_ATTRIBUTE_READONLY) |
                                           (before & FILE_ATTRIBUTE_READONLY)) &&
           done;
}

// Where a run cut short had already opened the copy to users, an entry may have been replaced
// meanwhile, and a folder above it with it (then no hold is there): what stands there now is not
// the restore's, and is left as it is.
bool IsStillTheRestoredEntry(const PlacedCopy& placed, const std::wstring& path,
                             const std::wstring& relative) {
    const EntryInfo entry = Describe(path);
    if (placed.HoldsEveryFolderAbove(relative) && entry.attributes != INVALID_FILE_ATTRIBUTES &&
        !entry.link)
        return true;
    TRACE("RestoreDataAtInstallEnd", WRN, L"No longer the restored entry, left as it is: %s", path);
    return false;
}

// Every entry before the folder above it, and the data folder's own last: an entry closed to users
// is closed before what its parent passes down could reach it, and the data folder's own, which
// passes down to every entry that only inherits, opens the copy to users only once every entry
// below holds its own. The data folder's own goes through the hold that placed it.
bool SetEntries(const PlacedCopy& placed, const std::wstring& dataFolder,
                const std::vector<SavedAccess>& saved) {
    DuringPutBackForTest(dataFolder);
    for (auto access = saved.rbegin(); access != saved.rend(); ++access) {
        const std::wstring path = dataFolder + access->relative;
        if (!access->relative.empty() && !IsStillTheRestoredEntry(placed, path, access->relative))
            continue;
        if (access->relative.empty() ? ApplyOwnEntries(placed.Root(), access->text)
                                     : ApplyOwnEntries(path, access->text))
            continue;
        TRACE("RestoreDataAtInstallEnd", ERR, L"Cannot put back the permissions of %s", path);
        return false;
    }
    return true;
}

// Last, since an owner other than the tool's account may leave it no right to change the lists;
// the restore privilege is enabled for this step alone.
void SetOwners(const PlacedCopy& placed, const std::wstring& dataFolder,
               const std::vector<SavedAccess>& saved) {
    RestorePrivilege privilege;
    for (const SavedAccess& access : saved) {
        const std::wstring path = dataFolder + access.relative;
        if (!access.relative.empty() && !placed.HoldsEveryFolderAbove(access.relative))
            continue;
        if (!KeepingReadOnly(path, [&] {
                return access.relative.empty() ? ApplyOwner(placed.Root(), access.text)
                                               : ApplyOwner(path, access.text);
            }))
            TRACE("RestoreDataAtInstallEnd", WRN, L"Cannot give %s its owner", path);
    }
}

std::vector<std::wstring> PlacesOf(const std::vector<SavedAccess>& saved) {
    std::vector<std::wstring> places;
    for (const SavedAccess& access : saved)
        if (!access.relative.empty())
            places.push_back(access.relative);
    return places;
}

// An earlier version saved no access: its data folder takes that of its place, as it did.
ListsPut NoneSaved(const std::wstring& dataFolder) {
    TRACE("RestoreDataAtInstallEnd", WRN,
          L"No permissions saved with the backup; the data folder takes those of its place: %s",
          dataFolder);
    if (!InheritFromParent(dataFolder))
        TRACE("RestoreDataAtInstallEnd", WRN,
              L"Cannot give the data folder its inherited access: %s", dataFolder);
    return ListsPut::NoneSaved;
}

// The tool's own backup without the access it saved: the place's access could open sub-folders
// that were closed to users, so the copy keeps the protected access it was made with, set again
// through the hold in case a run cut short had opened it.
ListsPut KeptClosed(const PlacedCopy& placed, const std::wstring& dataFolder,
                    const std::wstring& why) {
    TRACE("RestoreDataAtInstallEnd", ERR,
          L"%s; the data folder keeps the access of SYSTEM and the Administrators alone: %s", why,
          dataFolder);
    ApplyOwnEntries(placed.Root(), ClosedSecurityText(true));
    return ListsPut::KeptClosed;
}

} // namespace

ListsRead::ListsRead(const std::wstring& dataFolder) {
    const BackupPrivilegeOnThisThread privilege;
    AddOwn(dataFolder, L"", true);
    // A folder that cannot be listed stops the walk.
    unreadable_ = FirstOffendingEntry(dataFolder, [this](const TreeEntry& entry) {
        if (!entry.link)
            AddOwn(entry.path, entry.relative, false);
        return false;
    });
}

// Adds an entry's access when it holds entries of its own, or `always`; an entry whose access
// cannot be read is added closed, unless it is gone.
bool ListsRead::AddOwn(const std::wstring& path, const std::wstring& relative, bool always) {
    std::optional<OwnSecurity> own = ReadOwnSecurity(path, always);
    if (own && (always || own->ownEntries))
        saved_.push_back({own->text, relative});
    if (own)
        return true;
    const DWORD attributes = Describe(path).attributes;
    if (attributes == INVALID_FILE_ATTRIBUTES) // gone during the walk: nothing to restore
        return false;
    saved_.push_back({ClosedSecurityText(IsFolder(attributes)), relative});
    closed_.push_back(path);
    return false;
}

bool SaveLists(const FolderRecord& record, const ListsRead& read, const OwnFolder& backup) {
    RemoveLists(record, kBackupSite);
    if (read.Unreadable()) {
        TRACE("BackupDataAtInstallBegin", WRN, L"Cannot read the permissions of %s",
              *read.Unreadable());
        return false;
    }
    for (const std::wstring& closed : read.Closed())
        TRACE("BackupDataAtInstallBegin", WRN,
              L"Cannot read the permissions of %s; it is restored closed", closed);
    OwnFolder lists =
        MakeOwn(record, kListsRole, backup.path + L".lists", true, kBackupSite, L"lists folder");
    if (!lists)
        return false;
    if (WriteNewTextFile(lists.path + kListsFile, ListsText(backup, read.Saved())) &&
        FlushEntry(lists.path))
        return true;
    TRACE("BackupDataAtInstallBegin", WRN, L"Cannot save the permissions in %s", lists.path);
    RemoveOwn(record, lists);
    return false;
}

ListsPut PutBackLists(const FolderRecord& record, const std::optional<FolderIdentity>& backup,
                      PlacedCopy& placed, const std::wstring& dataFolder) {
    if (!backup)
        return NoneSaved(dataFolder);
    OwnFolder lists = FindOwn(record, kListsRole, kRestoreSite);
    if (!lists)
        return KeptClosed(placed, dataFolder, L"No permissions saved with the backup");
    std::optional<std::wstring> text = ReadTextFile(lists.path + kListsFile);
    if (!text && Describe(lists.path + kListsFile).attributes != INVALID_FILE_ATTRIBUTES) {
        // Held by another program, perhaps: a later run may read it. The copy stays closed.
        KeptClosed(placed, dataFolder, L"Cannot read the saved permissions in " + lists.path);
        return ListsPut::Failed;
    }
    std::optional<RecordedFolder> bound = text ? ParseRecordText(FirstLine(*text)) : std::nullopt;
    if (bound && bound->identity != backup)
        return KeptClosed(placed, dataFolder,
                          L"The permissions in " + lists.path + L" were saved with another backup");
    std::optional<std::vector<SavedAccess>> saved = bound ? ParseLists(*text) : std::nullopt;
    if (!saved)
        return KeptClosed(placed, dataFolder,
                          L"Cannot read the saved permissions in " + lists.path);
    placed.HoldOnTheWayTo(dataFolder, PlacesOf(*saved));
    if (!SetEntries(placed, dataFolder, *saved))
        return ListsPut::Failed;
    SetOwners(placed, dataFolder, *saved);
    return ListsPut::Applied;
}

Outcome RestoredClosed(const Outcome& restored) {
    return AtRisk(restored.text + L"; its saved permissions are missing, so only SYSTEM and the "
                                  L"Administrators can open it until an administrator sets them");
}

ListsPut PutBackAccess(const FolderRecord& record, const std::optional<FolderIdentity>& backup,
                       PlacedCopy& placed, const std::wstring& dataFolder) {
    if ((!placed && !placed.HoldRoot(dataFolder)) || !placed.HoldBelow(dataFolder))
        return ListsPut::Failed;
    return PutBackLists(record, backup, placed, dataFolder);
}

void MarkListsPending(const FolderRecord& record) {
    if (std::optional<RecordedFolder> lists = record.Read(kListsRole))
        record.Write(kListsPendingRole, *lists);
}

bool ListsPending(const FolderRecord& record) {
    return record.Read(kListsPendingRole).has_value();
}

void ListsPutBack(const FolderRecord& record) {
    record.Forget(kListsPendingRole);
}

void RemoveLists(const FolderRecord& record, const wchar_t* site) {
    OwnFolder lists = FindOwn(record, kListsRole, site);
    if (lists)
        RemoveOwn(record, lists);
    record.Forget(kListsPendingRole);
}

} // namespace carryover
