/*
 * Turns the registry value ZivIdoPath into the name of one folder. The text read is cut down in
 * two steps, first losing every "\Zivido" and then all up to its last backslash, and what remains
 * must pass the name check. The caller's string is assigned only after that check, so no rejected
 * name reaches it.
 */
#include "entry/serial_number.h"

#include "platform/platform.h"
#include "platform/reg_key.h"
#include "trace/steps.h"

namespace carryover {

namespace {

constexpr const wchar_t* kProductKey = L"SOFTWARE\\NORVAKE\\DAXO";
constexpr std::wstring_view kZivido = L"\\Zivido";
constexpr DWORD kReadBytes = 1024; // half of the buffer: the text always ends inside it
constexpr std::size_t kBufferUnits = 1024;

} // namespace

std::wstring RemoveZivido(std::wstring_view text) {
    std::wstring out;
    std::size_t from = 0;
    // The search resumes behind each match in the original text, so a "\Zivido" formed only by
    // joining the pieces stays in the result.
    for (std::size_t at; (at = text.find(kZivido, from)) != std::wstring_view::npos;
         from = at + kZivido.size())
        out.append(text.substr(from, at - from));
    out.append(text.substr(from));
    return out;
}

std::wstring LastPathElement(std::wstring_view path) {
    // A trailing backslash gives an empty name; text without any backslash is returned whole.
    std::size_t slash = path.rfind(L'\\');
    return std::wstring(slash == std::wstring_view::npos ? path : path.substr(slash + 1));
}

namespace {

// Windows opens the device, not a folder, for these names, whatever extension follows them and
// with blanks before the extension ignored.
bool IsDeviceName(std::wstring_view name) {
    std::wstring_view base = name.substr(0, name.find(L'.'));
    // "NUL .txt" is cut to "NUL " above and to "NUL" here; for a base of blanks alone, npos + 1
    // wraps to 0 and leaves it empty.
    base = base.substr(0, base.find_last_not_of(L' ') + 1);
    std::wstring upper(base);
    for (wchar_t& c : upper)
        if (c >= L'a' && c <= L'z')
            c = c - L'a' + L'A';
    for (std::wstring_view device : {L"CON", L"PRN", L"AUX", L"NUL", L"CONIN$", L"CONOUT$"})
        if (upper == device)
            return true;
    // COM and LPT with one digit, the superscript digits one to three included.
    std::wstring_view digits = L"0123456789\u00b9\u00b2\u00b3";
    return upper.size() == 4 && (upper.starts_with(L"COM") || upper.starts_with(L"LPT")) &&
           digits.find(upper[3]) != std::wstring_view::npos;
}

} // namespace

bool IsSafeFolderName(std::wstring_view name) {
    if (name.empty())
        return true; // nothing will be built from it
    // Windows drops trailing dots and blanks, so "PC01." would open "PC01"; the same test refuses
    // "." and "..".
    if (name.back() == L'.' || name.back() == L' ' || IsDeviceName(name))
        return false;
    for (wchar_t c : name)
        if (c < 0x20 || std::wstring_view(L"\\/:*?\"<>|").find(c) != std::wstring_view::npos)
            return false;
    return true;
}

int GetPCSerialNumber(std::wstring& strPCSerialNumber) {
    TRACE_SCOPE("GetPCSerialNumber");
    RegKey key;
    // Zeroed because the registry may hand back text stored without its terminating null.
    wchar_t szPath[kBufferUnits] = {};
    DWORD cbData = kReadBytes;

    LONG lErrorCode = key.Open(kProductKey, KEY_READ);
    if (!TraceCallResult(TRACE_RECORD("GetPCSerialNumber", TRC), lErrorCode))
        return 1;
    lErrorCode = RegQueryValueExW(key.get(), L"ZivIdoPath", nullptr, nullptr,
                                  reinterpret_cast<LPBYTE>(szPath), &cbData);
    if (!TraceReadResult(TRACE_RECORD("GetPCSerialNumber", TRC), lErrorCode, L"szPath", szPath))
        return 1;

    // The removal must come first: "C:\Data\PC01\Zivido" becomes "C:\Data\PC01" and yields "PC01",
    // where the last element of the uncut text would be "Zivido".
    std::wstring strLogPath = RemoveZivido(szPath);
    TRACE("GetPCSerialNumber", TRC, L"strLogPath = %s", strLogPath);
    strLogPath = LastPathElement(strLogPath);
    if (!IsSafeFolderName(strLogPath)) {
        TRACE("GetPCSerialNumber", ERR, L"Invalid PC serial number: %s", strLogPath);
        return kSerialNumberRejected;
    }
    strPCSerialNumber = strLogPath;
    TRACE("GetPCSerialNumber", TRC, L"strPCSerialNumber = %s", strPCSerialNumber);
    return 0;
}

} // namespace carryover
