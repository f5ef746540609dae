// The room left on the volume a folder lies on, so that a copy of gigabytes is not begun where it
// cannot end.
#pragma once

#include <optional>
#include <string>

namespace carryover {

struct VolumeRoom {
    std::wstring volume;         // its root as a path: "C:\", or the folder it is mounted on
    unsigned long long free = 0; // bytes the running account may still write there
};

// Nothing when the system cannot say.
std::optional<VolumeRoom> RoomFor(const std::wstring& folder);

} // namespace carryover
