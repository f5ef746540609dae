#include "preserve/active_date.h"

#include <algorithm>
#include <cstdio>
#include <cwchar>
#include <iterator>

#include "platform/platform.h"
#include "platform/reg_key.h"
#include "trace/steps.h"

namespace carryover {

namespace {

constexpr const wchar_t* kProductKey = L"SOFTWARE\\NORVAKE\\DAXO";
constexpr const wchar_t* kBackupKey = L"SOFTWARE\\NORVAKE\\CreateKey";
constexpr const wchar_t* kValue = L"ActiveDate";
constexpr REGSAM kReadWrite = KEY_READ | KEY_SET_VALUE | KEY_CREATE_SUB_KEY; // 0x2001F
constexpr DWORD kReadBytes = 1024; // half of the buffer: the text always ends inside it

using DateText = wchar_t[1024];

LONG ReadActiveDate(const RegKey& key, DateText& text) {
    std::fill(std::begin(text), std::end(text), L'\0');
    DWORD cbData = kReadBytes;
    return RegQueryValueExW(key.get(), kValue, nullptr, nullptr, reinterpret_cast<LPBYTE>(text),
                            &cbData);
}

// Stored as REG_SZ without its terminator: the count is 2 x length, so an empty text is 0 bytes.
LONG WriteActiveDate(const RegKey& key, const DateText& text) {
    auto cbData = static_cast<DWORD>(2 * std::wcslen(text));
    return RegSetValueExW(key.get(), kValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                          cbData);
}

constexpr const wchar_t* kBackupSite = L" (BackupActiveDateTime)";
constexpr const wchar_t* kRestoreSite = L" (RestoreActiveDateTime)";

// The call that failed, and whether what it found leaves a text unsaved: a key or value that
// does not exist holds nothing to lose.
struct Failure {
    const wchar_t* what = nullptr;
    LONG code = ERROR_SUCCESS;
    bool product = false; // the product's own key or value, rather than the backup's

    bool Absent() const { return code == ERROR_FILE_NOT_FOUND; }
    std::wstring Text() const {
        wchar_t hex[16] = {};
        std::swprintf(hex, std::size(hex), L"%lx", static_cast<unsigned long>(code));
        return std::wstring(what) + L" (error 0x" + hex + L")";
    }
};

// Runs one registry call, tracing its result; on failure says which call it was.
bool Call(const TraceRecord& site, LONG code, const wchar_t* what, Failure& failure,
          bool product = false) {
    if (TraceCallResult(site, code))
        return true;
    failure = {what, code, product};
    return false;
}

// Opens a key and reads its ActiveDate, tracing the open, the read and the text read.
bool OpenAndRead(const wchar_t* site, RegKey& key, const wchar_t* subKey, DateText& text,
                 Failure& failure) {
    const bool product = subKey == kProductKey;
    if (!Call(TRACE_RECORD_AT(site, TRC), key.Open(subKey, kReadWrite),
              product ? L"the product key cannot be opened" : L"the backup key cannot be opened",
              failure, product))
        return false;
    LONG code = ReadActiveDate(key, text);
    if (!TraceReadResult(TRACE_RECORD_AT(site, TRC), code, L"szActiveDateTime", text)) {
        failure = {product ? L"the product's value cannot be read"
                           : L"the saved copy cannot be read",
                   code, product};
        return false;
    }
    WriteTrace(TRACE_RECORD_AT(site, TRC), L"szActiveDateTime = %s", text);
    return true;
}

// Whether the backup key holds a copy, asked only to tell what a failed restore leaves behind.
bool SavedCopyExists() {
    RegKey key;
    return key.Open(kBackupKey, KEY_QUERY_VALUE) == ERROR_SUCCESS &&
           RegQueryValueExW(key.get(), kValue, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
}

// An empty product value beside a saved text comes from an installation that stopped after it
// wrote the empty value and before RestoreData put the text back: the saved copy is then the only
// one, and an empty text must not replace it. The read is not traced: the records of the backup
// stay those of a plain copy.
bool SavedCopyOutranks(const RegKey& backupKey, const DateText& productText) {
    DateText saved = {};
    if (productText[0] != L'\0' || ReadActiveDate(backupKey, saved) != ERROR_SUCCESS ||
        saved[0] == L'\0')
        return false;
    TRACE("BackupActiveDateTime", WRN, L"Keeping saved ActiveDate over an empty one: %s", saved);
    return true;
}

// No installer is asked to make the backup key: a machine without it would lose its date at the
// first upgrade. A new key takes the access list HKLM\SOFTWARE gives; a run that may not make it
// (an unelevated one) fails at this step as an open would.
LONG OpenBackupKey(RegKey& key) {
    bool created = false;
    LONG code = key.Create(kBackupKey, kReadWrite, created);
    if (created)
        TRACE("BackupActiveDateTime", WRN, L"Created missing backup key HKLM\\%s", kBackupKey);
    return code;
}

Outcome NotSaved(const Failure& failure) {
    if (failure.Absent() && failure.product) // the product holds no value to save
        return NothingThere(L"no ActiveDate to save");
    return AtRisk(L"ActiveDate NOT saved: " + failure.Text());
}

} // namespace

int BackupActiveDateTime(Outcome& outcome) {
    TRACE_SCOPE("BackupActiveDateTime");
    DateText szActiveDateTime = {};
    RegKey backupKey; // declared first so that it is closed last
    RegKey productKey;
    Failure failure;

    if (!OpenAndRead(kBackupSite, productKey, kProductKey, szActiveDateTime, failure) ||
        !Call(TRACE_RECORD_AT(kBackupSite, TRC), OpenBackupKey(backupKey),
              L"the backup key cannot be opened", failure)) {
        outcome = NotSaved(failure);
        return 1;
    }
    if (SavedCopyOutranks(backupKey, szActiveDateTime)) {
        outcome = Warned(L"ActiveDate empty, the saved copy kept");
        return 0;
    }
    if (!Call(TRACE_RECORD_AT(kBackupSite, TRC), WriteActiveDate(backupKey, szActiveDateTime),
              L"the saved copy cannot be written", failure)) {
        outcome = NotSaved(failure);
        return 1;
    }
    outcome = Done(szActiveDateTime[0] ? L"ActiveDate saved" : L"ActiveDate saved (empty)");
    return 0;
}

int RestoreActiveDateTime(Outcome& outcome) {
    TRACE_SCOPE("RestoreActiveDateTime");
    DateText szActiveDateTime = {};
    RegKey backupKey; // declared first so that it is closed last
    RegKey productKey;
    Failure failure;

    if (!OpenAndRead(kRestoreSite, productKey, kProductKey, szActiveDateTime, failure)) {
        outcome = SavedCopyExists() ? AtRisk(L"ActiveDate NOT restored: " + failure.Text() +
                                             L"; the saved copy is kept")
                                    : NothingThere(L"no saved ActiveDate to restore");
        return 1;
    }
    if (szActiveDateTime[0] != L'\0') {
        outcome = Done(L"ActiveDate kept by the installation");
        return 0;
    }
    if (!OpenAndRead(kRestoreSite, backupKey, kBackupKey, szActiveDateTime, failure)) {
        outcome = failure.Absent() ? NothingThere(L"no saved ActiveDate to restore")
                                   : AtRisk(L"ActiveDate NOT restored: " + failure.Text());
        return 1;
    }
    // The backup copy goes only once the product holds it again.
    if (!Call(TRACE_RECORD_AT(kRestoreSite, TRC), WriteActiveDate(productKey, szActiveDateTime),
              L"the product's value cannot be written", failure, true)) {
        outcome =
            AtRisk(L"ActiveDate NOT restored: " + failure.Text() + L"; the saved copy is kept");
        return 1;
    }
    RegDeleteValueW(backupKey.get(), kValue);
    outcome = Done(L"ActiveDate restored");
    return 0;
}

} // namespace carryover
