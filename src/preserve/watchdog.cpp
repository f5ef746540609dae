#include "preserve/watchdog.h"

#include <chrono>
#include <mutex>
#include <optional>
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
    unsigned seconds = 0;             // 0: nothing is watched
    std::function<void(const std::wstring&)> stalled;
    bool watching = false; // the watching thread runs
};

// Never destroyed: the watching thread is never joined, and the process's end ends it, so what it
// reads must outlive every static destructor. A run that never reaches a watched step (a typo,
// no serial number) never starts it.
Watch& TheWatch() {
    static Watch* watch = new Watch;
    return *watch;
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

// A look a second: the limit is minutes, and a look costs one read of the I/O counters.
void WatchSteps(std::chrono::seconds limit, std::function<void(const std::wstring&)> stalled) {
    Seen seen;
    for (;;) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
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
    if (watch.watching || watch.seconds == 0)
        return;
    watch.watching = true;
    std::thread(WatchSteps, std::chrono::seconds(watch.seconds), watch.stalled).detach();
}

WatchedStep::~WatchedStep() {
    Watch& watch = TheWatch();
    std::lock_guard<std::mutex> guard(watch.lock);
    watch.step = std::move(outer_);
}

void StartWatchdog(unsigned seconds, std::function<void(const std::wstring& what)> stalled) {
    Watch& watch = TheWatch();
    std::lock_guard<std::mutex> guard(watch.lock);
    watch.seconds = seconds;
    watch.stalled = std::move(stalled);
}

} // namespace carryover
