// The stand-in's share of what Windows counts among a process's I/O beyond /proc/self/io.
#pragma once

namespace carryover::posix {

// Windows counts a flush among the process's "other" I/O operations; Linux counts only reads and
// writes. Each flush the stand-in makes is counted here, so the watchdog sees what it would see.
void CountOtherOperation();

} // namespace carryover::posix
