// Whether the destination's volume can take a copy, asked before the copy writes anything: a
// copy of gigabytes that fills the disk half way fails late, and leaves the volume full for the
// installation that comes next.
#pragma once

#include <string>

namespace carryover {

// Kept free beyond the copy itself: for the volume's own records and the installation's files.
inline constexpr unsigned long long kRoomMargin = 64ull << 20;
// A file takes its size in whole clusters, and each entry a cluster of its own in the worst
// case: 4 KB is the cluster of an NTFS volume of any size up to 16 TB.
inline constexpr unsigned long long kCluster = 4096;

struct RoomNeeded {
    unsigned long long bytes = 0; // the copy's, with the margin

    void AddFile(unsigned long long size) { bytes += (size + kCluster - 1) / kCluster * kCluster; }
    void AddFolder() { bytes += kCluster; }
};

// The room a copy of the tree below `source` needs, with the margin.
RoomNeeded RoomNeededFor(const std::wstring& source);

// "not enough free space on C:\: needs 1.2 GB, has 800.0 MB", with ERR at `site`, when the volume
// of `destination` has less room than `needed` says; empty when it has room, or when the system
// cannot say (the copy then finds out for itself).
std::wstring LackOfRoom(const wchar_t* site, const RoomNeeded& needed,
                        const std::wstring& destination);

} // namespace carryover
