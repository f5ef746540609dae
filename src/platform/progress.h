// What the watchdog reads of the process, and how it ends a run that cannot go on.
#pragma once

namespace carryover {

// Reads, writes and other I/O the process has done so far, counted by the system (Windows: the
// process's I/O counters; Linux: /proc/self/io); it grows while any thread's I/O completes.
unsigned long long ProcessIoCount();

// Ends the process at once with `code`, whatever its threads are doing (one may be blocked in the
// system for good).
[[noreturn]] void EndProcessNow(int code);

} // namespace carryover
