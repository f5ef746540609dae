#include "preserve/watchdog.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>

#include "platform/progress.h"

namespace carryover {

namespace {

using Clock = std::chrono::steady_clock;

struct Watch {
    std::mutex lock;
    std::optional<std::wstring> step; // what is under way, when a watched step is
    unsigned long long started = 0;   // steps begun: a new step is progress
    std::jthread thread;
};

Watch& TheWatch() {
    static Watch watch;
    return watch;
}

// What the watching thread saw at its last look.
struct Seen {
    unsigned long long started = 0, io = 0;
    Clock::time_point since = Clock::now();
};

// One look: the step under way, if it has made no progress since `seen.since` for `limit`.
std::optional<std::wstring> Stalled(Seen& seen, Clock::duration limit) {
    Watch& watch = TheWatch();
    std::optional<std::wstring> step;
    unsigned long long started = 0;
    {
        std::lock_guard<std::mutex> guard(watch.lock);
        step = watch.step;
        started = watch.started;
    }
    const unsigned long long io = ProcessIoCount();
    const Clock::time_point now = Clock::now();
    if (!step || started != seen.started || io != seen.io) {
        seen = {started, io, now};
        return std::nullopt;
    }
    return now - seen.since >= limit ? step : std::nullopt;
}

void WatchSteps(std::stop_token stop, std::chrono::seconds limit,
                const std::function<void(const std::wstring&)>& stalled) {
    std::mutex sleeping;
    std::condition_variable_any woken;
    Seen seen;
    std::unique_lock<std::mutex> guard(sleeping);
    // A look a second: the limit is minutes, and a look costs one read of the I/O counters.
    while (!stop.stop_requested()) {
        woken.wait_for(guard, stop, std::chrono::seconds(1), [] { return false; });
        if (stop.stop_requested())
            return;
        if (std::optional<std::wstring> step = Stalled(seen, limit))
            stalled(*step);
    }
}

} // namespace

WatchedStep::WatchedStep(std::wstring what) {
    Watch& watch = TheWatch();
    std::lock_guard<std::mutex> guard(watch.lock);
    outer_ = std::exchange(watch.step, std::move(what));
    ++watch.started;
}

WatchedStep::~WatchedStep() {
    Watch& watch = TheWatch();
    std::lock_guard<std::mutex> guard(watch.lock);
    watch.step = std::move(outer_);
}

void StartWatchdog(unsigned seconds, std::function<void(const std::wstring& what)> stalled) {
    if (seconds == 0)
        return;
    TheWatch().thread =
        std::jthread([limit = std::chrono::seconds(seconds), stalled = std::move(stalled)](
                         std::stop_token stop) { WatchSteps(stop, limit, stalled); });
}

} // namespace carryover
