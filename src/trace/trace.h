// The trace log: the program's only account of its work. Call sites describe themselves with a
// TraceRecord and write through WriteTrace; each operation brackets itself with a TraceScope.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string>

#include "platform/platform.h"
#include "trace/format.h"
#include "trace/settings.h"

namespace carryover {

enum TraceLevel : std::int32_t { ERR = 0, WRN = 1, INF = 2, TRC = 3 };

struct TraceRecord {
    const wchar_t* szFile;
    std::int32_t nLine;
    const wchar_t* szFunction;
    const wchar_t* szContext;
    TraceLevel nLevel;
};

// The stamp sources, replaceable so that a test can stop the clock.
struct TraceClock {
    void (*localTime)(SYSTEMTIME*);
    DWORD (*tickCount)();
};

void LocalTimeNow(SYSTEMTIME* now);
DWORD TickCountNow();

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

struct LogStream {
    std::unique_ptr<std::FILE, FileCloser> pFile;
    bool bFlush = false;
    bool refused = false; // a link, or a file with another name, stands at the path
    bool utf8 = false;    // lines in UTF-8, else one byte a character
};

constexpr std::size_t kTraceLineRoom = 512;

// A piece of the time stamp as the platform formatted it, and the clock fields it was made for.
// The platform's locale-aware answer changes only with the day (the date) or the second (the
// time of day), so it is asked no more often than that; a line lays out only its milliseconds.
struct KeptStampText {
    bool kept = false;
    SYSTEMTIME at{};
    std::size_t length = 0;
    wchar_t text[kTraceLineRoom] = {};
};

// A viewer, a log collector or a scanner may hold the log file for a moment without sharing
// writes: the open is tried again, within this many milliseconds for the whole run.
inline constexpr DWORD kHeldLogPatience = 2000;

// Everything the trace log keeps for a process. The program uses one (ProcessTraceLog); tests
// make their own so that each starts with nothing loaded.
class TraceLog {
  public:
    constexpr explicit TraceLog(LogSettings::Locator locate = ExecutableSettingsPath,
                                bool closeAtExit = false)
        : settings(locate), clock{LocalTimeNow, TickCountNow}, closeAtExit_(closeAtExit) {}

    bool Admits(TraceLevel level) {
        return settings.Destination() != 0 && level <= settings.Level();
    }
    void Write(const TraceRecord& record, const wchar_t* format, std::span<const TraceArg> args);

    // Composes the whole line into `line`; returns its length (newline included).
    std::size_t ComposeTraceLine(wchar_t (&line)[kTraceLineRoom], const TraceRecord& record,
                                 const wchar_t* format, std::span<const TraceArg> args);
    void CloseSharedLogStream() { shared_.stream.pFile.reset(); }

    LogSettings settings;
    TraceClock clock;

  private:
    std::size_t TimePrefix(wchar_t* out, std::size_t room);
    DWORD ElapsedTicks();
    std::size_t RecordPrefix(const TraceRecord& record, wchar_t* out, std::size_t room);
    void EmitTraceLine(const wchar_t* line, std::size_t length);
    LogStream& SharedLogStream();
    void ReportRefusedLogFile();

    struct {
        bool opened = false;
        LogStream stream;
    } shared_;
    struct {
        bool taken = false;
        DWORD base = 0;
    } timeBase_;
    KeptStampText date_;
    KeptStampText timeOfDay_;
    bool closeAtExit_;
    bool refusalReported_ = false;
    // What is left of the run's patience with a log file that a reader holds without sharing
    // writes, in milliseconds: spent across every line, so that a held log never slows a run by
    // more than this.
    DWORD heldLogPatience_ = kHeldLogPatience;
};

// The program's own log. Constant-initialized and visible to every caller, so that a record the
// level filter drops costs a few loads and no call.
inline constinit TraceLog processTraceLog(ExecutableSettingsPath, true);

inline TraceLog& ProcessTraceLog() {
    return processTraceLog;
}

// Opens the log; while a reader holds it, tries again, taking the pauses from `patience`
// (milliseconds), which it lowers by what it waited.
LogStream OpenLogStream(const std::wstring& path, const wchar_t* mode, bool flush, DWORD& patience);

template <class... Args>
void WriteTrace(const TraceRecord& record, const wchar_t* format, const Args&... args) {
    TraceLog& log = ProcessTraceLog();
    if (!log.Admits(record.nLevel))
        return;
    const TraceArg packed[sizeof...(Args) + 1] = {TraceArg(args)...};
    log.Write(record, format, std::span<const TraceArg>(packed, sizeof...(Args)));
}

// Writes "ENTER name" when made and "LEAVE name" when its operation ends, by any way out.
class TraceScope {
  public:
    TraceScope(const wchar_t* name, const TraceRecord& record);
    ~TraceScope();
    TraceScope(const TraceScope&) = delete;
    TraceScope& operator=(const TraceScope&) = delete;

  private:
    const wchar_t* szName;
    TraceRecord record;
};

// The build records source names relative to the source root; a Windows build would show them
// with backslashes, so both builds do.
template <std::size_t N> struct SourceName {
    wchar_t text[N];
    constexpr SourceName(const char (&name)[N]) : text{} {
        for (std::size_t i = 0; i < N; ++i)
            text[i] = name[i] == '/' ? L'\\' : static_cast<wchar_t>(name[i]);
    }
};

} // namespace carryover

#define CARRYOVER_SOURCE_NAME                                                                      \
    ([]() -> const wchar_t* {                                                                      \
        static constexpr ::carryover::SourceName kName(__FILE__);                                  \
        return kName.text;                                                                         \
    }())

// A record for this call site inside operation `op` (a narrow literal such as "wmain").
#define TRACE_RECORD(op, level)                                                                    \
    ::carryover::TraceRecord {                                                                     \
        CARRYOVER_SOURCE_NAME, __LINE__, L" (" op L")", L"", ::carryover::level                    \
    }

// The same with the decoration as a value, for a step that several operations share.
#define TRACE_RECORD_AT(decoration, level)                                                         \
    ::carryover::TraceRecord {                                                                     \
        CARRYOVER_SOURCE_NAME, __LINE__, decoration, L"", ::carryover::level                       \
    }

#define TRACE(op, level, ...) ::carryover::WriteTrace(TRACE_RECORD(op, level), __VA_ARGS__)

#define TRACE_SCOPE(op) ::carryover::TraceScope traceScope(L"" op, TRACE_RECORD(op, TRC))
