// The folders this process holds open as its own (held_folder.cpp): the stand-in's rename and
// delete refuse them and every folder above them, as Windows refuses a folder with a handle open
// on it or below it without delete sharing.
#pragma once

#include <string>

namespace carryover::posix {

// A folder stands at `host` and this process holds it or a folder below it, other than through
// the descriptor `except`.
bool IsHeld(const std::string& host, int except = -1);

// Renames a folder through this process's own hold on it (move.cpp), never over an entry; the
// stand-in's refusals for tests apply as to any rename. False, with the last error set, when
// refused.
// Another hold on the folder or below it refuses the rename as any other.
bool RenameHeld(const std::string& from, const std::string& to, int self);

// Makes the folder at `host` a link to `target` where it stands, as a user's
// FSCTL_SET_REPARSE_POINT through a handle opened for writing does: refused (ERROR_DIR_NOT_EMPTY)
// unless the folder is empty, and not by this process's holds, which share writing. A hold keeps
// the folder it opened, which on Linux is then removed rather than the link itself (links.cpp).
bool SetReparsePointOnFolder(const std::string& host, const std::string& target);

} // namespace carryover::posix
