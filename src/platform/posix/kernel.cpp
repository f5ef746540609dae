// Process facts, INI profiles, environment strings, clocks and debugger output for the stand-in.
#include "platform/posix/machine.h"
#include "platform/posix/process.h"
#include "platform/posix/winapi.h"

#include <ini.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <pwd.h>
#include <string>
#include <string_view>
#include <syslog.h>
#include <unistd.h>
#include <utility>

namespace carryover::posix {

namespace {

std::wstring& CommandLine() {
    static std::wstring line;
    return line;
}

std::wstring Quoted(std::wstring_view arg) {
    if (arg.empty() || arg.find_first_of(L" \t") != std::wstring_view::npos)
        return L"\"" + std::wstring(arg) + L"\"";
    return std::wstring(arg);
}

} // namespace

void SetCommandLine(int argc, wchar_t** argv) {
    std::wstring line;
    for (int i = 0; i < argc && argv[i]; ++i) {
        if (i > 0)
            line += L' ';
        line += Quoted(argv[i]);
    }
    CommandLine() = std::move(line);
}

} // namespace carryover::posix

using carryover::posix::FromUtf8;
using carryover::posix::HostPath;
using carryover::posix::ToUtf8;

namespace {

// Copies text cut to size-1 units and terminates it; returns the units copied.
DWORD CopyOut(std::wstring_view text, wchar_t* buffer, size_t size) {
    if (!buffer || size == 0)
        return 0;
    size_t count = std::min(text.size(), size - 1);
    std::copy_n(text.data(), count, buffer);
    buffer[count] = L'\0';
    return static_cast<DWORD>(count);
}

HMODULE ThisModule() {
    static char anchor;
    return reinterpret_cast<HMODULE>(&anchor);
}

UINT errorMode = 0;

} // namespace

HMODULE GetModuleHandleW(LPCWSTR lpModuleName) {
    return lpModuleName ? nullptr : ThisModule();
}

LPWSTR GetCommandLineW() {
    return carryover::posix::CommandLine().data();
}

// A path that does not fit is cut and terminated, and the whole buffer's size returned.
DWORD GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize) {
    if (hModule && hModule != ThisModule())
        return 0;
    std::error_code error;
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error)
        return 0;
    std::wstring path = FromUtf8(exe.native());
    DWORD copied = CopyOut(path, lpFilename, nSize);
    return copied < path.size() ? nSize : copied;
}

UINT SetErrorMode(UINT uMode) {
    return std::exchange(errorMode, uMode);
}

UINT GetErrorMode() {
    return errorMode;
}

// ---- Profiles -------------------------------------------------------------------------------

namespace {

std::string_view Trimmed(std::string_view text) {
    size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// Profile names compare without regard to case, as on Windows; names are expected to be ASCII.
bool SameName(std::string_view a, std::string_view b) {
    a = Trimmed(a);
    b = Trimmed(b);
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [&](char x, char y) { return lower(x) == lower(y); });
}

// The file as the parser reads it, keeping the whole of the line it read last. The parser cuts
// lines at a couple of hundred bytes and strips text after " ;"; Windows does neither, so values
// are taken from the whole line.
struct ProfileReader {
    std::ifstream file;
    std::string line;
};

// Shows the parser the line without its leading blanks: Windows takes an indented line as a key
// of its own, where the parser would take it as the continuation of the previous value.
char* ReadUnindentedLine(char* buffer, int size, void* stream) {
    auto& reader = *static_cast<ProfileReader*>(stream);
    if (!std::getline(reader.file, reader.line))
        return nullptr;
    std::string_view shown = reader.line;
    shown.remove_prefix(std::min(shown.find_first_not_of(" \t"), shown.size()));
    shown = shown.substr(0, static_cast<size_t>(size) - 2);
    std::copy(shown.begin(), shown.end(), buffer);
    std::strcpy(buffer + shown.size(), "\n");
    return buffer;
}

// The parser splits a key line at its first '=' or ':'; the value is the rest, trimmed.
std::string WholeValue(std::string_view line) {
    return std::string(Trimmed(line.substr(line.find_first_of("=:") + 1)));
}

struct ProfileQuery {
    std::string section;
    std::string key;
    const ProfileReader* reader;
    std::optional<std::string> value;
};

int KeepFirstMatch(void* user, const char* section, const char* name, const char*) {
    auto& query = *static_cast<ProfileQuery*>(user);
    if (!query.value && SameName(section, query.section) && SameName(name, query.key))
        query.value = WholeValue(query.reader->line);
    return 1;
}

std::string WithoutQuotes(std::string value) {
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front())
        return value.substr(1, value.size() - 2);
    return value;
}

// The value of the first occurrence of the key in the section; nothing when the file, section
// or key is missing. Null names ask Windows for lists of names, which nothing here needs.
std::optional<std::wstring> ProfileValue(LPCWSTR section, LPCWSTR key, LPCWSTR file) {
    if (!section || !key || !file)
        return std::nullopt;
    ProfileReader reader{std::ifstream(HostPath(file), std::ios::binary), {}};
    if (!reader.file)
        return std::nullopt;
    ProfileQuery query{ToUtf8(section), ToUtf8(key), &reader, std::nullopt};
    ini_parse_stream(ReadUnindentedLine, &reader, KeepFirstMatch, &query);
    if (!query.value)
        return std::nullopt;
    return FromUtf8(WithoutQuotes(*query.value));
}

// Leading digits with an optional sign, as Windows reads a profile integer; wraps like it.
UINT LeadingInteger(std::wstring_view text) {
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == L'+' || text[i] == L'-'))
        negative = text[i++] == L'-';
    UINT value = 0;
    for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i)
        value = value * 10 + static_cast<UINT>(text[i] - L'0');
    return negative ? 0u - value : value;
}

} // namespace

UINT GetPrivateProfileIntW(LPCWSTR lpAppName, LPCWSTR lpKeyName, int nDefault, LPCWSTR lpFileName) {
    std::optional<std::wstring> value = ProfileValue(lpAppName, lpKeyName, lpFileName);
    return value ? LeadingInteger(*value) : static_cast<UINT>(nDefault);
}

DWORD GetPrivateProfileStringW(LPCWSTR lpAppName, LPCWSTR lpKeyName, LPCWSTR lpDefault,
                               LPWSTR lpReturnedString, DWORD nSize, LPCWSTR lpFileName) {
    std::optional<std::wstring> value = ProfileValue(lpAppName, lpKeyName, lpFileName);
    std::wstring_view text = value       ? std::wstring_view(*value)
                             : lpDefault ? std::wstring_view(lpDefault)
                                         : std::wstring_view();
    return CopyOut(text, lpReturnedString, nSize);
}

// ---- Environment strings --------------------------------------------------------------------

namespace {

std::wstring LoginName() {
    char name[256] = {};
    if (getlogin_r(name, sizeof name) == 0 && *name)
        return FromUtf8(name);
    if (const char* user = std::getenv("USER"); user && *user)
        return FromUtf8(user);
    if (const passwd* entry = getpwuid(geteuid()))
        return FromUtf8(entry->pw_name);
    return {};
}

std::string UpperCase(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return text;
}

// Linux sets no LocalAppData; the folder Windows gives the login stands in, and HostPath
// places it inside the stand-in machine.
std::optional<std::wstring> EnvironmentValue(std::wstring_view name) {
    if (name.empty())
        return std::nullopt;
    std::string asIs = ToUtf8(name);
    std::string upper = UpperCase(asIs);
    for (const std::string& candidate : {asIs, upper})
        if (const char* value = std::getenv(candidate.c_str()))
            return FromUtf8(value);
    if (upper == "LOCALAPPDATA")
        return L"C:\\Users\\" + LoginName() + L"\\AppData\\Local";
    return std::nullopt;
}

std::wstring Expanded(std::wstring_view source) {
    std::wstring out;
    for (;;) {
        size_t open = source.find(L'%');
        size_t close = open == std::wstring_view::npos ? open : source.find(L'%', open + 1);
        if (close == std::wstring_view::npos) {
            out += source;
            return out;
        }
        out += source.substr(0, open);
        std::optional<std::wstring> value =
            EnvironmentValue(source.substr(open + 1, close - open - 1));
        out += value ? std::wstring_view(*value) : source.substr(open, close - open + 1);
        source.remove_prefix(close + 1);
    }
}

} // namespace

DWORD ExpandEnvironmentStringsW(LPCWSTR lpSrc, LPWSTR lpDst, DWORD nSize) {
    if (!lpSrc)
        return 0;
    std::wstring text = Expanded(lpSrc);
    CopyOut(text, lpDst, nSize);
    return static_cast<DWORD>(text.size() + 1);
}

// ---- Time -----------------------------------------------------------------------------------

void GetLocalTime(SYSTEMTIME* lpSystemTime) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    // Turning seconds into a local date costs more than a whole trace line; within one second
    // the answer is the same, so it is kept until the second changes.
    static time_t keptSecond = -1;
    static tm local{};
    if (now.tv_sec != keptSecond) {
        localtime_r(&now.tv_sec, &local);
        keptSecond = now.tv_sec;
    }
    *lpSystemTime = SYSTEMTIME{
        static_cast<WORD>(local.tm_year + 1900), static_cast<WORD>(local.tm_mon + 1),
        static_cast<WORD>(local.tm_wday),        static_cast<WORD>(local.tm_mday),
        static_cast<WORD>(local.tm_hour),        static_cast<WORD>(local.tm_min),
        static_cast<WORD>(local.tm_sec),         static_cast<WORD>(now.tv_nsec / 1000000)};
}

DWORD GetTickCount() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<DWORD>(static_cast<std::uint64_t>(now.tv_sec) * 1000 +
                              static_cast<std::uint64_t>(now.tv_nsec) / 1000000);
}

namespace {

// The formatted text, in a fixed buffer: formatting a time stamp allocates nothing. Pictures are
// short; text past the room is dropped, and the result then fails as too long for any caller.
class PictureText {
  public:
    void Add(wchar_t c) {
        if (size_ < kRoom)
            text_[size_] = c;
        ++size_;
    }
    void Number(unsigned value, size_t width) {
        wchar_t digits[12];
        size_t n = 0;
        do {
            digits[n++] = static_cast<wchar_t>(L'0' + value % 10);
            value /= 10;
        } while (value != 0);
        for (; width > n; --width)
            Add(L'0');
        while (n > 0)
            Add(digits[--n]);
    }
    size_t size() const { return size_; }
    bool fits() const { return size_ <= kRoom; }
    const wchar_t* data() const { return text_; }

  private:
    static constexpr size_t kRoom = 256;
    wchar_t text_[kRoom];
    size_t size_ = 0;
};

// One run of a picture letter: a single letter unpadded, two zero-padded to two digits.
void Field(PictureText& out, const SYSTEMTIME& time, wchar_t letter, size_t run) {
    size_t width = std::min<size_t>(run, 2);
    switch (letter) {
    case L'y':
        return run >= 3 ? out.Number(time.wYear, 4) : out.Number(time.wYear % 100, width);
    case L'M':
        return out.Number(time.wMonth, width);
    case L'd':
        return out.Number(time.wDay, width);
    case L'H':
        return out.Number(time.wHour, width);
    case L'h':
        return out.Number(time.wHour % 12 == 0 ? 12 : time.wHour % 12, width);
    case L'm':
        return out.Number(time.wMinute, width);
    case L's':
        return out.Number(time.wSecond, width);
    default: // 't'
        out.Add(time.wHour < 12 ? L'A' : L'P');
        if (width > 1)
            out.Add(L'M');
    }
}

// Text up to the closing quote of a quoted run starting at picture[at]; "''" inside is one
// quote. Moves at past the closing quote.
void QuotedText(PictureText& out, std::wstring_view picture, size_t& at) {
    for (++at; at < picture.size(); ++at) {
        if (picture[at] != L'\'') {
            out.Add(picture[at]);
        } else if (at + 1 < picture.size() && picture[at + 1] == L'\'') {
            out.Add(L'\'');
            ++at;
        } else {
            ++at;
            break;
        }
    }
}

void Formatted(PictureText& out, const SYSTEMTIME& time, std::wstring_view picture) {
    for (size_t at = 0; at < picture.size();) {
        wchar_t c = picture[at];
        if (c == L'\'' && at + 1 < picture.size() && picture[at + 1] == L'\'') {
            out.Add(L'\''); // two quotes stand for one, inside quoted text or not
            at += 2;
        } else if (c == L'\'') {
            QuotedText(out, picture, at);
        } else if (std::wstring_view(L"yMdHhmst").find(c) != std::wstring_view::npos) {
            size_t run = 1;
            while (at + run < picture.size() && picture[at + run] == c)
                ++run;
            Field(out, time, c, run);
            at += run;
        } else {
            out.Add(c);
            ++at;
        }
    }
}

// Windows' rule for the result: the size with terminator, the size asked for with no buffer,
// and failure when it does not fit.
int FormatInto(const SYSTEMTIME* time, LPCWSTR picture, LPWSTR buffer, int size) {
    SYSTEMTIME now{};
    if (!time) {
        GetLocalTime(&now);
        time = &now;
    }
    PictureText text;
    Formatted(text, *time, picture);
    int needed = static_cast<int>(text.size() + 1);
    if (!text.fits())
        return 0;
    if (size == 0)
        return needed;
    if (size < needed || !buffer)
        return 0;
    std::copy_n(text.data(), text.size(), buffer);
    buffer[text.size()] = L'\0';
    return needed;
}

} // namespace

// Without a picture, the en-US short forms stand for the user's locale.
int GetDateFormatW(LCID, DWORD, const SYSTEMTIME* lpDate, LPCWSTR lpFormat, LPWSTR lpDateStr,
                   int cchDate) {
    return FormatInto(lpDate, lpFormat ? lpFormat : L"M/d/yyyy", lpDateStr, cchDate);
}

int GetTimeFormatW(LCID, DWORD, const SYSTEMTIME* lpTime, LPCWSTR lpFormat, LPWSTR lpTimeStr,
                   int cchTime) {
    return FormatInto(lpTime, lpFormat ? lpFormat : L"h:mm:ss tt", lpTimeStr, cchTime);
}

// ---- Debugger output ------------------------------------------------------------------------

// With no debugger to listen, the system log takes the text.
void OutputDebugStringW(LPCWSTR lpOutputString) {
    if (!lpOutputString)
        return;
    [[maybe_unused]] static const bool opened = (openlog("carryover", LOG_PID, LOG_USER), true);
    std::string text = ToUtf8(lpOutputString);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    syslog(LOG_DEBUG, "%s", text.c_str());
}
