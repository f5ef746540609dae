// The few functions of the Windows C library the program calls, over the host's own.
#include "platform/log_file.h"
#include "platform/posix/disk.h"
#include "platform/posix/machine.h"
#include "platform/posix/winapi.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

using carryover::posix::HostPath;
namespace disk = carryover::posix::disk;

// ---- _wfsopen -------------------------------------------------------------------------------

namespace {

// Owns a descriptor until a stream takes it over; closing keeps the errno of the failure.
class Descriptor {
  public:
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd_ < 0)
            return;
        int saved = errno;
        close(fd_);
        errno = saved;
    }

    explicit operator bool() const { return fd_ >= 0; }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

  private:
    int fd_;
};

struct OpenMode {
    int flags;
    const char* stream;
    bool truncate;
};

// "r", "w" or "a", optionally updating with '+'; 'b' and 't' mean nothing on Linux.
std::optional<OpenMode> ParseMode(std::wstring_view mode) {
    if (mode.empty())
        return std::nullopt;
    bool update = mode.find(L'+') != std::wstring_view::npos;
    int writing = (update ? O_RDWR : O_WRONLY) | O_CREAT;
    switch (mode[0]) {
    case L'r':
        return OpenMode{update ? O_RDWR : O_RDONLY, update ? "r+" : "r", false};
    case L'w':
        return OpenMode{writing, update ? "w+" : "w", true};
    case L'a':
        return OpenMode{writing | O_APPEND, update ? "a+" : "a", false};
    default:
        return std::nullopt;
    }
}

// A stream that only reads changes nothing on the disk, so only the others count as changes.
int OpenFor(const std::string& path, int flags) {
    if ((flags & O_ACCMODE) == O_RDONLY)
        return ::open(path.c_str(), flags);
    return disk::Open(AT_FDCWD, path.c_str(), flags, 0644);
}

// Windows refuses a file another handle has open without sharing; here another holder of the
// lock refuses it. An open that shares takes the lock shared: it keeps out a holder that shares
// nothing, and a reader that shares (a shared lock) keeps it out of nothing. Only openers that
// lock are kept out, which is all this program needs.
bool LockedForUs(int fd, int shflag) {
    const int lock = shflag == _SH_DENYRW ? LOCK_EX : shflag == _SH_DENYNO ? LOCK_SH : 0;
    if (lock == 0 || flock(fd, lock | LOCK_NB) == 0)
        return true;
    if (errno == EWOULDBLOCK)
        errno = EACCES;
    return false;
}

// Locks a freshly opened descriptor, empties it when asked and hands it to a stream; the lock goes
// with the open file, so fclose releases it.
FILE* StreamOver(Descriptor& fd, const OpenMode& open, int shflag) {
    if (!LockedForUs(fd.get(), shflag) || (open.truncate && disk::Truncate(fd.get(), 0) != 0))
        return nullptr;
    FILE* stream = fdopen(fd.get(), open.stream);
    if (stream)
        fd.release();
    return stream;
}

} // namespace

// "w" empties the file only once the lock is ours, so a refused open leaves the holder's data
// alone.
FILE* _wfsopen(const wchar_t* filename, const wchar_t* mode, int shflag) {
    std::optional<OpenMode> open = filename && mode ? ParseMode(mode) : std::nullopt;
    if (!open || !*filename) {
        errno = EINVAL;
        return nullptr;
    }
    Descriptor fd(OpenFor(HostPath(filename), open->flags | O_CLOEXEC));
    if (!fd) {
        if (errno == EISDIR)
            errno = EACCES; // Windows' answer for a folder
        return nullptr;
    }
    return StreamOver(fd, *open, shflag);
}

// ---- The log file ---------------------------------------------------------------------------

// Opened as _wfsopen opens it, but a symbolic link at the path is not followed (ELOOP) and a file
// with a second name is not written: both are refused before anything is emptied.
FILE* carryover::OpenLogFile(const wchar_t* path, bool append, bool& refused) {
    refused = false;
    OpenMode open = *ParseMode(append ? L"a" : L"w");
    Descriptor fd(OpenFor(HostPath(path), open.flags | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!fd) {
        refused = errno == ELOOP;
        if (errno == EISDIR)
            errno = EACCES;
        return nullptr;
    }
    if (fstat(fd.get(), &st) != 0)
        return nullptr;
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1) {
        refused = true;
        return nullptr;
    }
    FILE* stream = StreamOver(fd, open, _SH_DENYNO);
    if (!stream && errno == EACCES)
        errno = EBUSY; // the lock was refused: the open itself was allowed
    return stream;
}

// ---- _wsplitpath_s and _wmakepath_s ---------------------------------------------------------

namespace {

struct Component {
    wchar_t* buffer;
    size_t size;
    std::wstring_view text;
};

bool Fits(const Component& part) {
    return !part.buffer || part.text.size() < part.size;
}

bool Consistent(const Component& part) {
    return (part.buffer == nullptr) == (part.size == 0);
}

void Store(const Component& part, std::wstring_view text) {
    if (!part.buffer)
        return;
    std::copy(text.begin(), text.end(), part.buffer);
    part.buffer[text.size()] = L'\0';
}

// The CRT leaves every output empty when it fails.
errno_t Failed(std::span<const Component> parts, errno_t error) {
    for (const Component& part : parts)
        if (part.buffer && part.size > 0)
            Store(part, {});
    errno = error;
    return error;
}

bool IsSeparator(wchar_t c) {
    return c == L'\\' || c == L'/';
}

std::wstring_view TakeFront(std::wstring_view& rest, size_t count) {
    std::wstring_view front = rest.substr(0, count);
    rest.remove_prefix(front.size());
    return front;
}

} // namespace

errno_t _wsplitpath_s(const wchar_t* path, wchar_t* drive, size_t driveSize, wchar_t* dir,
                      size_t dirSize, wchar_t* fname, size_t nameSize, wchar_t* ext,
                      size_t extSize) {
    std::wstring_view rest = path ? path : L"";
    Component parts[] = {
        {drive, driveSize, {}}, {dir, dirSize, {}}, {fname, nameSize, {}}, {ext, extSize, {}}};
    auto& [driveP, dirP, nameP, extP] = parts;
    if (!path || !std::all_of(std::begin(parts), std::end(parts), Consistent))
        return Failed(parts, EINVAL);

    driveP.text = TakeFront(rest, rest.size() >= 2 && rest[1] == L':' ? 2 : 0);
    size_t separator = rest.find_last_of(L"\\/");
    dirP.text = TakeFront(rest, separator == std::wstring_view::npos ? 0 : separator + 1);
    nameP.text = TakeFront(rest, rest.rfind(L'.'));
    extP.text = rest;

    if (!std::all_of(std::begin(parts), std::end(parts), Fits))
        return Failed(parts, ERANGE);
    for (const Component& part : parts)
        Store(part, part.text);
    return 0;
}

namespace {

std::wstring JoinedPath(const wchar_t* drive, const wchar_t* dir, const wchar_t* fname,
                        const wchar_t* ext) {
    std::wstring path;
    if (drive && *drive) {
        path += drive;
        if (!drive[1])
            path += L':';
    }
    if (dir && *dir) {
        path += dir;
        if (!IsSeparator(path.back()))
            path += L'\\';
    }
    if (fname)
        path += fname;
    if (ext && *ext) {
        if (*ext != L'.')
            path += L'.';
        path += ext;
    }
    return path;
}

} // namespace

errno_t _wmakepath_s(wchar_t* path, size_t size, const wchar_t* drive, const wchar_t* dir,
                     const wchar_t* fname, const wchar_t* ext) {
    if (!path || size == 0)
        return errno = EINVAL;
    std::wstring joined = JoinedPath(drive, dir, fname, ext);
    Component whole{path, size, joined};
    if (!Fits(whole))
        return Failed({&whole, 1}, ERANGE);
    Store(whole, joined);
    return 0;
}

// ---- _wmkdir --------------------------------------------------------------------------------

int _wmkdir(const wchar_t* dirname) {
    if (!dirname) {
        errno = EINVAL;
        return -1;
    }
    return disk::MakeFolder(AT_FDCWD, HostPath(dirname).c_str(), 0777) == 0 ? 0 : -1;
}
