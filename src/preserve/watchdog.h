// No run waits for ever. A shell operation or a flush can block for good: a user holding an
// opportunistic lock on a data file makes the system's open wait until the lock is acknowledged,
// which it never is, and the installer would wait on the tool. A second thread watches the step
// that may block and ends the run when the process has done no I/O for a set time.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace carryover {

// Marks a step that may block for as long as it lives: a copy and its check, the shell's delete
// of a tree, a flush. A step inside another is what is under way until it ends.
class WatchedStep {
  public:
    explicit WatchedStep(std::wstring what);
    ~WatchedStep();
    WatchedStep(const WatchedStep&) = delete;
    WatchedStep& operator=(const WatchedStep&) = delete;

  private:
    std::optional<std::wstring> outer_;
};

// Sets the watch up for the rest of the process; its thread starts with the first watched step.
// When a watched step has gone `seconds` without the process reading or writing anything,
// `stalled` is called with what the step is, from the watching thread, and must end the process.
// 0 watches nothing.
void StartWatchdog(unsigned seconds, std::function<void(const std::wstring& what)> stalled);

} // namespace carryover
