#include "platform/run_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>

#include "platform/posix/disk.h"
#include "platform/posix/errors.h"
#include "platform/posix/machine.h"

namespace carryover {

namespace {

// "Global\carryover.X" -> "<root>/locks/Global.carryover.X". The folder is open to every
// account, as Windows' object namespace is: an unelevated run takes the same lock.
std::string LockFile(const std::wstring& name) {
    const std::string folder = posix::MachineRoot() + "/locks";
    if (posix::disk::MakeFolder(AT_FDCWD, folder.c_str(), 01777) == 0)
        posix::disk::ChangeModeAt(AT_FDCWD, folder.c_str(), 01777); // whatever the umask took
    std::string file = posix::ToUtf8(name);
    for (char& c : file)
        if (c == '\\')
            c = '.';
    return folder + "/" + file;
}

// Another account's lock file may be read only: a lock on it holds all the same.
int OpenLockFile(const std::string& path) {
    const int descriptor =
        posix::disk::Open(AT_FDCWD, path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    return descriptor >= 0 || errno != EACCES ? descriptor
                                              : open(path.c_str(), O_RDONLY | O_CLOEXEC);
}

bool TryLock(int descriptor) {
    return flock(descriptor, LOCK_EX | LOCK_NB) == 0;
}

} // namespace

// The file says "held" while it is held: a lock the system gave up for a process that died finds
// it still said, as Windows reports a mutex whose owner ended abandoned.
struct RunLock::Held {
    int descriptor = -1;
    bool owned = false;
    DWORD error = ERROR_SUCCESS;
};

RunLock::RunLock(const std::wstring& name) : held_(std::make_unique<Held>()) {
    held_->descriptor = OpenLockFile(LockFile(name));
    if (held_->descriptor < 0)
        held_->error = posix::Win32Error(errno);
}

RunLock::~RunLock() {
    if (held_->owned && posix::disk::Truncate(held_->descriptor, 0) != 0)
        held_->owned = false; // the next holder takes it as abandoned
    if (held_->descriptor >= 0)
        close(held_->descriptor);
}

LockState RunLock::Take(unsigned milliseconds) {
    if (held_->descriptor < 0)
        return LockState::kFailed;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (!TryLock(held_->descriptor)) {
        if (errno != EWOULDBLOCK) {
            held_->error = posix::Win32Error(errno);
            return LockState::kFailed;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return LockState::kBusy;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    held_->owned = true;
    struct stat status {};
    const bool abandoned = fstat(held_->descriptor, &status) == 0 && status.st_size > 0;
    constexpr std::string_view holder = "held";
    if (posix::disk::Truncate(held_->descriptor, 0) != 0 ||
        lseek(held_->descriptor, 0, SEEK_SET) != 0 ||
        posix::disk::Write(held_->descriptor, holder.data(), holder.size()) < 0)
        held_->error = posix::Win32Error(errno); // the lock is held all the same
    return abandoned ? LockState::kAbandoned : LockState::kTaken;
}

DWORD RunLock::error() const {
    return held_->error;
}

} // namespace carryover
