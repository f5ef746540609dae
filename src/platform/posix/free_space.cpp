#include "platform/free_space.h"

#include <sys/statvfs.h>

#include "platform/posix/disk.h"
#include "platform/posix/machine.h"

namespace carryover {

// The stand-in's volumes are its drive folders; CARRYOVER_FREE_SPACE says what each has left,
// for a test of a volume that cannot take the copy.
std::optional<VolumeRoom> RoomFor(const std::wstring& folder) {
    const std::wstring volume =
        folder.size() >= 3 && folder[1] == L':' ? folder.substr(0, 3) : std::wstring(L"/");
    if (std::optional<unsigned long long> faked = posix::disk::FakedFreeSpace())
        return VolumeRoom{volume, *faked};
    struct statvfs status {};
    if (statvfs(posix::HostPath(folder).c_str(), &status) != 0)
        return std::nullopt;
    return VolumeRoom{volume, static_cast<unsigned long long>(status.f_bavail) * status.f_frsize};
}

} // namespace carryover
