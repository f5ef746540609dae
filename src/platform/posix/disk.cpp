/*
 * Runs each disk-changing system call and then hands its result to Done, which can journal it,
 * count it and kill the process after it. Each wrapper passes a lambda that describes the call; it
 * runs only when a journal is open, so an ordinary run looks up no paths for it. The switches come
 * from the environment at first use and stay fixed, and one call counter serves all the wrappers.
 * Rename alone gathers its paths before its call.
 */
#include "platform/posix/disk.h"
#include "platform/posix/mover.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace carryover::posix::disk {

namespace {

using Fields = std::vector<std::string>;

struct Switches {
    // -1 means no journal, and a crashAfter of 0 never matches, because the counter is raised
    // before it is compared.
    int journal = -1;
    unsigned long crashAfter = 0;
    bool noFlush = false;
    bool failFlush = false;
    std::optional<unsigned long long> freeSpace;
    // freeSpace is left out: it changes only the answer of FakedFreeSpace, so Done has no work for
    // it.
    bool active() const { return journal >= 0 || crashAfter > 0 || noFlush || failFlush; }
};

// The journal is the test's own file, so it is opened directly: it is not part of any disk state
// the test builds.
Switches ReadSwitches() {
    Switches switches;
    // An empty value counts as unset. If the open fails, journal is negative and the run goes on
    // without one; O_APPEND lets several processes add to the same journal.
    if (const char* journal = std::getenv("CARRYOVER_JOURNAL"); journal && *journal)
        switches.journal =
            open(journal, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (const char* after = std::getenv("CARRYOVER_CRASH_AFTER"))
        switches.crashAfter = std::strtoul(after, nullptr, 10);
    if (const char* noFlush = std::getenv("CARRYOVER_NO_FLUSH"))
        switches.noFlush = std::string_view(noFlush) == "1";
    if (const char* failFlush = std::getenv("CARRYOVER_FAIL_FLUSH"))
        switches.failFlush = std::string_view(failFlush) == "1";
    // An empty value is ignored, but "0" is a real setting: a volume with nothing free.
    if (const char* freeSpace = std::getenv("CARRYOVER_FREE_SPACE"); freeSpace && *freeSpace)
        switches.freeSpace = std::strtoull(freeSpace, nullptr, 10);
    return switches;
}

const Switches& GetSwitches() {
    static const Switches switches = ReadSwitches();
    return switches;
}

// Moves only while a switch is active. Failed calls count too, so the k-th call is the k-th
// attempt.
unsigned long calls = 0;

// Bytes that would break a line or a field, and the escape itself, as %XX.
std::string Escaped(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
        // Tabs and newlines fall below 0x20, so "a<tab>b" becomes "a%09b" and "50%" becomes
        // "50%25". The byte must be unsigned: as a signed char, UTF-8 bytes from 0x80 up would be
        // negative and get escaped as well.
        if (c < 0x20 || c == '%' || c == 0x7f) {
            char code[4];
            std::snprintf(code, sizeof code, "%%%02X", c);
            out += code;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// A failed write passes its result of -1 as the size; the loop then does not run and the field
// stays empty.
std::string Hex(const void* data, ssize_t size) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (ssize_t i = 0; i < size; ++i) {
        out += kDigits[bytes[i] >> 4];
        out += kDigits[bytes[i] & 15];
    }
    return out;
}

std::string FdPath(int fd) {
    char link[32];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[4096];
    // readlink adds no terminator, so the string is built from the returned length.
    ssize_t length = readlink(link, target, sizeof target);
    return length > 0 ? std::string(target, static_cast<size_t>(length)) : "?";
}

// An absolute name ignores the folder descriptor, as the *at system calls do. The parts are only
// joined as text: links and ".." stay in the path.
std::string PathAt(int dir, const char* name) {
    if (name[0] == '/')
        return name;
    if (dir != AT_FDCWD)
        return FdPath(dir) + "/" + name;
    char cwd[4096];
    return std::string(getcwd(cwd, sizeof cwd) ? cwd : "?") + "/" + name;
}

// The position before the call, worked out after it: a write of 100 bytes that leaves the
// descriptor at 4196 began at 4096. A failed call moved nothing, so its -1 must not be subtracted.
std::string Offset(int fd, ssize_t moved) {
    return std::to_string(lseek(fd, 0, SEEK_CUR) - (moved > 0 ? moved : 0));
}

std::string Octal(mode_t mode) {
    char text[16];
    std::snprintf(text, sizeof text, "%o", static_cast<unsigned>(mode));
    return text;
}

// A line is the operation, the result or "E" with the errno, then the fields, all split by tabs: a
// mkdir that fails with errno 17 starts "mkdir", "E17".
void Append(int journal, const char* op, long result, int error, const Fields& fields) {
    std::string line = op;
    line += '\t';
    line += result < 0 ? "E" + std::to_string(error) : std::to_string(result);
    for (const std::string& field : fields)
        line += '\t' + Escaped(field);
    line += '\n';
    // A short write goes on with the rest, and an interrupted one is tried again. Any other error
    // drops the remainder without failing the call being recorded.
    for (std::string_view rest = line; !rest.empty();) {
        ssize_t written = write(journal, rest.data(), rest.size());
        if (written < 0 && errno != EINTR)
            break;
        rest.remove_prefix(written > 0 ? static_cast<size_t>(written) : 0);
    }
}

// After every call: the ordinary run only tests one flag. `fields` describes the call for the
// journal, read before anything else can change errno or the descriptors' offsets.
template <class Result, class Describe>
Result Done(const char* op, Result result, Describe fields) {
    const Switches& switches = GetSwitches();
    AtPlatformCall();
    if (!switches.active())
        return result;
    // Describing the call and writing the line make system calls of their own, which may overwrite
    // errno.
    const int error = errno;
    if (switches.journal >= 0)
        Append(switches.journal, op, static_cast<long>(result), error, fields());
    // Comes after the journal line, so the last call before the kill is on record. SIGKILL cannot
    // be caught: no destructor or exit handler runs.
    if (++calls == switches.crashAfter)
        kill(getpid(), SIGKILL);
    errno = error;
    return result;
}

int Flushed(int fd, int (*flush)(int)) {
    // Tested before noFlush, so with both switches set a flush fails.
    if (GetSwitches().failFlush) {
        errno = EIO; // what a disk that cannot take the write gives
        return -1;
    }
    return GetSwitches().noFlush ? 0 : flush(fd);
}

} // namespace

int MakeFolder(int dir, const char* name, mode_t mode) {
    int result = mkdirat(dir, name, mode);
    return Done("mkdir", result, [&]() -> Fields { return {PathAt(dir, name), Octal(mode)}; });
}

int Open(int dir, const char* name, int flags, mode_t mode) {
    int result = openat(dir, name, flags, mode);
    return Done("open", result, [&]() -> Fields {
        // Only the flags that decide whether a file is created or emptied are recorded; the mode
        // is the one asked for, before the umask.
        return {PathAt(dir, name), std::to_string(flags & (O_CREAT | O_EXCL | O_TRUNC)),
                Octal(mode)};
    });
}

int MakeTemporary(std::string& pattern) {
    // mkstemp replaces the trailing XXXXXX inside the string itself, so the lambda and the caller
    // both see the final name. It is journaled as an "open" with the flags and mode mkstemp uses.
    int result = mkstemp(pattern.data());
    return Done("open", result, [&]() -> Fields {
        return {pattern, std::to_string(O_CREAT | O_EXCL), Octal(S_IRUSR | S_IWUSR)};
    });
}

ssize_t Write(int fd, const void* data, size_t size) {
    ssize_t result = write(fd, data, size);
    return Done("write", result, [&]() -> Fields {
        // Only the bytes the system took are recorded, which may be fewer than size.
        return {FdPath(fd), Offset(fd, result), Hex(data, result)};
    });
}

bool Clone(int in, int out) {
#ifdef FICLONE
    // The call is made on the destination, with the source as its argument.
    int result = ioctl(out, FICLONE, in);
#else
    // Without the request in the headers, this fails as a file system that cannot clone would.
    errno = EOPNOTSUPP;
    int result = -1;
#endif
    return Done("clone", result, [&]() -> Fields { return {FdPath(in), FdPath(out)}; }) == 0;
}

ssize_t CopyRange(int in, int out, size_t size) {
    // Null offsets make the call use and advance both descriptors' own positions, which is what
    // lets Offset work out where each side began.
    ssize_t result = copy_file_range(in, nullptr, out, nullptr, size, 0);
    return Done("copyrange", result, [&]() -> Fields {
        return {FdPath(in), Offset(in, result), FdPath(out), Offset(out, result)};
    });
}

int Truncate(int fd, off_t length) {
    int result = ftruncate(fd, length);
    return Done("truncate", result, [&]() -> Fields {
        return {FdPath(fd), std::to_string(length)};
    });
}

int Rename(int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
    // Both paths are read before the call: afterwards the first no longer exists.
    const bool journal = GetSwitches().journal >= 0;
    std::string fromPath = journal ? PathAt(fromDir, from) : "";
    std::string toPath = journal ? PathAt(toDir, to) : "";
    int result = renameat2(fromDir, from, toDir, to, flags);
    return Done("rename", result, [&]() -> Fields {
        return {fromPath, toPath, std::to_string(flags)};
    });
}

int Remove(int dir, const char* name, int flags) {
    int result = unlinkat(dir, name, flags);
    return Done(flags & AT_REMOVEDIR ? "rmdir" : "unlink", result,
                [&]() -> Fields { return {PathAt(dir, name)}; });
}

int MakeLink(const char* target, int dir, const char* name) {
    int result = symlinkat(target, dir, name);
    return Done("symlink", result, [&]() -> Fields {
        return {PathAt(dir, name), std::string(target)};
    });
}

int ChangeMode(int fd, mode_t mode) {
    int result = fchmod(fd, mode);
    return Done("chmod", result, [&]() -> Fields { return {FdPath(fd), Octal(mode)}; });
}

int ChangeModeAt(int dir, const char* name, mode_t mode) {
    // With flags 0 a link at the name is followed and its target changed, unlike in ChangeOwnerAt
    // and SetTimesAt.
    int result = fchmodat(dir, name, mode, 0);
    return Done("chmod", result, [&]() -> Fields { return {PathAt(dir, name), Octal(mode)}; });
}

int SetAttribute(const char* path, const char* name, const std::string& value) {
    // Flags 0 creates the attribute or replaces it, and a link at the path is itself the target.
    int result = lsetxattr(path, name, value.data(), value.size(), 0);
    return Done("xattr", result, [&]() -> Fields {
        return {path, name, Hex(value.data(), static_cast<ssize_t>(value.size()))};
    });
}

int SetAttributeOf(int fd, const char* name, const std::string& value) {
    int result = fsetxattr(fd, name, value.data(), value.size(), 0);
    return Done("xattr", result, [&]() -> Fields {
        return {FdPath(fd), name, Hex(value.data(), static_cast<ssize_t>(value.size()))};
    });
}

int ChangeOwnerAt(int dir, const char* name, uid_t owner) {
    // A group of -1 leaves the group as it is.
    int result = fchownat(dir, name, owner, static_cast<gid_t>(-1), AT_SYMLINK_NOFOLLOW);
    return Done("chown", result, [&]() -> Fields {
        return {PathAt(dir, name), std::to_string(owner)};
    });
}

int ChangeOwner(int fd, uid_t owner) {
    int result = fchown(fd, owner, static_cast<gid_t>(-1));
    return Done("chown", result, [&]() -> Fields { return {FdPath(fd), std::to_string(owner)}; });
}

int SetTimes(int fd, const timespec times[2]) {
    int result = futimens(fd, times);
    // The journal names the file but not the times set.
    return Done("times", result, [&]() -> Fields { return {FdPath(fd)}; });
}

int SetTimesAt(int dir, const char* name, const timespec times[2]) {
    int result = utimensat(dir, name, times, AT_SYMLINK_NOFOLLOW);
    return Done("times", result, [&]() -> Fields { return {PathAt(dir, name)}; });
}

int Flush(int fd) {
    int result = Flushed(fd, fsync);
    // The journal tells a skipped flush from a real one by the name "noflush".
    return Done(GetSwitches().noFlush ? "noflush" : "fsync", result,
                [&]() -> Fields { return {FdPath(fd)}; });
}

int FlushFileSystem(int fd) {
    int result = Flushed(fd, syncfs);
    return Done(GetSwitches().noFlush ? "noflush" : "syncfs", result,
                [&]() -> Fields { return {FdPath(fd)}; });
}

std::optional<unsigned long long> FakedFreeSpace() {
    return GetSwitches().freeSpace;
}

} // namespace carryover::posix::disk
