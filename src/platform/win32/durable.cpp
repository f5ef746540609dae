#include "platform/durable.h"

#include "platform/platform.h"
#include "platform/win32/handle.h"

namespace carryover {

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// "\\?\Volume{…}" without the trailing backslash: the volume itself rather than its root folder.
std::wstring VolumeOf(const std::wstring& path) {
    wchar_t mountPoint[MAX_PATH + 1] = {};
    wchar_t volume[MAX_PATH + 1] = {};
    if (!GetVolumePathNameW(path.c_str(), mountPoint, MAX_PATH) ||
        !GetVolumeNameForVolumeMountPointW(mountPoint, volume, MAX_PATH))
        return {};
    std::wstring name = volume;
    if (!name.empty() && name.back() == L'\\')
        name.pop_back();
    return name;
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
