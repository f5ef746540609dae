#include "platform/durable.h"

#include <fcntl.h>
#include <unistd.h>

#include "platform/posix/disk.h"
#include "platform/posix/machine.h"

namespace carryover {

namespace {

class Descriptor {
  public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0)
            close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

} // namespace

// One journal commit of the file system covers the data of every file and every name change;
// far cheaper than a flush per file, each of which may force the disk's cache out.
bool FlushVolumeOf(const std::wstring& path) {
    Descriptor fd(open(posix::HostPath(path).c_str(), O_RDONLY | O_CLOEXEC));
    return fd.get() >= 0 && posix::disk::FlushFileSystem(fd.get()) == 0;
}

bool FlushEntry(const std::wstring& path) {
    Descriptor fd(open(posix::HostPath(path).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    return fd.get() >= 0 && posix::disk::Flush(fd.get()) == 0;
}

} // namespace carryover
