// Folder listing and file attributes over the host file system. Links are reported as links
// (a reparse point), never followed, as Windows reports a junction or a symbolic link.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "platform/posix/access_model.h"
#include "platform/posix/disk.h"
#include "platform/posix/machine.h"
#include "platform/posix/mover.h"
#include "platform/posix/winapi.h"

namespace {

struct DirCloser {
    void operator()(DIR* dir) const { closedir(dir); }
};

struct FindState {
    std::unique_ptr<DIR, DirCloser> dir; // none when the pattern named one entry
    std::string folder;
    std::vector<std::wstring> names; // the names of one file, left to hand out
};

using carryover::posix::kAttributesName;
constexpr DWORD kStoredOnFolders =
    FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_READONLY;
constexpr DWORD kStoredOnFiles = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
constexpr DWORD kDataReparsePoint = FILE_ATTRIBUTE_REPARSE_POINT; // read, never set

// Linux 6.13 reads an extended attribute of an entry named relative to a folder descriptor, so
// that a listing need not look every entry up again from the root; older kernels take the path.
constexpr long kGetXattrAt = 464; // the same number on every architecture
struct XattrArgs {
    std::uint64_t value;
    std::uint32_t size;
    std::uint32_t flags;
};

ssize_t ReadAttributeAt(int dir, const char* name, const std::string& hostPath, char* text,
                        std::size_t size) {
    // A listing may run on a thread of its own beside another (the access read beside a copy).
    static std::atomic<bool> relativeReads = true;
    if (relativeReads && dir != AT_FDCWD) {
        XattrArgs args{reinterpret_cast<std::uintptr_t>(text), static_cast<std::uint32_t>(size), 0};
        long got = syscall(kGetXattrAt, dir, name, AT_SYMLINK_NOFOLLOW, kAttributesName, &args,
                           sizeof args);
        if (got >= 0 || errno == ENODATA || errno == ERANGE)
            return got;
        // An older kernel, or a sandbox that refuses calls it does not know; any other failure
        // is asked again by the path, which tells.
        relativeReads = errno != ENOSYS && errno != EPERM;
    }
    return lgetxattr(hostPath.c_str(), kAttributesName, text, size);
}

DWORD StoredAttributes(int dir, const char* name, const std::string& hostPath) {
    char text[16] = {};
    ssize_t size = ReadAttributeAt(dir, name, hostPath, text, sizeof text - 1);
    return size > 0 ? static_cast<DWORD>(std::strtoul(text, nullptr, 16)) : 0;
}

DWORD StoredAttributes(const std::string& hostPath) {
    return StoredAttributes(AT_FDCWD, nullptr, hostPath);
}

// A symbolic link stands for a Windows link: a symbolic link to a file or to a folder, by what
// it leads to. An entry whose stored attributes carry the reparse point bit stands for one that
// holds its own data (a deduplicated file or folder), which only Windows' own tools make.
DWORD Attributes(int dir, const char* name, const std::string& hostPath, const struct stat& st) {
    if (S_ISLNK(st.st_mode)) {
        struct stat target {};
        bool folder = stat(hostPath.c_str(), &target) == 0 && S_ISDIR(target.st_mode);
        return FILE_ATTRIBUTE_REPARSE_POINT | (folder ? FILE_ATTRIBUTE_DIRECTORY : 0);
    }
    const DWORD stored = StoredAttributes(dir, name, hostPath);
    if (S_ISDIR(st.st_mode))
        return FILE_ATTRIBUTE_DIRECTORY | (stored & (kStoredOnFolders | kDataReparsePoint));
    DWORD attributes = ((st.st_mode & S_IWUSR) ? 0 : FILE_ATTRIBUTE_READONLY) |
                       (stored & (kStoredOnFiles | kDataReparsePoint));
    return attributes ? attributes : FILE_ATTRIBUTE_NORMAL;
}

DWORD ReparseTag(const struct stat& st, DWORD attributes) {
    if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return 0;
    return S_ISLNK(st.st_mode) ? IO_REPARSE_TAG_SYMLINK : IO_REPARSE_TAG_DEDUP;
}

// `dir` and `name` name the same entry as `hostPath`, for a shorter lookup of its status.
template <class Info>
bool Describe(int dir, const char* name, const std::string& hostPath, Info& info) {
    struct stat st {};
    if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    info.dwFileAttributes = Attributes(dir, name, hostPath, st);
    if constexpr (requires { info.dwReserved0; })
        info.dwReserved0 = ReparseTag(st, info.dwFileAttributes);
    auto size = static_cast<std::uint64_t>(S_ISDIR(st.st_mode) ? 0 : st.st_size);
    info.nFileSizeHigh = static_cast<DWORD>(size >> 32);
    info.nFileSizeLow = static_cast<DWORD>(size);
    std::uint64_t ticks =
        (static_cast<std::uint64_t>(st.st_mtim.tv_sec) + 11644473600ull) * 10000000ull +
        static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 100;
    info.ftLastWriteTime = {static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
    return true;
}

template <class Info> bool Describe(const std::string& hostPath, Info& info) {
    return Describe(AT_FDCWD, hostPath.c_str(), hostPath, info);
}

// A listing looks each entry up from its folder's descriptor; a single entry (`dir` AT_FDCWD) by
// its path. "." and ".." of a listing only show that the folder can be listed: nobody reads what
// else Windows tells of them, so they are not looked up.
bool Fill(int dir, const std::string& folder, const char* name, WIN32_FIND_DATAW* data) {
    *data = {};
    const std::string path = folder + "/" + name;
    if (dir != AT_FDCWD && carryover::posix::IsDotOrDotDot(name))
        data->dwFileAttributes = FILE_ATTRIBUTE_DIRECTORY;
    else if (!Describe(dir, dir == AT_FDCWD ? path.c_str() : name, path, *data))
        return false;
    std::wstring units = carryover::posix::FromUtf8(name);
    std::size_t n = std::min<std::size_t>(units.size(), MAX_PATH - 1);
    std::copy_n(units.begin(), n, data->cFileName);
    return true;
}

bool NextEntry(FindState& state, WIN32_FIND_DATAW* data) {
    while (dirent* entry = readdir(state.dir.get())) {
        // "." and ".." included, as on Windows
        if (Fill(dirfd(state.dir.get()), state.folder, entry->d_name, data))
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
    carryover::posix::AtPlatformCall();
    std::wstring_view pattern(lpFileName);
    auto state = std::make_unique<FindState>();
    if (IsListing(pattern)) {
        state->folder = carryover::posix::HostPath(pattern.substr(0, pattern.size() - 2));
        if (!carryover::posix::MayRead(state->folder)) {
            SetLastError(ERROR_ACCESS_DENIED);
            return INVALID_HANDLE_VALUE;
        }
        state->dir.reset(opendir(state->folder.c_str()));
        if (!state->dir || !NextEntry(*state, lpFindFileData))
            return INVALID_HANDLE_VALUE;
    } else {
        std::string host = carryover::posix::HostPath(pattern);
        std::size_t slash = host.rfind('/');
        std::string folder = slash == std::string::npos ? "." : host.substr(0, slash);
        if (!Fill(AT_FDCWD, folder, host.substr(slash + 1).c_str(), lpFindFileData))
            return INVALID_HANDLE_VALUE;
    }
    return state.release();
}

BOOL FindNextFileW(HANDLE hFindFile, WIN32_FIND_DATAW* lpFindFileData) {
    auto* state = static_cast<FindState*>(hFindFile);
    return state && state->dir && NextEntry(*state, lpFindFileData);
}

namespace {

// Every name of the file `st` on its volume, as Windows gives them: from the volume's root, with
// a leading backslash and no drive. The stand-in's volume is the drive folder of the machine; it
// keeps no list of a file's names, so they are looked for in the whole drive, and the search ends
// once it found as many as the file's link count.
std::vector<std::wstring> NamesOf(const std::string& drive, const struct stat& st) {
    std::vector<std::wstring> names;
    std::vector<std::string> folders{""};
    while (!folders.empty() && names.size() < st.st_nlink) {
        const std::string folder = std::move(folders.back());
        folders.pop_back();
        std::unique_ptr<DIR, DirCloser> dir(opendir((drive + folder).c_str()));
        while (dirent* entry = dir ? readdir(dir.get()) : nullptr) {
            struct stat found {};
            if (carryover::posix::IsDotOrDotDot(entry->d_name) ||
                fstatat(dirfd(dir.get()), entry->d_name, &found, AT_SYMLINK_NOFOLLOW) != 0)
                continue;
            const std::string name = folder + "/" + entry->d_name;
            if (S_ISDIR(found.st_mode))
                folders.push_back(name);
            else if (found.st_dev == st.st_dev && found.st_ino == st.st_ino)
                names.push_back(carryover::posix::FromUtf8(name));
        }
    }
    for (std::wstring& name : names)
        std::replace(name.begin(), name.end(), L'/', L'\\');
    return names;
}

// Hands out the next name, or tells how long a buffer it needs.
BOOL NextName(FindState& state, LPDWORD length, PWSTR name) {
    if (state.names.empty()) {
        SetLastError(ERROR_HANDLE_EOF);
        return FALSE;
    }
    const std::wstring& next = state.names.back();
    if (*length < next.size() + 1) {
        *length = static_cast<DWORD>(next.size() + 1);
        SetLastError(ERROR_MORE_DATA);
        return FALSE;
    }
    std::copy(next.begin(), next.end(), name);
    name[next.size()] = L'\0';
    *length = static_cast<DWORD>(next.size() + 1);
    state.names.pop_back();
    return TRUE;
}

} // namespace

HANDLE FindFirstFileNameW(LPCWSTR lpFileName, DWORD, LPDWORD StringLength, PWSTR LinkName) {
    const std::wstring_view path(lpFileName);
    struct stat st {};
    if (path.size() < 3 || path[1] != L':' ||
        lstat(carryover::posix::HostPath(path).c_str(), &st) != 0) {
        SetLastError(path.size() < 3 || path[1] != L':' ? ERROR_NOT_SUPPORTED
                                                        : ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    auto state = std::make_unique<FindState>();
    state->names = NamesOf(carryover::posix::HostPath(path.substr(0, 2)), st);
    std::reverse(state->names.begin(), state->names.end());
    if (!NextName(*state, StringLength, LinkName))
        return INVALID_HANDLE_VALUE;
    return state.release();
}

BOOL FindNextFileNameW(HANDLE hFindStream, LPDWORD StringLength, PWSTR LinkName) {
    auto* state = static_cast<FindState*>(hFindStream);
    return state && NextName(*state, StringLength, LinkName);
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

BOOL SetFileAttributesW(LPCWSTR lpFileName, DWORD dwFileAttributes) {
    std::string path = carryover::posix::HostPath(lpFileName);
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode))
        return FALSE;
    bool folder = S_ISDIR(st.st_mode);
    if (!folder) {
        mode_t writable = (dwFileAttributes & FILE_ATTRIBUTE_READONLY) ? 0 : S_IWUSR;
        if ((st.st_mode & S_IWUSR) != writable &&
            carryover::posix::disk::ChangeModeAt(AT_FDCWD, path.c_str(),
                                                 (st.st_mode & 07777 & ~S_IWUSR) | writable) != 0)
            return FALSE;
    }
    const DWORD before = StoredAttributes(path);
    DWORD stored = (dwFileAttributes & (folder ? kStoredOnFolders : kStoredOnFiles)) |
                   (before & kDataReparsePoint);
    if (stored == (before & ((folder ? kStoredOnFolders : kStoredOnFiles) | kDataReparsePoint)))
        return TRUE;
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", static_cast<unsigned>(stored));
    return carryover::posix::disk::SetAttribute(path.c_str(), kAttributesName, text) == 0;
}
