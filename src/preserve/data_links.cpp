/*
 * Keeps links out of a data folder's copy and puts them back after the restore. FindLinks walks
 * the tree and fills DataLinks: its places are what CopyAroundLinks leaves out, its carried links
 * what RecordLinks writes to the record, one text each. At the restore LinksMadeAgain reads the
 * texts through ParseLinkText and makes each missing link again. Relative paths keep one form
 * throughout, a leading backslash and none at the end, so that they can be appended to a folder
 * and looked up in the sets.
 */
#include "preserve/data_links.h"

#include <cwchar>

#include "platform/error_text.h"
#include "platform/find_handle.h"
#include "preserve/file_op.h"
#include "preserve/record.h"
#include "preserve/tree_walk.h"
#include "trace/trace.h"

namespace carryover {

namespace {

constexpr wchar_t kArrow[] = L" -> "; // '>' is in no Windows file name

// These words go into the record: with one changed, links recorded under the old word can no
// longer be read. None may hold a space, since ParseLinkText ends the kind at the first one.
constexpr std::pair<LinkKind, const wchar_t*> kKindNames[] = {
    {LinkKind::File, L"file"}, {LinkKind::Folder, L"folder"}, {LinkKind::Junction, L"junction"}};

const wchar_t* KindName(LinkKind kind) {
    for (const auto& [known, name] : kKindNames)
        if (known == kind)
            return name;
    // A kind without a name gives a text that starts with a space, which ParseLinkText refuses.
    return L"";
}

std::optional<LinkKind> KindNamed(const std::wstring& text) {
    for (const auto& [kind, name] : kKindNames)
        if (text == name)
            return kind;
    return std::nullopt;
}

// An empty list means that no links were recorded, nullopt that the record cannot be read. One
// unreadable text drops the whole list, so that a part of it never passes for all the links.
std::optional<std::vector<FoundLink>> RecordedLinks(const FolderRecord& record) {
    std::optional<std::vector<std::wstring>> texts = record.ReadTexts(kLinksRole);
    if (!texts) {
        TRACE("RestoreDataAtInstallEnd", ERR, L"Cannot read the recorded links: %s\\%s",
              record.Key(), kLinksRole);
        return std::nullopt;
    }
    std::vector<FoundLink> links;
    for (const std::wstring& text : *texts) {
        std::optional<FoundLink> link = ParseLinkText(text);
        if (!link) {
            TRACE("RestoreDataAtInstallEnd", ERR, L"Cannot read the recorded link: %s", text);
            return std::nullopt;
        }
        links.push_back(*link);
    }
    return links;
}

// The link stands when it leads where it led; a system that reports a link made without making
// it is found here too.
bool LinkStands(const std::wstring& path, const Link& link) {
    // Whatever already stands at the path is not replaced, only read and compared below.
    if (Describe(path).attributes == INVALID_FILE_ATTRIBUTES && !MakeLink(path, link)) {
        TRACE("RestoreDataAtInstallEnd", ERR, L"Cannot make the link %s again (%s)", path,
              DescribeError(GetLastError()));
        return false;
    }
    std::optional<Link> standing = ReadLink(path);
    if (standing && standing->target == link.target)
        return true;
    TRACE("RestoreDataAtInstallEnd", ERR, L"Link not made again: %s -> %s", path, link.target);
    return false;
}

// Every folder above a link, relative to the tree's root.
std::set<std::wstring> Holders(const std::set<std::wstring>& places) {
    std::set<std::wstring> holders;
    // Cuts one name off the end at a time: "\a\b\c" gives "\a\b", then "\a". The backslash at 0
    // ends the loop, so the root is not in the set, and end - 1 cannot wrap.
    for (const std::wstring& place : places)
        for (std::size_t end = place.find_last_of(L'\\'); end != 0 && end != std::wstring::npos;
             end = place.find_last_of(L'\\', end - 1))
            holders.insert(place.substr(0, end));
    return holders;
}

bool IsDotEntry(const wchar_t* name) {
    return std::wcscmp(name, L".") == 0 || std::wcscmp(name, L"..") == 0;
}

// A list the shell's file operation takes: each path ended by a zero, and one zero more.
void AddToList(std::wstring& list, const std::wstring& path) {
    list += path;
    // Only one zero is added here; the last one of the list is the string's own terminator, which
    // c_str() supplies.
    list += L'\0';
}

bool MadeFolder(const std::wstring& path) {
    return CreateDirectoryW(path.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS;
}

// Works on one level and calls itself for each folder in `holders`. With the place "\a\x", the
// root's other entries go into one shell copy, "\a" is made and entered, and "\a\x" is skipped
// there. The sets are searched by exact spelling, so places must be spelled as the listing spells
// them.
bool CopyFolderAround(const std::wstring& from, const std::wstring& to,
                      const std::wstring& relative, const std::set<std::wstring>& places,
                      const std::set<std::wstring>& holders) {
    WIN32_FIND_DATAW found{};
    FindHandle listing((from + relative + L"\\*").c_str(), found);
    // A failed listing fails the copy; otherwise the folder would pass for an empty one.
    if (!listing.Found())
        return false;
    std::wstring whole;
    for (bool more = true; more; more = listing.Next(found)) {
        if (IsDotEntry(found.cFileName))
            continue;
        const std::wstring below = relative + L"\\" + found.cFileName;
        if (places.contains(below))
            continue;
        if (!holders.contains(below))
            AddToList(whole, from + below);
        else if (!MadeFolder(to + below) || !CopyFolderAround(from, to, below, places, holders))
            return false;
    }
    // Everything here was a link or a folder already entered, or the folder is empty: there is
    // nothing to ask of the shell.
    if (whole.empty())
        return true;
    std::wstring destination;
    AddToList(destination, to + relative);
    // Many sources but one destination: the shell puts each of them into that folder under its own
    // name.
    return FileOp(FO_COPY, whole.c_str(), destination.c_str());
}

void Carry(DataLinks& links, const TreeEntry& entry) {
    // The place is noted before the target is read, so a link that cannot be read still stays out
    // of the copy, and AllCarried() turns false because the counts differ.
    links.places.insert(entry.relative);
    if (std::optional<Link> link = ReadLink(entry.path))
        links.carried.push_back({entry.relative, *link});
    else
        TRACE("BackupDataAtInstallBegin", ERR, L"Cannot carry link: %s (%s)", entry.path,
              DescribeError(GetLastError()));
}

// A folder listed as one but no longer one when it is held was swapped since its listing.
bool Held(HeldTree& held, const std::wstring& path, const std::wstring& relative) {
    if (held.Hold(path, relative))
        return true;
    TRACE("BackupDataAtInstallBegin", ERR, L"Cannot hold folder: %s", path);
    return false;
}

} // namespace

std::optional<std::wstring> FindLinks(const std::wstring& folder, DataLinks& links,
                                      HeldTree& held) {
    if (!Held(held, folder, L""))
        return folder;
    std::optional<std::wstring> unheld;
    FirstOffendingEntry(folder, [&](const TreeEntry& entry) {
        // Comes before the test for a link, so that links too are among the entries listed.
        held.List(entry.relative);
        if (entry.link)
            Carry(links, entry);
        else if (IsFolder(entry.attributes) && !Held(held, entry.path, entry.relative))
            unheld = entry.path;
        // True stops the walk, at the first folder that could not be held.
        return unheld.has_value();
    });
    return unheld;
}

std::wstring LinkText(const FoundLink& link) {
    return std::wstring(KindName(link.link.kind)) + L" " + link.relative + kArrow +
           link.link.target;
}

// In "folder \cache -> D:\Cache" the space is at 6 and the arrow at 13: the kind is the first 6
// characters, the relative path the 6 from 7 on, and the target starts at 17. Later spaces belong
// to the path or the target.
std::optional<FoundLink> ParseLinkText(const std::wstring& text) {
    const std::size_t space = text.find(L' ');
    const std::size_t arrow = text.find(kArrow);
    // The last test refuses an empty relative path, keeps the length below from wrapping, and lets
    // front() be called.
    if (space == std::wstring::npos || arrow == std::wstring::npos || arrow <= space + 1)
        return std::nullopt;
    std::optional<LinkKind> kind = KindNamed(text.substr(0, space));
    std::wstring relative = text.substr(space + 1, arrow - space - 1);
    std::wstring target = text.substr(arrow + std::wcslen(kArrow));
    // Without the leading backslash, "x" appended to "C:\Data" would name "C:\Datax", beside the
    // folder and not in it.
    if (!kind || relative.front() != L'\\' || target.empty())
        return std::nullopt;
    return FoundLink{relative, {*kind, target}};
}

bool RecordLinks(const FolderRecord& record, const std::vector<FoundLink>& links) {
    std::vector<std::wstring> texts;
    for (const FoundLink& link : links)
        texts.push_back(LinkText(link));
    // An empty list is passed on too: it deletes the value, so that links of an earlier backup are
    // not made again from this one.
    const DWORD code = record.WriteTexts(kLinksRole, texts);
    if (code == ERROR_SUCCESS)
        return true;
    TRACE("BackupDataAtInstallBegin", ERR, L"Cannot record the links: %s\\%s (%s)", record.Key(),
          kLinksRole, DescribeError(code));
    return false;
}

void ForgetLinks(const FolderRecord& record) {
    record.Forget(kLinksRole);
}

bool LinksMadeAgain(const FolderRecord& record, const std::wstring& dataFolder,
                    const PlacedCopy& placed) {
    std::optional<std::vector<FoundLink>> links = RecordedLinks(record);
    if (!links)
        return false;
    // The loop goes on after a failure, so that the other links are still made and each failing
    // one is named.
    bool all = true;
    for (const FoundLink& found : *links) {
        const std::wstring path = dataFolder + found.relative;
        // Must come before LinkStands, which already reads and may create at the path.
        if (!placed.HoldsEveryFolderAbove(found.relative)) {
            TRACE("RestoreDataAtInstallEnd", ERR,
                  L"Link not made again, a folder above it is not the restored one: %s", path);
            all = false;
            continue;
        }
        // LinkStands is on the left of && so that it runs even when `all` is already false.
        all = LinkStands(path, found.link) && all;
    }
    return all;
}

std::vector<std::wstring> RecordedLinkPlaces(const FolderRecord& record) {
    std::vector<std::wstring> places;
    if (std::optional<std::vector<FoundLink>> links = RecordedLinks(record))
        for (const FoundLink& found : *links)
            places.push_back(found.relative);
    return places;
}

// Stops at the first failure and leaves in `to` what was copied until then.
bool CopyAroundLinks(const std::wstring& from, const std::wstring& to,
                     const std::set<std::wstring>& places) {
    return CopyFolderAround(from, to, L"", places, Holders(places));
}

} // namespace carryover
