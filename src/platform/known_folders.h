// Where this machine keeps its programs and its programs' shared data. Windows may stand on
// another drive, and set-up may move ProgramData, so neither folder is taken for granted.
#pragma once

#include <string>

namespace carryover {

// The folder for 64-bit programs ("C:\Program Files" on a standard machine); empty when the
// system cannot say.
std::wstring ProgramFilesFolder();

// The folder for data every user's programs share ("C:\ProgramData" on a standard machine);
// empty when the system cannot say.
std::wstring ProgramDataFolder();

} // namespace carryover
