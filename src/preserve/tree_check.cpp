#include "preserve/tree_check.h"

#include <cwchar>

#include "platform/find_handle.h"
#include "platform/platform.h"

namespace carryover {

namespace {

struct Entry {
    DWORD attributes = INVALID_FILE_ATTRIBUTES;
    unsigned long long size = 0;
};

bool IsFolder(DWORD attributes) {
    return attributes & FILE_ATTRIBUTE_DIRECTORY;
}
bool IsLink(DWORD attributes) {
    return attributes & FILE_ATTRIBUTE_REPARSE_POINT;
}

unsigned long long Size(DWORD high, DWORD low) {
    return (static_cast<unsigned long long>(high) << 32) | low;
}

Entry Describe(const std::wstring& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data))
        return {};
    return {data.dwFileAttributes, Size(data.nFileSizeHigh, data.nFileSizeLow)};
}

bool SameEntry(const Entry& source, const Entry& copy) {
    if (copy.attributes == INVALID_FILE_ATTRIBUTES)
        return false;
    if (IsFolder(source.attributes) != IsFolder(copy.attributes))
        return false;
    return IsFolder(source.attributes) || source.size == copy.size;
}

bool IsDotEntry(const wchar_t* name) {
    return std::wcscmp(name, L".") == 0 || std::wcscmp(name, L"..") == 0;
}

std::optional<std::wstring> FirstMissingBelow(const std::wstring& source,
                                              const std::wstring& copy) {
    WIN32_FIND_DATAW found{};
    FindHandle listing((source + L"\\*").c_str(), found);
    if (!listing.Found()) // even an empty folder lists "." and "..": this one cannot be read
        return source;
    for (bool more = true; more; more = listing.Next(found)) {
        if (IsDotEntry(found.cFileName))
            continue;
        Entry entry{found.dwFileAttributes, Size(found.nFileSizeHigh, found.nFileSizeLow)};
        std::wstring from = source + L"\\" + found.cFileName;
        std::wstring to = copy + L"\\" + found.cFileName;
        if (!SameEntry(entry, Describe(to)))
            return from;
        if (IsFolder(entry.attributes) && !IsLink(entry.attributes))
            if (auto missing = FirstMissingBelow(from, to))
                return missing;
    }
    return std::nullopt;
}

} // namespace

std::optional<std::wstring> FirstMissingPath(const std::wstring& source, const std::wstring& copy) {
    if (!IsFolder(Describe(copy).attributes))
        return source;
    return FirstMissingBelow(source, copy);
}

} // namespace carryover
