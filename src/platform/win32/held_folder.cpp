// rand_s, the C library's call on the system's random source, is declared only on request.
#define _CRT_RAND_S
#include <stdlib.h>

#include "platform/held_folder.h"

#include <cstdio>
#include <cstring>
#include <utility>

#include "platform/platform.h"

namespace carryover {

namespace {

// Read and write sharing let the copy and the flushes work below it; without delete sharing, no
// process can rename or delete the folder while it is held. Sharing is checked only against opens
// granted read, write, execute or delete access: a handle granted only attributes holds nothing,
// so a hold lists the folder too.
constexpr DWORD kShareAllButDelete = FILE_SHARE_READ | FILE_SHARE_WRITE;
constexpr DWORD kShareAll = kShareAllButDelete | FILE_SHARE_DELETE;
constexpr DWORD kHoldAccess = FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES;

HANDLE Open(const std::wstring& path, HeldFolder::Access access) {
    const bool hold = access == HeldFolder::kHold;
    return CreateFileW(path.c_str(), hold ? kHoldAccess : FILE_READ_ATTRIBUTES,
                       hold ? kShareAllButDelete : kShareAll, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

// The 128-bit ID of ReFS and NTFS; where a file system or an older system offers only the
// 64-bit index, that index with the 32-bit volume serial number.
std::optional<FolderIdentity> IdentityOf(HANDLE folder,
                                         const BY_HANDLE_FILE_INFORMATION& information) {
    FolderIdentity identity;
    FILE_ID_INFO id{};
    if (GetFileInformationByHandleEx(folder, FileIdInfo, &id, sizeof id)) {
        identity.volume = id.VolumeSerialNumber;
        std::memcpy(identity.file.data(), id.FileId.Identifier, identity.file.size());
        return identity;
    }
    identity.volume = information.dwVolumeSerialNumber;
    const std::uint64_t index =
        (static_cast<std::uint64_t>(information.nFileIndexHigh) << 32) | information.nFileIndexLow;
    std::memcpy(identity.file.data(), &index, sizeof index);
    return identity;
}

} // namespace

HeldFolder::HeldFolder(const std::wstring& path, Access access) {
    HANDLE folder = Open(path, access);
    if (folder == INVALID_HANDLE_VALUE)
        return;
    BY_HANDLE_FILE_INFORMATION information{};
    if (!GetFileInformationByHandle(folder, &information)) {
        CloseHandle(folder);
        return;
    }
    const DWORD attributes = information.dwFileAttributes;
    link_ = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    if (link_ || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        CloseHandle(folder);
        return;
    }
    handle_ = reinterpret_cast<std::intptr_t>(folder);
    identity_ = IdentityOf(folder, information);
}

void HeldFolder::Release() {
    if (handle_ != -1)
        CloseHandle(reinterpret_cast<HANDLE>(std::exchange(handle_, -1)));
}

std::wstring RandomName() {
    unsigned int high = 0, low = 0; // rand_s fails only when given no place for its result
    rand_s(&high);
    rand_s(&low);
    wchar_t name[17];
    std::swprintf(name, 17, L"%08X%08X", high, low);
    return name;
}

} // namespace carryover
