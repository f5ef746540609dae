// The background writer's pace, the same on every platform.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

#include "platform/progress.h"

namespace carryover {

// A copy keeps making data for the disk while it runs, so the volume is written out round after
// round until the owner asks the thread to stop. A round follows only I/O the process did since
// the last round ended: Windows counts a flush among the process's I/O, which the watchdog reads
// as progress, so rounds of their own would hide a copy that is stuck. Rounds start at most one
// pause apart, which keeps the thread from spinning while nothing happens; a longer round is
// followed at once, so the disk is never left idle while the copy feeds it.
template <class Round> void WriteBehindUntilStopped(std::stop_token stop, Round round) {
    using Clock = std::chrono::steady_clock;
    constexpr std::chrono::milliseconds kPause{100};
    std::mutex mutex;
    std::condition_variable_any asked;
    std::unique_lock lock(mutex);
    Clock::time_point started = Clock::now();
    for (unsigned long long seen = ProcessIoCount(); !stop.stop_requested();) {
        asked.wait_until(lock, stop, started + kPause, [] { return false; });
        started = Clock::now();
        if (ProcessIoCount() == seen || stop.stop_requested())
            continue;
        round();
        seen = ProcessIoCount();
    }
}

} // namespace carryover
