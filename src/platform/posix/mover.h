// For tests: the point at which a standard user acts between two calls of the run (mover.cpp).
#pragma once

namespace carryover::posix {

// Called at each call the run makes into the stand-in that a move may fall between: each call
// that changes the disk, after it; each folder held, listed, tested or whose access is read,
// before it. Does nothing unless a test asked for a move or a count.
void AtPlatformCall();

// Waits while the mover holds the file open as an opportunistic lock would: an open of it by the
// run does not complete until the hold lets go, and the hold a test makes never lets go in time.
void WaitWhileHeldByAnother(int fd);

} // namespace carryover::posix
