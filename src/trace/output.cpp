// Where composed lines go: the debugger, the log file (kept open, or appended line by line) or
// the standard error stream. Failures here are not reported, since the trace must not disturb the
// work it describes; but a log path refused as a link or a second name goes to the debugger.
#include "trace/trace.h"

#include "platform/log_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cwchar>

namespace carryover {

namespace {

enum Destination { None = 0, Debugger = 1, SharedFile = 2, AppendedFile = 3, StandardError = 4 };

constexpr std::size_t kPathRoom = MAX_PATH;

// The log file and standard error are byte streams; a character above U+00FF has no byte of its
// own and is written as '?'. A line ends at its length or at a zero (a %c of 0), whichever is
// first.
char LineByte(wchar_t c) {
    return static_cast<unsigned>(c) <= 0xFF ? static_cast<char>(c) : '?';
}

// UTF-16 to UTF-8; a lone surrogate becomes U+FFFD. At most three bytes a unit.
std::size_t Utf8Bytes(const wchar_t* line, std::size_t n, char* out) {
    std::size_t used = 0;
    auto put = [&](unsigned byte) { out[used++] = static_cast<char>(byte); };
    for (std::size_t i = 0; i < n; ++i) {
        char32_t c = static_cast<char32_t>(line[i]) & 0xFFFF;
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && (line[i + 1] & 0xFC00) == 0xDC00)
            c = 0x10000 + ((c - 0xD800) << 10) +
                ((static_cast<char32_t>(line[++i]) & 0xFFFF) - 0xDC00);
        else if (c >= 0xD800 && c <= 0xDFFF)
            c = 0xFFFD;
        if (c < 0x80) {
            put(c);
        } else if (c < 0x800) {
            put(0xC0 | (c >> 6));
            put(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            put(0xE0 | (c >> 12));
            put(0x80 | ((c >> 6) & 0x3F));
            put(0x80 | (c & 0x3F));
        } else {
            put(0xF0 | (c >> 18));
            put(0x80 | ((c >> 12) & 0x3F));
            put(0x80 | ((c >> 6) & 0x3F));
            put(0x80 | (c & 0x3F));
        }
    }
    return used;
}

// A line of ASCII is the same in both encodings; another needs UTF-8's longer form.
void WriteUtf8Line(std::FILE* stream, const wchar_t* line, std::size_t n) {
    char bytes[3 * kTraceLineRoom];
    std::size_t used = Utf8Bytes(line, n, bytes);
    const void* zero = std::memchr(bytes, 0, used);
    std::fwrite(bytes, 1,
                zero ? static_cast<std::size_t>(static_cast<const char*>(zero) - bytes) : used,
                stream);
}

// Narrowing was the most costly step of a line. Lines are Latin-1 throughout but for a rare
// argument, so they are cut to bytes in blocks of a fixed size, which the compiler turns into a
// few vector instructions, and narrowed again with the '?' only when some character needs it.
void WriteLine(std::FILE* stream, const wchar_t* line, std::size_t length, bool utf8 = false) {
    char bytes[kTraceLineRoom];
    std::size_t n = std::min(length, kTraceLineRoom);
    unsigned any = 0;
    constexpr std::size_t kBlock = 16;
    std::size_t i = 0;
    for (; i + kBlock <= n; i += kBlock)
        for (std::size_t j = 0; j < kBlock; ++j) {
            bytes[i + j] = static_cast<char>(line[i + j]);
            any |= static_cast<unsigned>(line[i + j]);
        }
    for (; i < n; ++i) {
        bytes[i] = static_cast<char>(line[i]);
        any |= static_cast<unsigned>(line[i]);
    }
    if (utf8 && any > 0x7F)
        return WriteUtf8Line(stream, line, n);
    if (any > 0xFF)
        std::transform(line, line + n, bytes, LineByte);
    // Only a character of zero narrows to a zero byte.
    const void* zero = std::memchr(bytes, 0, n);
    std::fwrite(bytes, 1,
                zero ? static_cast<std::size_t>(static_cast<const char*>(zero) - bytes) : n,
                stream);
}

// A missing folder is made when its parent exists; deeper gaps are left alone.
void MakeParentFolder(const wchar_t* path) {
    wchar_t drive[kPathRoom] = {};
    wchar_t folder[kPathRoom] = {};
    _wsplitpath_s(path, drive, kPathRoom, folder, kPathRoom, nullptr, 0, nullptr, 0);
    wchar_t parent[kPathRoom] = {};
    _wmakepath_s(parent, kPathRoom, drive, folder, nullptr, nullptr);
    _wmkdir(parent);
}

// A file the trace starts (or empties) says it is UTF-8 with a byte order mark, which Notepad
// and Windows' other tools read as such; a file with older lines is continued as it is.
void MarkUtf8(LogStream& stream, bool utf8) {
    stream.utf8 = utf8;
    if (!utf8 || !stream.pFile)
        return;
    std::FILE* file = stream.pFile.get();
    if (std::fseek(file, 0, SEEK_END) == 0 && std::ftell(file) == 0)
        std::fwrite("\xEF\xBB\xBF", 1, 3, file);
}

void CloseProcessLogStream() {
    processTraceLog.CloseSharedLogStream();
}

} // namespace

// Opens the file, and waits a held one out while the run's patience lasts.
std::FILE* OpenHeld(const wchar_t* path, bool append, bool& refused, DWORD& patience) {
    constexpr DWORD kPause = 50; // milliseconds
    errno = 0;
    std::FILE* file = OpenLogFile(path, append, refused);
    while (!file && errno == EBUSY && patience > 0) {
        const DWORD pause = patience < kPause ? patience : kPause;
        Sleep(pause);
        patience -= pause;
        errno = 0;
        file = OpenLogFile(path, append, refused);
    }
    return file;
}

LogStream OpenLogStream(const std::wstring& path, const wchar_t* mode, bool flush,
                        DWORD& patience) {
    LogStream stream;
    stream.bFlush = flush;
    wchar_t expanded[kPathRoom] = {};
    DWORD needed = ExpandEnvironmentStringsW(path.c_str(), expanded, kPathRoom);
    if (needed == 0 || needed > kPathRoom) // a path that does not fit is not guessed at
        return stream;
    bool append = mode[0] == L'a';
    stream.pFile.reset(OpenHeld(expanded, append, stream.refused, patience));
    if (!stream.pFile && !stream.refused && errno == ENOENT) {
        MakeParentFolder(expanded);
        stream.pFile.reset(OpenHeld(expanded, append, stream.refused, patience));
    }
    return stream;
}

// The log cannot say that it was refused, so the debugger output does, once per process.
void TraceLog::ReportRefusedLogFile() {
    if (refusalReported_)
        return;
    refusalReported_ = true;
    wchar_t line[kTraceLineRoom];
    const TraceArg args[] = {TraceArg(settings.LogFile())};
    ComposeTraceLine(line, TRACE_RECORD("TraceLog", ERR),
                     L"Log file refused, a link or a file with more than one name: %s", args);
    OutputDebugStringW(line);
}

LogStream& TraceLog::SharedLogStream() {
    if (!shared_.opened) {
        shared_.opened = true;
        const std::wstring& path = settings.LogFile();
        bool flush = settings.Flush();
        shared_.stream = OpenLogStream(path, L"w", flush, heldLogPatience_);
        MarkUtf8(shared_.stream, settings.Utf8());
        if (shared_.stream.refused)
            ReportRefusedLogFile();
        if (closeAtExit_)
            std::atexit(CloseProcessLogStream);
    }
    return shared_.stream;
}

void TraceLog::EmitTraceLine(const wchar_t* line, std::size_t length) {
    switch (settings.Destination()) {
    case SharedFile: {
        LogStream& stream = SharedLogStream();
        if (!stream.pFile)
            return;
        WriteLine(stream.pFile.get(), line, length, stream.utf8);
        if (stream.bFlush)
            std::fflush(stream.pFile.get());
        return;
    }
    case AppendedFile: {
        LogStream stream = OpenLogStream(settings.LogFile(), L"a", false, heldLogPatience_);
        MarkUtf8(stream, settings.Utf8());
        if (stream.pFile)
            WriteLine(stream.pFile.get(), line, length, stream.utf8);
        else if (stream.refused)
            ReportRefusedLogFile();
        return;
    }
    case StandardError:
        WriteLine(stderr, line, length, settings.Utf8());
        return;
    default:
        return;
    }
}

namespace {

struct LastErrorKept {
    DWORD error = GetLastError();
    ~LastErrorKept() { SetLastError(error); }
};

} // namespace

// A step that failed traces why and then tells its caller through the thread's last error, so
// writing the line must leave that error as it found it.
void TraceLog::Write(const TraceRecord& record, const wchar_t* format,
                     std::span<const TraceArg> args) {
    const LastErrorKept kept;
    wchar_t line[kTraceLineRoom];
    std::size_t length = ComposeTraceLine(line, record, format, args);
    if (settings.Destination() == Debugger)
        OutputDebugStringW(line);
    else
        EmitTraceLine(line, length);
}

TraceScope::TraceScope(const wchar_t* name, const TraceRecord& scopeRecord)
    : szName(name), record(scopeRecord) {
    WriteTrace(record, L"ENTER %s", szName);
}

TraceScope::~TraceScope() {
    WriteTrace(record, L"LEAVE %s", szName);
}

} // namespace carryover
