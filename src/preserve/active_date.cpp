#include "preserve/active_date.h"

#include <algorithm>
#include <cwchar>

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

// Opens a key and reads its ActiveDate, tracing the open, the read and the text read.
bool OpenAndRead(const wchar_t* site, RegKey& key, const wchar_t* subKey, DateText& text) {
    if (!TraceCallResult(TRACE_RECORD_AT(site, TRC), key.Open(subKey, kReadWrite)))
        return false;
    if (!TraceReadResult(TRACE_RECORD_AT(site, TRC), ReadActiveDate(key, text), L"szActiveDateTime",
                         text))
        return false;
    WriteTrace(TRACE_RECORD_AT(site, TRC), L"szActiveDateTime = %s", text);
    return true;
}

} // namespace

int BackupActiveDateTime() {
    TRACE_SCOPE("BackupActiveDateTime");
    DateText szActiveDateTime = {};
    RegKey backupKey; // declared first so that it is closed last
    RegKey productKey;

    if (!OpenAndRead(kBackupSite, productKey, kProductKey, szActiveDateTime))
        return 1;
    if (!TraceCallResult(TRACE_RECORD_AT(kBackupSite, TRC), backupKey.Open(kBackupKey, kReadWrite)))
        return 1;
    if (!TraceCallResult(TRACE_RECORD_AT(kBackupSite, TRC),
                         WriteActiveDate(backupKey, szActiveDateTime)))
        return 1;
    return 0;
}

int RestoreActiveDateTime() {
    TRACE_SCOPE("RestoreActiveDateTime");
    DateText szActiveDateTime = {};
    RegKey backupKey; // declared first so that it is closed last
    RegKey productKey;

    if (!OpenAndRead(kRestoreSite, productKey, kProductKey, szActiveDateTime))
        return 1;
    if (szActiveDateTime[0] != L'\0')
        return 0; // the installation kept its own value
    if (!OpenAndRead(kRestoreSite, backupKey, kBackupKey, szActiveDateTime))
        return 1;
    // The backup copy goes only once the product holds it again.
    if (!TraceCallResult(TRACE_RECORD_AT(kRestoreSite, TRC),
                         WriteActiveDate(productKey, szActiveDateTime)))
        return 1;
    RegDeleteValueW(backupKey.get(), kValue);
    return 0;
}

} // namespace carryover
