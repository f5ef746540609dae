/*
 * Lets one run at a time work on a serial number, through a lock named after it. TakeRunLock first
 * tries the lock without waiting, waits up to a bound only when it is busy, and turns the last
 * state into a note or a reason to stop. The caller's optional is filled even when the lock was
 * not taken, so callers must go by `taken`.
 */
#include "entry/one_run.h"

#include <chrono>
#include <cstdio>

#include "platform/error_text.h"
#include "platform/test_hooks.h"
#include "trace/trace.h"

namespace carryover {

namespace {

constexpr std::wstring_view kLockPrefix = L"Global\\carryover.";
// Object names end within MAX_PATH; this leaves room to spare.
constexpr std::size_t kLongestNamedSerial = 200;

// Letters outside a to z keep their case; "x7y8" and "X7Y8" share one lock name.
std::wstring Capitals(std::wstring text) {
    for (wchar_t& c : text)
        if (c >= L'a' && c <= L'z')
            c = static_cast<wchar_t>(c - L'a' + L'A');
    return text;
}

// FNV-1a: only for telling two long serial numbers apart in a name, not for security.
std::wstring Digest(const std::wstring& text) {
    // Each wchar_t is mixed in whole, not byte by byte, so the result differs from a bytewise
    // FNV-1a of the same text.
    unsigned long long hash = 14695981039346656037ull;
    for (wchar_t c : text)
        hash = (hash ^ static_cast<unsigned long long>(c)) * 1099511628211ull;
    wchar_t digits[17] = {};
    std::swprintf(digits, std::size(digits), L"%016llX", hash);
    return digits;
}

unsigned SecondsSince(std::chrono::steady_clock::time_point start) {
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // Part seconds are cut off: 12.9 seconds count as 12.
    return static_cast<unsigned>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
}

OneRunAt NotTaken(std::wstring why) {
    OneRunAt at;
    at.why = std::move(why);
    return at;
}

OneRunAt Taken(std::wstring note) {
    OneRunAt at;
    at.taken = true;
    at.note = std::move(note);
    return at;
}

} // namespace

std::wstring RunLockName(const std::wstring& serial) {
    const std::wstring folded = Capitals(serial);
    if (folded.size() <= kLongestNamedSerial)
        return std::wstring(kLockPrefix) + folded;
    // The digest covers the whole folded text, so serial numbers that differ only after the cut
    // still get different names. One of 250 characters gives 17 for the prefix, 200, a dot and 16
    // digits: 234.
    return std::wstring(kLockPrefix) + folded.substr(0, kLongestNamedSerial) + L"." +
           Digest(folded);
}

OneRunAt TakeRunLock(const std::wstring& serial, std::optional<RunLock>& lock) {
    const std::wstring name = RunLockName(serial);
    lock.emplace(name);
    LockState state = lock->Take(0);
    // Kept apart because the second Take overwrites the state, and kTaken must still tell whether
    // there was a wait.
    const bool waits = state == LockState::kBusy;
    const auto start = std::chrono::steady_clock::now();
    // In milliseconds, hence the divisions by 1000 in the messages.
    const unsigned bound = LockWaitForTest(kLockWaitSeconds * 1000);
    if (waits) {
        TRACE("TakeRunLock", WRN,
              L"Another run of the tool for %s holds %s: waiting for it, at most %u seconds",
              serial, name, bound / 1000);
        state = lock->Take(bound);
    }
    switch (state) {
    case LockState::kTaken:
        if (!waits)
            return Taken(L"");
        TRACE("TakeRunLock", INF, L"The other run gave up %s after %u seconds", name,
              SecondsSince(start));
        return Taken(L"after waiting " + std::to_wstring(SecondsSince(start)) +
                     L" seconds for another run for the same serial number");
    case LockState::kAbandoned:
        TRACE("TakeRunLock", WRN,
              L"A run of the tool for %s ended without giving up %s; going on with what it left",
              serial, name);
        return Taken(L"after a run for the same serial number that was cut short");
    // Still busy here means that the second, bounded Take ran out.
    case LockState::kBusy:
        TRACE("TakeRunLock", ERR,
              L"Another run of the tool for %s held %s for more than %u seconds; nothing done",
              serial, name, bound / 1000);
        return NotTaken(L"another run for the same serial number held " + name +
                        L" for more than " + std::to_wstring(bound / 1000) + L" seconds");
    case LockState::kFailed:
    // A state not listed stops the run too, rather than letting it go on without the lock.
    default:
        TRACE("TakeRunLock", ERR, L"Cannot take %s (%s); nothing done", name,
              DescribeError(lock->error()));
        return NotTaken(L"the lock " + name + L" cannot be taken (" + DescribeError(lock->error()) +
                        L")");
    }
}

} // namespace carryover
