// One run of the tool at a time for a PC serial number, across every session of the machine: an
// installer started twice must not have one run report on a state the other is changing.
#pragma once

#include <memory>
#include <string>

#include "platform/platform.h"

namespace carryover {

enum class LockState {
    kTaken,
    kAbandoned, // taken from a run that ended without giving it up (killed, a power cut)
    kBusy,      // another run held it for the whole wait
    kFailed,    // it could not be made or opened: error() says why
};

// The machine-wide lock `name` ("Global\..."), given up when the object goes, or with the
// process. Windows: a named mutex that only SYSTEM and the Administrators may open. The stand-in:
// an exclusive lock on a file below the machine root.
class RunLock {
  public:
    explicit RunLock(const std::wstring& name);
    ~RunLock();
    RunLock(const RunLock&) = delete;
    RunLock& operator=(const RunLock&) = delete;

    // Waits at most `milliseconds` for the lock; 0 only tries.
    LockState Take(unsigned milliseconds);
    DWORD error() const;

  private:
    struct Held;
    std::unique_ptr<Held> held_;
};

} // namespace carryover
