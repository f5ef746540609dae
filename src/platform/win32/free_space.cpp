#include "platform/free_space.h"

#include "platform/platform.h"

namespace carryover {

// The space available to the caller, not the volume's total free space: a disk quota counts.
std::optional<VolumeRoom> RoomFor(const std::wstring& folder) {
    wchar_t root[MAX_PATH + 1] = {};
    ULARGE_INTEGER available{}, total{}, free{};
    if (!GetVolumePathNameW(folder.c_str(), root, static_cast<DWORD>(std::size(root))) ||
        !GetDiskFreeSpaceExW(folder.c_str(), &available, &total, &free))
        return std::nullopt;
    return VolumeRoom{root, available.QuadPart};
}

} // namespace carryover
