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
// as progress, so rounds of their own would hide a copy that is stuck. The pause keeps the
// thread from spinning while nothing happens.
template <class Round> void WriteBehindUntilStopped(std::stop_token stop, Round round) {
    constexpr std::chrono::milliseconds kPause{100};
    std::mutex mutex;
    std::condition_variable_any asked;
    std::unique_lock lock(mutex);
    for (unsigned long long seen = ProcessIoCount(); !stop.stop_requested();) {
        asked.wait_for(lock, stop, kPause, [] { return false; });
        if (ProcessIoCount() == seen || stop.stop_requested())
            continue;
        round();
        seen = ProcessIoCount();
    }
}

} // namespace carryover
