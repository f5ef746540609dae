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

} // namespace

int BackupActiveDateTime() {
    TRACE_SCOPE("BackupActiveDateTime");
    DateText szActiveDateTime = {};
    RegKey backupKey; // declared first so that it is closed last
    RegKey productKey;

    if (!TraceCallResult(TRACE_RECORD("BackupActiveDateTime", TRC),
                         productKey.Open(kProductKey, kReadWrite)))
        return 1;
    if (!TraceReadResult(TRACE_RECORD("BackupActiveDateTime", TRC),
                         ReadActiveDate(productKey, szActiveDateTime), L"szActiveDateTime",
                         szActiveDateTime))
        return 1;
    TRACE("BackupActiveDateTime", TRC, L"szActiveDateTime = %s", szActiveDateTime);

    if (!TraceCallResult(TRACE_RECORD("BackupActiveDateTime", TRC),
                         backupKey.Open(kBackupKey, kReadWrite)))
        return 1;
    if (!TraceCallResult(TRACE_RECORD("BackupActiveDateTime", TRC),
                         WriteActiveDate(backupKey, szActiveDateTime)))
        return 1;
    return 0;
}

int RestoreActiveDateTime() {
    TRACE_SCOPE("RestoreActiveDateTime");
    DateText szActiveDateTime = {};
    RegKey backupKey; // declared first so that it is closed last
    RegKey productKey;

    if (!TraceCallResult(TRACE_RECORD("RestoreActiveDateTime", TRC),
                         productKey.Open(kProductKey, kReadWrite)))
        return 1;
    if (!TraceReadResult(TRACE_RECORD("RestoreActiveDateTime", TRC),
                         ReadActiveDate(productKey, szActiveDateTime), L"szActiveDateTime",
                         szActiveDateTime))
        return 1;
    TRACE("RestoreActiveDateTime", TRC, L"szActiveDateTime = %s", szActiveDateTime);
    if (szActiveDateTime[0] != L'\0')
        return 0; // the installation kept its own value

    if (!TraceCallResult(TRACE_RECORD("RestoreActiveDateTime", TRC),
                         backupKey.Open(kBackupKey, kReadWrite)))
        return 1;
    if (!TraceReadResult(TRACE_RECORD("RestoreActiveDateTime", TRC),
                         ReadActiveDate(backupKey, szActiveDateTime), L"szActiveDateTime",
                         szActiveDateTime))
        return 1;
    TRACE("RestoreActiveDateTime", TRC, L"szActiveDateTime = %s", szActiveDateTime);

    // The backup copy goes only once the product holds it again.
    if (!TraceCallResult(TRACE_RECORD("RestoreActiveDateTime", TRC),
                         WriteActiveDate(productKey, szActiveDateTime)))
        return 1;
    RegDeleteValueW(backupKey.get(), kValue);
    return 0;
}

} // namespace carryover
