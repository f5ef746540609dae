/*
 * Stores wide text as UTF-8 in a newly made file and reads it back as a whole. Both directions
 * loop, since one call may move only part of the bytes or be interrupted by a signal. A write
 * counts as done only once the flush succeeds.
 */
#include "platform/text_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix/descriptor.h"
#include "platform/posix/disk.h"
#include "platform/posix/machine.h"

namespace carryover {

namespace {

bool WriteAll(int fd, const std::string& bytes) {
    for (std::size_t done = 0; done < bytes.size();) {
        ssize_t put = posix::disk::Write(fd, bytes.data() + done, bytes.size() - done);
        if (put < 0 && errno != EINTR)
            return false;
        // An interrupted call adds nothing and is retried; 4 of 10 bytes written leave 6 to go
        // from offset 4.
        done += put > 0 ? static_cast<std::size_t>(put) : 0;
    }
    return true;
}

} // namespace

// Only the owner reads it, as only the tool's own account may read the folder it lies in.
bool WriteNewTextFile(const std::wstring& path, const std::wstring& text) {
    posix::Descriptor fd(posix::disk::Open(AT_FDCWD, posix::HostPath(path).c_str(),
                                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                           0600));
    // A failure here leaves the file in place, so another call for that path fails at O_EXCL.
    return fd.get() >= 0 && WriteAll(fd.get(), posix::ToUtf8(text)) &&
           posix::disk::Flush(fd.get()) == 0;
}

std::optional<std::wstring> ReadTextFile(const std::wstring& path) {
    posix::Descriptor fd(open(posix::HostPath(path).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0)
        return std::nullopt;
    std::string bytes;
    char buffer[65536];
    for (;;) {
        ssize_t got = read(fd.get(), buffer, sizeof buffer);
        // Decoded only at the end, since a character's bytes may be split between two reads; an
        // empty file gives empty text.
        if (got == 0)
            return posix::FromUtf8(bytes);
        if (got < 0 && errno != EINTR)
            return std::nullopt;
        bytes.append(buffer, got > 0 ? static_cast<std::size_t>(got) : 0);
    }
}

} // namespace carryover
