// The folders this process holds open as its own (held_folder.cpp): the stand-in's rename and
// delete refuse them, as Windows refuses a folder open without delete sharing.
#pragma once

#include <string>

namespace carryover::posix {

bool IsHeld(const std::string& host);

// Renames a folder through this process's own hold on it (move.cpp), never over an entry; the
// stand-in's refusals for tests apply as to any rename. False, with the last error set, when
// refused.
bool RenameHeld(const std::string& from, const std::string& to);

} // namespace carryover::posix
