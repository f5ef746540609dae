// One run at a time for a serial number. An installer started twice, or a repair started while
// an upgrade runs, would otherwise have one run copy, judge or remove what the other is changing:
// a RestoreData that finds a backup half made, or none yet. A run waits for the other, within a
// bound, and then acts on what the other left.
#pragma once

#include <optional>
#include <string>

#include "platform/run_lock.h"

namespace carryover {

// Longer than a copy of a large data folder takes; an installer never waits for ever.
inline constexpr unsigned kLockWaitSeconds = 900;

// "Global\carryover.X7Y8": the serial number in capitals, as the file system folds the folder's
// name; a serial number too long for an object name is cut and a digest of it added.
std::wstring RunLockName(const std::wstring& serial);

struct OneRunAt {
    bool taken = false;
    // Said in the outcome when taken: "; after waiting 12 seconds for another run", or empty.
    std::wstring note;
    // Why the run stops before its mode when not taken.
    std::wstring why;
};

// Takes the lock for `serial` in `lock`, which holds it until the run's event is written; traces
// a wait at WRN before it starts and a lock not taken at ERR.
OneRunAt TakeRunLock(const std::wstring& serial, std::optional<RunLock>& lock);

} // namespace carryover
