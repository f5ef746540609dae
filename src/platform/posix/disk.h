// Every call of the stand-in that changes the disk goes through here, so that a test can see all
// of them and stop the process after any one: the crash test replays them to build what a disk
// holds after a kill or a power cut at each step. Each function is the system call it names, with
// the same arguments, result and errno.
//
// Test-only switches, read from the environment once:
//   CARRYOVER_JOURNAL=<file>   appends one line per call, after the call, with its result
//   CARRYOVER_CRASH_AFTER=<k>  kills the process (SIGKILL) right after the k-th call
//   CARRYOVER_NO_FLUSH=1       flushes do nothing and succeed, to show what a crash test sees
//                              when nothing reaches the disk in time
//   CARRYOVER_FAIL_FLUSH=1     flushes fail with EIO, as on a disk that cannot take the write
//   CARRYOVER_FREE_SPACE=<n>   every volume says it has n bytes free (what it can take is the
//                              host's: RLIMIT_FSIZE makes a write fail as on a full disk)
#pragma once

#include <optional>

#include <cstddef>
#include <string>

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

namespace carryover::posix::disk {

int MakeFolder(int dir, const char* name, mode_t mode);              // mkdirat
int Open(int dir, const char* name, int flags, mode_t mode);         // openat, for writing
int MakeTemporary(std::string& pattern);                             // mkstemp
ssize_t Write(int fd, const void* data, size_t size);                // write
bool Clone(int in, int out);                                         // ioctl FICLONE
ssize_t CopyRange(int in, int out, size_t size);                     // copy_file_range
int Truncate(int fd, off_t length);                                  // ftruncate
int Rename(int fromDir, const char* from, int toDir, const char* to, // renameat2
           unsigned flags);
int Remove(int dir, const char* name, int flags);            // unlinkat
int MakeLink(const char* target, int dir, const char* name); // symlinkat
int ChangeMode(int fd, mode_t mode);                         // fchmod
int ChangeModeAt(int dir, const char* name, mode_t mode);    // fchmodat
int SetAttribute(const char* path, const char* name,         // lsetxattr
                 const std::string& value);
int SetAttributeOf(int fd, const char* name, const std::string& value); // fsetxattr
int ChangeOwnerAt(int dir, const char* name, uid_t owner);              // fchownat, no follow
int ChangeOwner(int fd, uid_t owner);                                   // fchown
int SetTimes(int fd, const timespec times[2]);                          // futimens
int SetTimesAt(int dir, const char* name, const timespec times[2]);     // utimensat, no follow
int Flush(int fd);                                                      // fsync
int FlushFileSystem(int fd);                                            // syncfs

// CARRYOVER_FREE_SPACE, when it is set.
std::optional<unsigned long long> FakedFreeSpace();

} // namespace carryover::posix::disk
