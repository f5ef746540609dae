/*
 * Adds up a worst-case size for the copy by walking the source tree, then compares it with the
 * free space on the destination's volume; an empty answer lets the copy go ahead.
 */
#include "preserve/room.h"

#include "platform/free_space.h"
#include "preserve/outcome.h"
#include "preserve/tree_walk.h"
#include "trace/trace.h"

namespace carryover {

RoomNeeded RoomNeededFor(const std::wstring& source) {
    RoomNeeded needed;
    needed.bytes = kRoomMargin;
    FirstOffendingEntry(source, [&needed](const TreeEntry& entry) {
        // A link is charged one cluster, like a folder, whatever size its entry reports; a
        // 5000-byte file is charged 8192.
        if (IsFolder(entry.attributes) || entry.link)
            needed.AddFolder();
        else
            needed.AddFile(entry.size);
        // False accepts the entry, so the walk goes on.
        return false;
    });
    return needed;
}

std::wstring LackOfRoom(const wchar_t* site, const RoomNeeded& needed,
                        const std::wstring& destination) {
    const std::optional<VolumeRoom> room = RoomFor(destination);
    if (!room || room->free >= needed.bytes)
        return {};
    const std::wstring why = L"not enough free space on " + room->volume + L": needs " +
                             DescribeBytes(needed.bytes) + L", has " + DescribeBytes(room->free);
    WriteTrace(TRACE_RECORD_AT(site, ERR), L"%s", why);
    return why;
}

} // namespace carryover
