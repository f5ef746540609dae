// How a run that cannot go on ends. An installer waits for the tool, and under a Windows
// Installer deferred action the tool runs as LocalSystem in session 0, where nobody can see or
// close a box: a box the C runtime shows for an abort would hold the installation for ever.
#pragma once

namespace carryover {

// From now on an exception that escapes, std::terminate and abort end the process at once with
// `code`, after the C streams (the log) are written out; nothing is shown. The C runtime's own
// messages go to the standard error stream, which a windowed program does not have. Called
// again, it only changes the code.
void EndQuietlyOnFault(int code);

} // namespace carryover
