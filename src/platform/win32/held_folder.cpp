// rand_s, the C library's call on the system's random source, is declared only on request.
#define _CRT_RAND_S
#include <stdlib.h>

#include "platform/held_folder.h"

#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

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
// A rename through a handle needs it opened for deletion; the access through it, for its list
// and its owner.
constexpr DWORD kSecureAccess =
    kHoldAccess | FILE_WRITE_ATTRIBUTES | READ_CONTROL | WRITE_DAC | WRITE_OWNER;
constexpr DWORD kPlaceAccess = kSecureAccess | DELETE;

DWORD AccessFor(HeldFolder::Access access) {
    switch (access) {
    case HeldFolder::kHold:
        return kHoldAccess;
    case HeldFolder::kHoldToPlace:
        return kPlaceAccess;
    case HeldFolder::kHoldToSecure:
        return kSecureAccess;
    case HeldFolder::kIdentityOnly:
        break;
    }
    return FILE_READ_ATTRIBUTES;
}

HANDLE Open(const std::wstring& path, HeldFolder::Access access) {
    return CreateFileW(path.c_str(), AccessFor(access),
                       access == HeldFolder::kIdentityOnly ? kShareAll : kShareAllButDelete,
                       nullptr, OPEN_EXISTING,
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

HeldFolder::HeldFolder(const std::wstring& path, Access access) : path_(path) {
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

// The new name is a full path; the structure carries it after its fixed part.
bool HeldFolder::RenameTo(const std::wstring& path) {
    const std::size_t bytes = sizeof(FILE_RENAME_INFO) + path.size() * sizeof(wchar_t);
    std::vector<std::uint8_t> buffer(bytes, 0);
    auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    rename->ReplaceIfExists = FALSE;
    rename->RootDirectory = nullptr;
    rename->FileNameLength = static_cast<DWORD>(path.size() * sizeof(wchar_t));
    std::memcpy(rename->FileName, path.c_str(), rename->FileNameLength);
    if (!SetFileInformationByHandle(reinterpret_cast<HANDLE>(handle_), FileRenameInfo, rename,
                                    static_cast<DWORD>(bytes)))
        return false;
    path_ = path;
    GiveUpDeleteAccess();
    return true;
}

// A handle granted delete access shuts out every open that does not share deletion, and some
// listings do not (Wine's). Once renamed, the hold is opened again through itself, never by its
// path, without that access: first sharing deletion, which the first hold's access needs, then,
// once that is closed, not. The folder is still the tool's protected folder in between, which
// nobody else may open for deletion. A hold that would share deletion holds nothing: where the
// last step fails, none is kept, and every later call through it fails.
void HeldFolder::GiveUpDeleteAccess() {
    constexpr DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT;
    HANDLE sharing = ReOpenFile(reinterpret_cast<HANDLE>(handle_), kSecureAccess, kShareAll, flags);
    if (sharing == INVALID_HANDLE_VALUE)
        return;
    CloseHandle(reinterpret_cast<HANDLE>(handle_));
    HANDLE holding = ReOpenFile(sharing, kSecureAccess, kShareAllButDelete, flags);
    CloseHandle(sharing);
    handle_ = holding == INVALID_HANDLE_VALUE ? -1 : reinterpret_cast<std::intptr_t>(holding);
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
