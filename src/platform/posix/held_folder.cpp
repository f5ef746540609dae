#include "platform/held_folder.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string_view>
#include <utility>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "platform/posix/access_model.h"
#include "platform/posix/held.h"
#include "platform/posix/machine.h"
#include "platform/posix/mover.h"
#include "platform/posix/winapi.h"

namespace carryover {

namespace posix {

namespace {

// Windows refuses to rename or delete a folder while a handle without delete sharing, granted an
// access that sharing applies to, is open on it or on any entry below it; Linux has no such
// sharing, so the stand-in keeps the folders this process holds, with the descriptor of each, and
// its rename and delete refuse them and every folder above them the same way. A folder only
// identified (attribute access on Windows) is not kept: it blocks nothing. Holds by other
// processes are not modelled.
std::multimap<std::pair<dev_t, ino_t>, int>& Held() {
    static std::multimap<std::pair<dev_t, ino_t>, int> held;
    return held;
}

// For the explorer's calibration: CARRYOVER_NO_HOLDS=1 keeps no hold, as a tool that only
// looked at its folders would.
bool KeepsHolds() {
    static const bool keeps = [] {
        const char* none = std::getenv("CARRYOVER_NO_HOLDS");
        return !none || std::string_view(none) != "1";
    }();
    return keeps;
}

std::pair<dev_t, ino_t> Key(const struct stat& st) {
    return {st.st_dev, st.st_ino};
}

// Where the held folder stands now, as the kernel names it: no rename of a name above it and no
// link in a path misleads the check, and a folder removed while held lies below nothing.
bool LiesBelow(int held, const std::string& folder) {
    char path[4096];
    const ssize_t length =
        readlink(("/proc/self/fd/" + std::to_string(held)).c_str(), path, sizeof path);
    return length > 0 && static_cast<std::size_t>(length) > folder.size() &&
           std::string_view(path, static_cast<std::size_t>(length)).starts_with(folder + "/");
}

} // namespace

bool IsHeld(const std::string& host, int except) {
    struct stat st {};
    if (Held().empty() || lstat(host.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
    char* real = realpath(host.c_str(), nullptr);
    const std::string folder = real ? real : host;
    std::free(real);
    for (const auto& [key, fd] : Held())
        if (fd != except && (key == Key(st) || LiesBelow(fd, folder)))
            return true;
    return false;
}

} // namespace posix

namespace {

FolderIdentity IdentityOf(const struct statx& st) {
    FolderIdentity identity;
    identity.volume = makedev(st.stx_dev_major, st.stx_dev_minor);
    std::uint64_t born = 0;
    if (st.stx_mask & STATX_BTIME) // a file system that keeps no birth time gives the inode alone
        born = static_cast<std::uint64_t>(st.stx_btime.tv_sec) * 1000000000u + st.stx_btime.tv_nsec;
    for (int i = 0; i < 8; ++i) {
        identity.file[i] = static_cast<std::uint8_t>(st.stx_ino >> (8 * i));
        identity.file[8 + i] = static_cast<std::uint8_t>(born >> (8 * i));
    }
    return identity;
}

} // namespace

// The kind is read without following a link; the identity then comes from the folder opened, so
// that what was checked is what is held.
HeldFolder::HeldFolder(const std::wstring& path, Access access) : path_(path) {
    posix::AtPlatformCall();
    std::string host = posix::HostPath(path);
    struct stat st {};
    if (lstat(host.c_str(), &st) != 0)
        return;
    link_ = S_ISLNK(st.st_mode);
    if (!S_ISDIR(st.st_mode))
        return;
    // Listing access is checked against the folder's list; attribute access is not.
    if (access != kIdentityOnly && !posix::MayRead(host)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return;
    }
    int fd = open(host.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct statx found {};
    if (fd < 0)
        return;
    if (statx(fd, "", AT_EMPTY_PATH, STATX_INO | STATX_BTIME, &found) != 0 || fstat(fd, &st) != 0) {
        close(fd);
        return;
    }
    handle_ = fd;
    identity_ = IdentityOf(found);
    holds_ = access != kIdentityOnly;
    if (holds_ && posix::KeepsHolds())
        posix::Held().emplace(posix::Key(st), fd);
}

// The folder at the path must still be the one held: a rename through a handle moves the folder
// itself wherever its name has gone.
bool HeldFolder::RenameTo(const std::wstring& path) {
    const std::string from = posix::HostPath(path_);
    struct stat here {
    }, held{};
    if (lstat(from.c_str(), &here) != 0 || fstat(static_cast<int>(handle_), &held) != 0 ||
        posix::Key(here) != posix::Key(held)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return false;
    }
    if (!posix::RenameHeld(from, posix::HostPath(path), static_cast<int>(handle_)))
        return false;
    path_ = path;
    return true;
}

// Linux has no sharing to give up.
void HeldFolder::GiveUpDeleteAccess() {}

void HeldFolder::Release() {
    if (handle_ < 0)
        return;
    // A folder only identified was never kept.
    for (auto held = posix::Held().begin(); held != posix::Held().end(); ++held)
        if (held->second == handle_) {
            posix::Held().erase(held);
            break;
        }
    close(static_cast<int>(std::exchange(handle_, -1)));
}

std::wstring RandomName() {
    std::uint64_t value = 0;
    for (std::size_t got = 0; got < sizeof value;) {
        ssize_t n = getrandom(reinterpret_cast<char*>(&value) + got, sizeof value - got, 0);
        if (n > 0)
            got += static_cast<std::size_t>(n);
    }
    wchar_t name[17];
    std::swprintf(name, 17, L"%016llX", static_cast<unsigned long long>(value));
    return name;
}

} // namespace carryover
