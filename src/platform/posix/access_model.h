// The stand-in's model of what NTFS and the Windows token decide about access, where the tool
// relies on it: lists passed down from a folder to the entries below it (inheritance.cpp), every
// write of a security descriptor counted, and the backup and restore privileges that an elevated
// run holds but must enable (security.cpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <sys/stat.h>

namespace carryover::posix {

// Where an entry keeps its list, as descriptor text ("D:<flags>(<entry>)...").
inline constexpr char kListName[] = "user.SDDL";

// The entries of the list text `list` (every entry, passed down or not) that a new or
// inheriting child takes: a file those marked OI, as entries of its own; a folder those marked CI,
// passed on further unless NP, and those marked OI alone as entries it only passes on. Each is
// flagged ID.
std::wstring PassedDown(const std::wstring& list, bool toFolder);

// The list an entry holds in effect: the one it stores (its own entries and those passed down
// when it was made or when its parent's list last changed), or, when it stores none, what its
// parent passes down now.
std::wstring EffectiveList(const std::string& host);

// Stores `own` (a list of the entry's own entries, as ApplyOwnEntries takes it) on the entry at
// `host`, with what its parent passes down unless `own` is protected, then passes the result down
// to every entry below that is not protected, as SetSecurityInfo does. Each entry reached counts
// as one write of a security descriptor. The entry's own list goes through `fd` when it is one
// (a hold on it). False, with errno, when the entry's own write fails.
bool StoreAndPassDown(const std::string& host, int fd, const std::wstring& own);

// How many security descriptors this process wrote: each list set, each entry a list was passed
// down to, each owner set. With CARRYOVER_SECURITY_WRITES=<file>, the count is written there when
// the process ends.
std::uint64_t SecurityDescriptorWrites();
void CountSecurityDescriptorWrite();

// The list stored on the entry itself; nothing when it stores none or it cannot be read.
std::optional<std::wstring> StoredListText(const std::string& host);

// An entry closed to SYSTEM and the Administrators: another account's, whose mode grants
// nothing, or whose stored list is protected and grants SYSTEM and the Administrators nothing.
bool ClosedToAdministrators(const std::string& host);

// In an elevated run, whether an entry closed to the Administrators may be opened for reading
// (its listing, its data, its list): only with the backup privilege enabled on the calling
// thread. For writing its list or owner: only while the restore privilege is enabled. Always true
// for an entry that is not closed, and in a run that is not elevated (Linux decides by the mode).
bool MayRead(const std::string& host);
bool MayWriteAccess(const std::string& host);

} // namespace carryover::posix
