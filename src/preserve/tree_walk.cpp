#include "preserve/tree_walk.h"

#include <cwchar>

#include "platform/find_handle.h"

namespace carryover {

namespace {

unsigned long long Size(DWORD high, DWORD low) {
    return (static_cast<unsigned long long>(high) << 32) | low;
}

unsigned long long Ticks(const FILETIME& time) {
    return Size(time.dwHighDateTime, time.dwLowDateTime);
}

bool IsDotEntry(const wchar_t* name) {
    return std::wcscmp(name, L".") == 0 || std::wcscmp(name, L"..") == 0;
}

std::optional<std::wstring> WalkFolder(const std::wstring& root, const std::wstring& relative,
                                       const std::function<bool(const TreeEntry&)>& offends) {
    const std::wstring folder = root + relative;
    WIN32_FIND_DATAW found{};
    FindHandle listing((folder + L"\\*").c_str(), found);
    if (!listing.Found()) // even an empty folder lists "." and "..": this one cannot be read
        return folder;
    for (bool more = true; more; more = listing.Next(found)) {
        if (IsDotEntry(found.cFileName))
            continue;
        const std::wstring below = relative + L"\\" + found.cFileName;
        const std::wstring path = root + below;
        TreeEntry entry{path,
                        below,
                        found.dwFileAttributes,
                        Size(found.nFileSizeHigh, found.nFileSizeLow),
                        Ticks(found.ftLastWriteTime),
                        IsLink(found.dwFileAttributes, found.dwReserved0)};
        if (offends(entry))
            return path;
        if (IsFolder(entry.attributes) && !entry.link)
            if (auto offending = WalkFolder(root, below, offends))
                return offending;
    }
    return std::nullopt;
}

// Only a listing tells a reparse point's tag.
bool IsLinkAt(const std::wstring& path, DWORD attributes) {
    if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return false;
    WIN32_FIND_DATAW found{};
    FindHandle entry(path.c_str(), found);
    return !entry.Found() || IsLink(found.dwFileAttributes, found.dwReserved0);
}

} // namespace

EntryInfo Describe(const std::wstring& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data))
        return {};
    return {data.dwFileAttributes, Size(data.nFileSizeHigh, data.nFileSizeLow),
            Ticks(data.ftLastWriteTime), IsLinkAt(path, data.dwFileAttributes)};
}

std::optional<std::wstring>
FirstOffendingEntry(const std::wstring& root,
                    const std::function<bool(const TreeEntry&)>& offends) {
    return WalkFolder(root, L"", offends);
}

bool IsEmptyFolder(const std::wstring& folder) {
    return !FirstOffendingEntry(folder, [](const TreeEntry&) { return true; });
}

} // namespace carryover
