// The folders this process holds open as its own (held_folder.cpp): the stand-in's rename and
// delete refuse them, as Windows refuses a folder open without delete sharing.
#pragma once

#include <string>

namespace carryover::posix {

bool IsHeld(const std::string& host);

} // namespace carryover::posix
