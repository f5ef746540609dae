// Folder copy and delete, the directory test and the one string formatter the program uses.
// Trees are walked through directory descriptors (openat and friends). As Windows' shell does, the
// copy follows links, a link inside the tree included, and copies what they lead to; the delete
// removes a link itself and never enters it.
#include "platform/posix/disk.h"
#include "platform/posix/errors.h"
#include "platform/posix/held.h"
#include "platform/posix/machine.h"
#include "platform/posix/mover.h"
#include "platform/posix/winapi.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

using carryover::posix::FromUtf8;
using carryover::posix::HostPath;
using carryover::posix::IsDotOrDotDot;
using carryover::posix::MachineRoot;
using carryover::posix::Win32Error;
namespace disk = carryover::posix::disk;

// The shell's own code for a copy whose destination lies inside its source.
constexpr DWORD kDestinationInsideSource = 0x76;

// Windows' wsprintf never writes more than this many characters, terminator included.
constexpr size_t kFormatLimit = 1024;

class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        Fd(std::move(other)).Swap(*this);
        return *this;
    }
    ~Fd() {
        if (fd_ >= 0)
            close(fd_);
    }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void Swap(Fd& other) noexcept { std::swap(fd_, other.fd_); }
    // Closing reports delayed write errors of some file systems (NFS), so the copy checks it.
    bool Close() { return close(release()) == 0; }

  private:
    int fd_;
};

struct DirCloser {
    void operator()(DIR* dir) const { closedir(dir); }
};
using DirStream = std::unique_ptr<DIR, DirCloser>;

// SIGXFSZ would kill the process when a file outgrows RLIMIT_FSIZE; ignored, the write fails
// with EFBIG and the operation reports it.
class IgnoredSignal {
  public:
    explicit IgnoredSignal(int signal) : signal_(signal) {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        sigaction(signal_, &ignore, &saved_);
    }
    IgnoredSignal(const IgnoredSignal&) = delete;
    IgnoredSignal& operator=(const IgnoredSignal&) = delete;
    ~IgnoredSignal() { sigaction(signal_, &saved_, nullptr); }

  private:
    int signal_;
    struct sigaction saved_ {};
};

// A destination entry that could not be created: lack of room or rights says so, anything else
// (a file where a folder must go, a missing parent) means the entry cannot be made there.
DWORD MakeError(int err) {
    DWORD error = Win32Error(err);
    return error == ERROR_ACCESS_DENIED || error == ERROR_DISK_FULL ? error : ERROR_CANNOT_MAKE;
}

DWORD ErrnoUnless(bool ok) {
    return ok ? ERROR_SUCCESS : Win32Error(errno);
}

// ---- Paths ----

std::string WithoutTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// "folder\*" names every entry of the folder, hidden ones included, as the shell's wildcard does.
void AddEntries(const std::string& folder, std::vector<std::string>& paths) {
    DirStream dir(opendir(folder.c_str()));
    while (const dirent* entry = dir ? readdir(dir.get()) : nullptr)
        if (!IsDotOrDotDot(entry->d_name))
            paths.push_back(folder + "/" + entry->d_name);
}

// The paths of a list ended by an empty string, as host paths; a last element "*" stands for
// every entry of its folder.
std::vector<std::string> HostPaths(LPCWSTR list) {
    std::vector<std::string> paths;
    for (LPCWSTR path = list; path && *path; path += std::wcslen(path) + 1) {
        std::string host = WithoutTrailingSlashes(HostPath(path));
        if (host.size() > 2 && host.ends_with("/*"))
            AddEntries(host.substr(0, host.size() - 2), paths);
        else
            paths.push_back(host);
    }
    return paths;
}

struct SplitPath {
    std::string parent;
    std::string name;
};

SplitPath Split(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return {".", path};
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

bool IsDirectory(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The folder holding `path`, opened for the *at calls on its entries.
Fd OpenParent(const std::string& path) {
    return Fd(open(Split(path).parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

// Creates `path` and every missing folder above it, as mkdir -p does.
DWORD MakeDirectories(const std::string& path) {
    for (size_t end = path.find('/', 1); end != std::string::npos; end = path.find('/', end + 1))
        if (disk::MakeFolder(AT_FDCWD, path.substr(0, end).c_str(), 0777) != 0 && errno != EEXIST)
            return MakeError(errno);
    if (disk::MakeFolder(AT_FDCWD, path.c_str(), 0777) != 0 &&
        !(errno == EEXIST && IsDirectory(path)))
        return MakeError(errno == EEXIST ? ENOTDIR : errno);
    return ERROR_SUCCESS;
}

// True when the nearest existing folder at or above `path` is `tree` or lies inside it.
bool LiesWithin(std::string path, const struct stat& tree) {
    while (!IsDirectory(path) && Split(path).parent != path)
        path = Split(path).parent;
    Fd dir(open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat here {};
    while (dir && fstat(dir.get(), &here) == 0) {
        if (SameFile(here, tree))
            return true;
        Fd up(openat(dir.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        struct stat above {};
        if (!up || fstat(up.get(), &above) != 0 || SameFile(above, here))
            return false;
        dir = std::move(up);
    }
    return false;
}

// ---- Walking a folder ----

enum class Links { Followed, NotFollowed };

// Opens a folder for listing.
DirStream OpenDirectory(int parent, const char* name, Links links = Links::NotFollowed) {
    const int follow = links == Links::Followed ? 0 : O_NOFOLLOW;
    Fd fd(openat(parent, name, O_RDONLY | O_DIRECTORY | follow | O_CLOEXEC));
    if (!fd)
        return nullptr;
    DirStream dir(fdopendir(fd.get()));
    if (dir)
        fd.release();
    return dir;
}

// Calls visit(name) for each entry of `dir`; stops at the first failure and returns it.
template <class Visit> DWORD ForEachEntry(DIR* dir, Visit visit) {
    errno = 0;
    while (const dirent* entry = readdir(dir)) {
        if (IsDotOrDotDot(entry->d_name))
            continue;
        if (DWORD error = visit(entry->d_name))
            return error;
        errno = 0;
    }
    return Win32Error(errno);
}

// ---- Copy ----

DWORD CopyEntry(int srcParent, const char* srcName, int dstParent, const char* dstName,
                std::size_t dstLength);

// `made`: the mode the entry was made with, which the umask may have narrowed; S_IFMT, which no
// umask leaves, when it is not known.
DWORD SetModeAndTimes(int fd, mode_t made, const struct stat& st) {
    static const mode_t mask = [] {
        const mode_t current = umask(0);
        umask(current);
        return current;
    }();
    const timespec times[2] = {st.st_atim, st.st_mtim};
    const bool modeKept = (made & ~mask) == (st.st_mode & 07777);
    return ErrnoUnless((modeKept || disk::ChangeMode(fd, st.st_mode & 07777) == 0) &&
                       disk::SetTimes(fd, times) == 0);
}

// The plain way, for file systems that offer no in-kernel copy between these two files.
DWORD ReadWriteCopy(int in, int out) {
    std::vector<char> buffer(1 << 20);
    for (;;) {
        ssize_t got = read(in, buffer.data(), buffer.size());
        if (got == 0)
            return ERROR_SUCCESS;
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return Win32Error(errno);
        for (ssize_t done = 0; done < got;) {
            ssize_t put = disk::Write(out, buffer.data() + done, got - done);
            if (put < 0 && errno != EINTR)
                return Win32Error(errno);
            done += put > 0 ? put : 0;
        }
    }
}

bool LacksCopyRange(int err) {
    return err == EXDEV || err == ENOSYS || err == EOPNOTSUPP || err == EINVAL;
}

// Copies the `size` bytes the source held when it was looked up (fewer if it shrank since), inside
// the kernel where it can; a file that grew meanwhile is caught by the copy check. A file system
// that cannot share blocks between two files refuses every clone, so one refusal is enough.
DWORD CopyContents(int in, int out, off_t size) {
    static bool cloning = true;
    if (cloning && disk::Clone(in, out))
        return ERROR_SUCCESS;
    cloning = cloning && !(LacksCopyRange(errno) || errno == ENOTTY);
    for (off_t done = 0; done < size;) {
        ssize_t copied = disk::CopyRange(in, out, static_cast<size_t>(size - done));
        if (copied == 0)
            break;
        if (copied < 0 && errno != EINTR)
            return LacksCopyRange(errno) ? ReadWriteCopy(in, out) : Win32Error(errno);
        done += copied > 0 ? copied : 0;
    }
    return ERROR_SUCCESS;
}

// A file's hidden and system marks go with it, as Windows' copy carries a file's attributes (a
// folder's own are left behind, as Wine's copy does).
DWORD CopyAttributes(int in, int out) {
    char text[32];
    ssize_t size = fgetxattr(in, carryover::posix::kAttributesName, text, sizeof text);
    if (size < 0)
        return errno == ENODATA || errno == ENOTSUP ? ERROR_SUCCESS : Win32Error(errno);
    return ErrnoUnless(disk::SetAttributeOf(out, carryover::posix::kAttributesName,
                                            std::string(text, static_cast<size_t>(size))) == 0);
}

DWORD CopyFile(int srcParent, const char* srcName, int dstParent, const char* dstName,
               const struct stat& st) {
    Fd in(openat(srcParent, srcName, O_RDONLY | O_CLOEXEC));
    if (!in)
        return Win32Error(errno);
    carryover::posix::WaitWhileHeldByAnother(in.get());
    // A new file is made with its final mode where the umask allows, writable by its owner while
    // it is filled; a file it replaces keeps its own until it is set.
    const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC;
    mode_t made = (st.st_mode & 0777) | S_IWUSR;
    Fd out(disk::Open(dstParent, dstName, flags | O_EXCL, made));
    if (!out && errno == EEXIST) {
        out = Fd(disk::Open(dstParent, dstName, flags | O_TRUNC, made));
        made = S_IFMT; // no mode the umask leaves
    }
    if (!out)
        return MakeError(errno);
    if (DWORD error = CopyContents(in.get(), out.get(), st.st_size))
        return error;
    if (DWORD error = CopyAttributes(in.get(), out.get()))
        return error;
    if (DWORD error = SetModeAndTimes(out.get(), made, st))
        return error;
    return ErrnoUnless(out.Close());
}

// Windows' copy and delete cannot enter a folder whose list shuts the administrators out, even in
// an elevated run: the shell enables no privilege; the stand-in shows such a list as a folder of
// another account that grants nothing to anyone, which root could otherwise empty.
bool ShutsAdministratorsOut(int dir) {
    struct stat st {};
    return fstat(dir, &st) == 0 && st.st_uid != geteuid() && (st.st_mode & 0777) == 0;
}

// The folder's own times are set last, as copying its entries changes them.
DWORD CopyDirectory(int srcParent, const char* srcName, int dstParent, const char* dstName,
                    const struct stat& st, std::size_t dstLength) {
    DirStream source = OpenDirectory(srcParent, srcName, Links::Followed);
    if (!source)
        return Win32Error(errno);
    if (ShutsAdministratorsOut(dirfd(source.get())))
        return ERROR_ACCESS_DENIED;
    if (disk::MakeFolder(dstParent, dstName, S_IRWXU) != 0 && errno != EEXIST)
        return MakeError(errno);
    DirStream copy = OpenDirectory(dstParent, dstName);
    if (!copy)
        return MakeError(errno);
    const int from = dirfd(source.get());
    const int to = dirfd(copy.get());
    if (DWORD error = ForEachEntry(source.get(), [&](const char* name) {
            return CopyEntry(from, name, to, name, dstLength + 1 + FromUtf8(name).size());
        }))
        return error;
    return SetModeAndTimes(to, S_IFMT, st);
}

// Windows takes paths of up to MAX_PATH code units with their terminator, and a folder's path
// must leave room for a file name of 8.3 characters in it.
constexpr std::size_t kLongestFilePath = MAX_PATH - 1;
constexpr std::size_t kLongestFolderPath = MAX_PATH - 12 - 1;

// The length of a host path under the machine root as the Windows path it stands for: the drive
// letter gains its colon.
std::size_t WindowsLength(const std::string& host) {
    const std::string root = MachineRoot() + "/";
    if (host.starts_with(root))
        return FromUtf8(std::string_view(host).substr(root.size())).size() + 1;
    return FromUtf8(host).size();
}

DWORD CopyEntry(int srcParent, const char* srcName, int dstParent, const char* dstName,
                std::size_t dstLength) {
    struct stat st {};
    if (fstatat(srcParent, srcName, &st, 0) != 0) // a link's target, or ERROR_FILE_NOT_FOUND
        return Win32Error(errno);
    if (dstLength > (S_ISDIR(st.st_mode) ? kLongestFolderPath : kLongestFilePath))
        return ERROR_FILENAME_EXCED_RANGE;
    if (S_ISDIR(st.st_mode))
        return CopyDirectory(srcParent, srcName, dstParent, dstName, st, dstLength);
    if (S_ISREG(st.st_mode))
        return CopyFile(srcParent, srcName, dstParent, dstName, st);
    return ERROR_ACCESS_DENIED; // a device, pipe or socket has no counterpart to carry over
}

// An existing folder as destination receives the source inside it, under the source's name.
DWORD CopyOne(const std::string& source, std::string destination) {
    struct stat st {};
    if (stat(source.c_str(), &st) != 0)
        return Win32Error(errno);
    if (IsDirectory(destination))
        destination += "/" + Split(source).name;
    if (S_ISDIR(st.st_mode) && LiesWithin(destination, st))
        return kDestinationInsideSource;
    if (DWORD error = MakeDirectories(Split(destination).parent))
        return error;
    Fd srcParent = OpenParent(source);
    if (!srcParent)
        return Win32Error(errno);
    Fd dstParent = OpenParent(destination);
    if (!dstParent)
        return MakeError(errno);
    return CopyEntry(srcParent.get(), Split(source).name.c_str(), dstParent.get(),
                     Split(destination).name.c_str(), WindowsLength(destination));
}

bool HasWildcard(LPCWSTR list) {
    for (LPCWSTR path = list; path && *path; path += std::wcslen(path) + 1)
        if (std::wstring_view(path).ends_with(L"\\*"))
            return true;
    return false;
}

// Several sources, or a wildcard's entries, all land inside the destination folder, which is made
// when missing.
DWORD Copy(const std::vector<std::string>& sources, LPCWSTR from, LPCWSTR to) {
    std::vector<std::string> destinations = HostPaths(to);
    if (destinations.empty())
        return ERROR_INVALID_PARAMETER;
    if (sources.size() > 1 || HasWildcard(from))
        if (DWORD error = MakeDirectories(destinations.front()))
            return error;
    IgnoredSignal fileSizeLimit(SIGXFSZ);
    for (const std::string& source : sources)
        if (DWORD error = CopyOne(source, destinations.front()))
            return error;
    return ERROR_SUCCESS;
}

// ---- Delete ----

DWORD RemoveEntry(int parent, const char* name);

// A read-only folder is emptied all the same, as Windows ignores that attribute on folders.
void LetOwnerEmpty(int dir) {
    struct stat st {};
    if (fstat(dir, &st) == 0 && (st.st_mode & S_IRWXU) != S_IRWXU)
        disk::ChangeMode(dir, st.st_mode | S_IRWXU);
}

DWORD EmptyDirectory(int parent, const char* name) {
    DirStream dir = OpenDirectory(parent, name);
    if (!dir)
        return Win32Error(errno);
    const int fd = dirfd(dir.get());
    if (ShutsAdministratorsOut(fd))
        return ERROR_ACCESS_DENIED;
    LetOwnerEmpty(fd);
    return ForEachEntry(dir.get(), [fd](const char* entry) { return RemoveEntry(fd, entry); });
}

// Unlinking first spares a stat for every file; only folders (EISDIR) need emptying.
DWORD RemoveEntry(int parent, const char* name) {
    if (disk::Remove(parent, name, 0) == 0)
        return ERROR_SUCCESS;
    if (errno != EISDIR)
        return Win32Error(errno);
    if (DWORD error = EmptyDirectory(parent, name))
        return error;
    return ErrnoUnless(disk::Remove(parent, name, AT_REMOVEDIR) == 0);
}

DWORD DeleteOne(const std::string& path) {
    if (carryover::posix::IsHeld(path))
        return ERROR_SHARING_VIOLATION;
    Fd parent = OpenParent(path);
    if (!parent)
        return errno == ENOENT ? ERROR_PATH_NOT_FOUND : Win32Error(errno);
    return RemoveEntry(parent.get(), Split(path).name.c_str());
}

// For tests: CARRYOVER_REMAKE_AFTER_DELETE=<uid> has that account make a folder again under each
// name the shell's delete removed, at once, as a user racing the tool for a name would.
void RemadeForTest(const std::string& path) {
    static const char* account = std::getenv("CARRYOVER_REMAKE_AFTER_DELETE");
    if (account && mkdir(path.c_str(), 0700) == 0 &&
        lchown(path.c_str(), static_cast<uid_t>(std::atoi(account)), static_cast<gid_t>(-1)) != 0)
        rmdir(path.c_str());
}

DWORD Delete(const std::vector<std::string>& paths) {
    for (const std::string& path : paths) {
        if (DWORD error = DeleteOne(path))
            return error;
        RemadeForTest(path);
    }
    return ERROR_SUCCESS;
}

// ---- wsprintf ----

// Appends what fits below the limit; the terminator always keeps its place.
void Append(std::wstring& out, std::wstring_view text) {
    out.append(text.substr(0, kFormatLimit - 1 - std::min(out.size(), kFormatLimit - 1)));
}

std::wstring Format(LPCWSTR format, va_list args) {
    std::wstring out;
    for (LPCWSTR p = format; *p; ++p) {
        if (p[0] == L'%' && p[1] == L's') {
            LPCWSTR text = va_arg(args, LPCWSTR);
            Append(out, text ? text : L"(null)");
            ++p;
        } else if (p[0] == L'%' && p[1] == L'%') {
            Append(out, L"%");
            ++p;
        } else {
            Append(out, std::wstring_view(p, 1));
        }
    }
    return out;
}

} // namespace

int SHFileOperationW(LPSHFILEOPSTRUCTW lpFileOp) {
    if (!lpFileOp)
        return ERROR_INVALID_PARAMETER;
    lpFileOp->fAnyOperationsAborted = FALSE; // nobody is asked, so nobody cancels
    std::vector<std::string> sources = HostPaths(lpFileOp->pFrom);
    if (sources.empty())
        return ERROR_INVALID_PARAMETER;
    switch (lpFileOp->wFunc) {
    case FO_COPY:
        return static_cast<int>(Copy(sources, lpFileOp->pFrom, lpFileOp->pTo));
    case FO_DELETE:
        return static_cast<int>(Delete(sources));
    default:
        return ERROR_INVALID_PARAMETER;
    }
}

BOOL PathIsDirectoryW(LPCWSTR pszPath) {
    carryover::posix::AtPlatformCall();
    return pszPath && IsDirectory(HostPath(pszPath)) ? FILE_ATTRIBUTE_DIRECTORY : 0;
}

int wsprintfW(LPWSTR buffer, LPCWSTR format, ...) {
    va_list args;
    va_start(args, format);
    std::wstring text = Format(format, args);
    va_end(args);
    text.copy(buffer, text.size());
    buffer[text.size()] = L'\0';
    return static_cast<int>(text.size());
}
