/*
 * Lets one holder at a time own a named system mutex. The constructor creates or opens it and
 * keeps any error for error(). Take waits for it and records ownership, which tells the destructor
 * whether to release before closing.
 */
#include "platform/run_lock.h"

#include <sddl.h>

namespace carryover {

namespace {

// Full access for SYSTEM and the Administrators alone: waiting on a mutex takes it, so any
// account that may wait could hold every run off.
constexpr const wchar_t* kLockAccess = L"D:P(A;;GA;;;SY)(A;;GA;;;BA)";

HANDLE MakeMutex(const std::wstring& name, DWORD& error) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kLockAccess, SDDL_REVISION_1,
                                                              &descriptor, nullptr)) {
        error = GetLastError();
        return nullptr;
    }
    SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor, FALSE};
    HANDLE mutex = CreateMutexW(&attributes, FALSE, name.c_str());
    // A mutex that already exists under this name is opened and counts as success; LocalFree comes
    // after the error is read.
    error = mutex ? ERROR_SUCCESS : GetLastError();
    LocalFree(descriptor);
    return mutex;
}

} // namespace

struct RunLock::Held {
    HANDLE mutex = nullptr;
    bool owned = false;
    DWORD error = ERROR_SUCCESS;
};

RunLock::RunLock(const std::wstring& name) : held_(std::make_unique<Held>()) {
    held_->mutex = MakeMutex(name, held_->error);
}

RunLock::~RunLock() {
    // Only the owning thread can release a mutex, so destruction belongs on the thread that called
    // Take.
    if (held_->owned)
        ReleaseMutex(held_->mutex);
    if (held_->mutex)
        CloseHandle(held_->mutex);
}

LockState RunLock::Take(unsigned milliseconds) {
    if (!held_->mutex)
        return LockState::kFailed;
    switch (WaitForSingleObject(held_->mutex, milliseconds)) {
    case WAIT_OBJECT_0:
        held_->owned = true;
        return LockState::kTaken;
    // The earlier owner's thread ended without releasing; the wait still grants ownership, so this
    // too must be released.
    case WAIT_ABANDONED:
        held_->owned = true;
        return LockState::kAbandoned;
    case WAIT_TIMEOUT:
        return LockState::kBusy;
    default:
        held_->error = GetLastError();
        return LockState::kFailed;
    }
}

DWORD RunLock::error() const {
    return held_->error;
}

} // namespace carryover
