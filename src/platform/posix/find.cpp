// Folder listing and file attributes over the host file system. Links are reported as links
// (a reparse point), never followed, as Windows reports a junction or a symbolic link.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <string>

#include "platform/posix/machine.h"
#include "platform/posix/winapi.h"

namespace {

struct DirCloser {
    void operator()(DIR* dir) const { closedir(dir); }
};

struct FindState {
    std::unique_ptr<DIR, DirCloser> dir; // none when the pattern named one entry
    std::string folder;
};

DWORD Attributes(const std::string& hostPath, const struct stat& st) {
    if (S_ISLNK(st.st_mode)) {
        struct stat target {};
        bool folder = stat(hostPath.c_str(), &target) == 0 && S_ISDIR(target.st_mode);
        return FILE_ATTRIBUTE_REPARSE_POINT | (folder ? FILE_ATTRIBUTE_DIRECTORY : 0);
    }
    if (S_ISDIR(st.st_mode))
        return FILE_ATTRIBUTE_DIRECTORY;
    return (st.st_mode & S_IWUSR) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
}

template <class Info> bool Describe(const std::string& hostPath, Info& info) {
    struct stat st {};
    if (lstat(hostPath.c_str(), &st) != 0)
        return false;
    info.dwFileAttributes = Attributes(hostPath, st);
    auto size = static_cast<std::uint64_t>(S_ISDIR(st.st_mode) ? 0 : st.st_size);
    info.nFileSizeHigh = static_cast<DWORD>(size >> 32);
    info.nFileSizeLow = static_cast<DWORD>(size);
    std::uint64_t ticks =
        (static_cast<std::uint64_t>(st.st_mtim.tv_sec) + 11644473600ull) * 10000000ull +
        static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 100;
    info.ftLastWriteTime = {static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
    return true;
}

bool Fill(const std::string& folder, const std::string& name, WIN32_FIND_DATAW* data) {
    *data = {};
    if (!Describe(folder + "/" + name, *data))
        return false;
    std::wstring units = carryover::posix::FromUtf8(name);
    std::size_t n = std::min<std::size_t>(units.size(), MAX_PATH - 1);
    std::copy_n(units.begin(), n, data->cFileName);
    return true;
}

bool NextEntry(FindState& state, WIN32_FIND_DATAW* data) {
    while (dirent* entry = readdir(state.dir.get())) {
        if (Fill(state.folder, entry->d_name, data)) // "." and ".." included, as on Windows
            return true;
    }
    return false;
}

bool IsListing(std::wstring_view pattern) {
    return pattern.size() >= 2 && pattern.back() == L'*' &&
           (pattern[pattern.size() - 2] == L'\\' || pattern[pattern.size() - 2] == L'/');
}

} // namespace

HANDLE FindFirstFileW(LPCWSTR lpFileName, WIN32_FIND_DATAW* lpFindFileData) {
    std::wstring_view pattern(lpFileName);
    auto state = std::make_unique<FindState>();
    if (IsListing(pattern)) {
        state->folder = carryover::posix::HostPath(pattern.substr(0, pattern.size() - 2));
        state->dir.reset(opendir(state->folder.c_str()));
        if (!state->dir || !NextEntry(*state, lpFindFileData))
            return INVALID_HANDLE_VALUE;
    } else {
        std::string host = carryover::posix::HostPath(pattern);
        std::size_t slash = host.rfind('/');
        std::string folder = slash == std::string::npos ? "." : host.substr(0, slash);
        if (!Fill(folder, host.substr(slash + 1), lpFindFileData))
            return INVALID_HANDLE_VALUE;
    }
    return state.release();
}

BOOL FindNextFileW(HANDLE hFindFile, WIN32_FIND_DATAW* lpFindFileData) {
    auto* state = static_cast<FindState*>(hFindFile);
    return state && state->dir && NextEntry(*state, lpFindFileData);
}

BOOL FindClose(HANDLE hFindFile) {
    delete static_cast<FindState*>(hFindFile);
    return TRUE;
}

BOOL GetFileAttributesExW(LPCWSTR lpFileName, GET_FILEEX_INFO_LEVELS, void* lpFileInformation) {
    auto* info = static_cast<WIN32_FILE_ATTRIBUTE_DATA*>(lpFileInformation);
    *info = {};
    return Describe(carryover::posix::HostPath(lpFileName), *info);
}
