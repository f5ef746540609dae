// Links inside the data folder (symbolic links, junctions, mount points). The shell's copy
// follows them, and would put into the backup what they lead to, outside the data folder; a
// backup that holds a link is never used. So a link is never followed and never copied: its
// target is kept in the tool's record with the backup, and the link is made again in the
// restored data folder.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "platform/links.h"
#include "preserve/folder_record.h"
#include "preserve/held_tree.h"
#include "preserve/placed_copy.h"

namespace carryover {

struct FoundLink {
    std::wstring relative; // below the data folder, starting with a backslash
    Link link;
};

// The links below a data folder: each one's place, and those whose target could be read.
struct DataLinks {
    std::set<std::wstring> places;
    std::vector<FoundLink> carried;

    bool AllCarried() const { return places.size() == carried.size(); }
};

// Every link below `folder`, read; ERR names each whose target cannot be read or whose kind the
// tool cannot make again. The same walk holds each folder in `held` before listing it, and keeps
// there every entry it lists; the walk stops at a folder that cannot be held, which ERR names and
// which is the result.
std::optional<std::wstring> FindLinks(const std::wstring& folder, DataLinks& links, HeldTree& held);

// Kept in the record with the backup, in place of any links recorded before; nothing when there
// are none. False, with ERR, when the record cannot be written.
bool RecordLinks(const FolderRecord& record, const std::vector<FoundLink>& links);
void ForgetLinks(const FolderRecord& record);

// The record's text for one link ("folder \cache -> D:\Cache") and back.
std::wstring LinkText(const FoundLink& link);
std::optional<FoundLink> ParseLinkText(const std::wstring& text);

// Every link recorded with the backup stands in `dataFolder` as it was: made again where nothing
// stands at its place. False, with ERR naming it, when one is not there and cannot be made, or
// when a folder above its place is not held in `placed`: a path through it may lead anywhere.
bool LinksMadeAgain(const FolderRecord& record, const std::wstring& dataFolder,
                    const PlacedCopy& placed);

// Where the links recorded with the backup go below the data folder; none when they cannot be
// read, which LinksMadeAgain reports.
std::vector<std::wstring> RecordedLinkPlaces(const FolderRecord& record);

// Copies every entry of `from` into the folder `to` but the links at `places` (relative to
// `from`): a folder that holds no link goes whole, in one shell copy; a folder that holds one is
// made and entered.
bool CopyAroundLinks(const std::wstring& from, const std::wstring& to,
                     const std::set<std::wstring>& places);

} // namespace carryover
