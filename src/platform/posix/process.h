// What the stand-in learns about the running process from its entry point.
#pragma once

namespace carryover::posix {

// Keeps the arguments as one Windows-style command line for GetCommandLineW: joined by blanks,
// each one that is empty or holds a blank or tab wrapped in double quotes.
void SetCommandLine(int argc, wchar_t** argv);

} // namespace carryover::posix
