#include "platform/links.h"

#include <cstring>
#include <vector>

#include "platform/platform.h"
#include "platform/win32/handle.h"

// After windows.h, whose types it uses.
#include <winioctl.h>

namespace carryover {

namespace {

// The reparse data's layout, from the documentation of REPARSE_DATA_BUFFER: an eight-byte header
// (tag, data length, reserved), four 16-bit name offsets and lengths in bytes, counted from the
// path buffer; a symbolic link has a 32-bit flags field before its path buffer, a mount point
// does not.
constexpr std::size_t kHeader = 8;
constexpr std::size_t kNames = kHeader + 8;
constexpr std::size_t kSymbolicLinkPaths = kNames + 4;
constexpr std::size_t kMountPointPaths = kNames;
constexpr ULONG kRelative = 1; // SYMLINK_FLAG_RELATIVE

constexpr wchar_t kNtPrefix[] = L"\\??\\";
constexpr wchar_t kNtUnc[] = L"\\??\\UNC\\";
constexpr wchar_t kWin32Device[] = L"\\\\?\\";

template <class T> T At(const std::vector<BYTE>& data, std::size_t offset) {
    T value{};
    std::memcpy(&value, data.data() + offset, sizeof value);
    return value;
}

template <class T> void Put(std::vector<BYTE>& data, std::size_t offset, T value) {
    std::memcpy(data.data() + offset, &value, sizeof value);
}

// "\??\C:\x" is "C:\x", "\??\UNC\server\share" is "\\server\share", and any other object path
// under "\??\" (a volume by its GUID) keeps its device form "\\?\…".
std::wstring Win32Path(const std::wstring& nt) {
    if (nt.starts_with(kNtUnc))
        return L"\\\\" + nt.substr(std::wcslen(kNtUnc));
    if (!nt.starts_with(kNtPrefix))
        return nt;
    std::wstring rest = nt.substr(std::wcslen(kNtPrefix));
    const bool drive = rest.size() >= 2 && rest[1] == L':';
    return drive ? rest : kWin32Device + rest;
}

std::wstring NtPath(const std::wstring& win32) {
    if (win32.starts_with(kWin32Device))
        return kNtPrefix + win32.substr(std::wcslen(kWin32Device));
    if (win32.starts_with(L"\\\\"))
        return kNtUnc + win32.substr(2);
    return kNtPrefix + win32;
}

bool Fail(DWORD error) {
    SetLastError(error);
    return false;
}

Handle OpenLink(const std::wstring& path, DWORD access) {
    return Handle(CreateFileW(
        path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
}

std::wstring SubstituteName(const std::vector<BYTE>& data, std::size_t paths) {
    const std::size_t offset = paths + At<USHORT>(data, kHeader);
    const std::size_t length = At<USHORT>(data, kHeader + 2);
    if (offset + length > data.size())
        return {};
    std::wstring name(length / sizeof(wchar_t), L'\0');
    std::memcpy(name.data(), data.data() + offset, name.size() * sizeof(wchar_t));
    return name;
}

bool MakeJunction(const std::wstring& path, const std::wstring& target) {
    const std::wstring substitute = NtPath(target);
    const std::size_t substituteBytes = substitute.size() * sizeof(wchar_t);
    const std::size_t printBytes = target.size() * sizeof(wchar_t);
    // Both names end in a zero, as the system's own junctions do.
    const std::size_t pathBytes = substituteBytes + printBytes + 2 * sizeof(wchar_t);
    if (kMountPointPaths + pathBytes > MAXIMUM_REPARSE_DATA_BUFFER_SIZE)
        return Fail(ERROR_FILENAME_EXCED_RANGE);
    std::vector<BYTE> data(kMountPointPaths + pathBytes, 0);
    Put<ULONG>(data, 0, IO_REPARSE_TAG_MOUNT_POINT);
    Put<USHORT>(data, 4, static_cast<USHORT>(data.size() - kHeader));
    Put<USHORT>(data, kHeader, 0);
    Put<USHORT>(data, kHeader + 2, static_cast<USHORT>(substituteBytes));
    Put<USHORT>(data, kHeader + 4, static_cast<USHORT>(substituteBytes + sizeof(wchar_t)));
    Put<USHORT>(data, kHeader + 6, static_cast<USHORT>(printBytes));
    std::memcpy(data.data() + kMountPointPaths, substitute.data(), substituteBytes);
    std::memcpy(data.data() + kMountPointPaths + substituteBytes + sizeof(wchar_t), target.data(),
                printBytes);
    if (!CreateDirectoryW(path.c_str(), nullptr))
        return false;
    DWORD returned = 0;
    {
        Handle folder = OpenLink(path, GENERIC_WRITE);
        if (folder &&
            DeviceIoControl(folder.get(), FSCTL_SET_REPARSE_POINT, data.data(),
                            static_cast<DWORD>(data.size()), nullptr, 0, &returned, nullptr))
            return true;
    }
    const DWORD error = GetLastError();
    RemoveDirectoryW(path.c_str()); // no empty folder is left where the junction should stand
    return Fail(error);
}

// Windows before 1703 refuses the flag that lets developer mode make a link unelevated.
bool MakeSymbolicLink(const std::wstring& path, const std::wstring& target, DWORD flags) {
    if (CreateSymbolicLinkW(path.c_str(), target.c_str(),
                            flags | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE))
        return true;
    return GetLastError() == ERROR_INVALID_PARAMETER &&
           CreateSymbolicLinkW(path.c_str(), target.c_str(), flags);
}

} // namespace

std::optional<Link> ReadLink(const std::wstring& path) {
    Handle link = OpenLink(path, FILE_READ_ATTRIBUTES);
    BY_HANDLE_FILE_INFORMATION info{};
    if (!link || !GetFileInformationByHandle(link.get(), &info))
        return std::nullopt;
    std::vector<BYTE> data(MAXIMUM_REPARSE_DATA_BUFFER_SIZE);
    DWORD returned = 0;
    if (!DeviceIoControl(link.get(), FSCTL_GET_REPARSE_POINT, nullptr, 0, data.data(),
                         static_cast<DWORD>(data.size()), &returned, nullptr))
        return std::nullopt;
    data.resize(returned);
    const ULONG tag = returned >= kSymbolicLinkPaths ? At<ULONG>(data, 0) : 0;
    if (tag == IO_REPARSE_TAG_MOUNT_POINT) {
        std::wstring target = SubstituteName(data, kMountPointPaths);
        if (!target.empty())
            return Link{LinkKind::Junction, Win32Path(target)};
    } else if (tag == IO_REPARSE_TAG_SYMLINK) {
        std::wstring target = SubstituteName(data, kSymbolicLinkPaths);
        const bool relative = At<ULONG>(data, kNames) & kRelative;
        const bool folder = info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
        if (!target.empty())
            return Link{folder ? LinkKind::Folder : LinkKind::File,
                        relative ? target : Win32Path(target)};
    }
    SetLastError(ERROR_NOT_SUPPORTED); // another kind of link, which the tool cannot make
    return std::nullopt;
}

bool MakeLink(const std::wstring& path, const Link& link) {
    switch (link.kind) {
    case LinkKind::Junction:
        return MakeJunction(path, link.target);
    case LinkKind::Folder:
        return MakeSymbolicLink(path, link.target, SYMBOLIC_LINK_FLAG_DIRECTORY);
    case LinkKind::File:
        break;
    }
    return MakeSymbolicLink(path, link.target, 0);
}

} // namespace carryover
