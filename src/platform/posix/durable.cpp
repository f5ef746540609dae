#include "platform/durable.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/access.h"
#include "platform/posix/descriptor.h"
#include "platform/posix/disk.h"
#include "platform/posix/errors.h"
#include "platform/posix/machine.h"

namespace carryover {

// One journal commit of the file system covers the data of every file and every name change;
// far cheaper than a flush per file, each of which may force the disk's cache out. Windows opens
// the volume for writing only to an administrator, so an unelevated run is refused here too and
// flushes entry by entry, as it must there.
bool FlushVolumeOf(const std::wstring& path) {
    if (!RunsElevated())
        return false;
    posix::Descriptor fd(open(posix::HostPath(path).c_str(), O_RDONLY | O_CLOEXEC));
    return fd.get() >= 0 && posix::disk::FlushFileSystem(fd.get()) == 0;
}

// Straight to the system, not through posix::disk: the crash test's journal holds only what the
// tool relies on, and its model must not count this flush.
std::jthread StartWritingVolumeOf(const std::wstring& path) {
    if (!RunsElevated())
        return {};
    return std::jthread([host = posix::HostPath(path)] {
        posix::Descriptor fd(open(host.c_str(), O_RDONLY | O_CLOEXEC));
        if (fd.get() >= 0)
            syncfs(fd.get());
    });
}

namespace {

// Windows flushes a file only through a handle open for writing, which a read-only file refuses
// even to an administrator; root would be let through, so the refusal is made here.
bool FlushedEntry(const std::wstring& path) {
    posix::Descriptor fd(open(posix::HostPath(path).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (fd.get() < 0 || fstat(fd.get(), &st) != 0)
        return false;
    if (S_ISREG(st.st_mode) && !(st.st_mode & S_IWUSR)) {
        errno = EACCES;
        return false;
    }
    return posix::disk::Flush(fd.get()) == 0;
}

} // namespace

// Fails with the reason for GetLastError, as Windows does.
bool FlushEntry(const std::wstring& path) {
    bool flushed = FlushedEntry(path);
    if (!flushed)
        SetLastError(posix::Win32Error(errno));
    return flushed;
}

} // namespace carryover
