#include "platform/durable.h"

#include "platform/platform.h"
#include "platform/volume_name.h"
#include "platform/win32/handle.h"

namespace carryover {

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Room for a final path: the tool's paths fit in MAX_PATH, and the volume GUID form is longer.
constexpr DWORD kFinalPathRoom = MAX_PATH + 64;

// "\\?\Volume{…}" without the trailing backslash, for a mount point: the volume itself rather
// than its root folder.
std::wstring VolumeByMountPoint(const wchar_t* path) {
    wchar_t mountPoint[kFinalPathRoom] = {};
    wchar_t volume[MAX_PATH + 1] = {};
    if (!GetVolumePathNameW(path, mountPoint, kFinalPathRoom) ||
        !GetVolumeNameForVolumeMountPointW(mountPoint, volume, MAX_PATH))
        return {};
    std::wstring name = volume;
    if (!name.empty() && name.back() == L'\\')
        name.pop_back();
    return name;
}

// The volume that holds the folder, from a handle on it: a call by path follows a junction in
// any element, so the path string may name a volume the folder is not on. The handle's final
// path in its volume GUID form names the volume; where the system does not give that form
// (Wine), the final path with drive letters, every link resolved, is read for its mount point.
std::wstring VolumeOf(const std::wstring& path) {
    Handle folder(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!folder)
        return {};
    wchar_t final[kFinalPathRoom] = {};
    DWORD length = GetFinalPathNameByHandleW(folder.get(), final, kFinalPathRoom, VOLUME_NAME_GUID);
    if (length > 0 && length < kFinalPathRoom) {
        std::wstring volume = VolumeInFinalPath(final);
        if (!volume.empty())
            return volume;
    }
    length = GetFinalPathNameByHandleW(folder.get(), final, kFinalPathRoom, VOLUME_NAME_DOS);
    if (length == 0 || length >= kFinalPathRoom)
        return {};
    return VolumeByMountPoint(final);
}

bool Flush(const std::wstring& path, DWORD share, DWORD flags) {
    Handle file(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, share, nullptr,
                            OPEN_EXISTING, flags, nullptr));
    return file && FlushFileBuffers(file.get());
}

bool FlushVolume(const std::wstring& volume) {
    return !volume.empty() && Flush(volume, FILE_SHARE_READ | FILE_SHARE_WRITE, 0);
}

} // namespace

// A flush of the volume handle writes out every cached file and the file system's own metadata;
// opening the volume for writing takes an administrator's rights.
bool FlushVolumeOf(const std::wstring& path) {
    return FlushVolume(VolumeOf(path));
}

std::jthread StartWritingVolumeOf(const std::wstring& path) {
    std::wstring volume = VolumeOf(path);
    if (volume.empty())
        return {};
    return std::jthread([volume] { FlushVolume(volume); });
}

// A folder is opened as such (backup semantics) so that its entries can be flushed too.
bool FlushEntry(const std::wstring& path) {
    return Flush(path, kShareAll, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT);
}

} // namespace carryover
