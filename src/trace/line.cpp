// Composing one trace line: time stamp, record prefix, message, newline, in one fixed buffer.
#include "trace/trace.h"

#include <algorithm>
#include <cstring>
#include <cwchar>

namespace carryover {

namespace {

constexpr wchar_t kLevelNames[][4] = {L"ERR", L"WRN", L"INF", L"TRC"};
constexpr std::size_t kLastTextPosition = kTraceLineRoom - 2; // where a cut line's newline goes

const wchar_t* BareFileName(const wchar_t* path) {
    const wchar_t* slash = std::wcsrchr(path, L'\\');
    return slash ? slash + 1 : path;
}

std::size_t Written(int count) {
    return count > 0 ? static_cast<std::size_t>(count) : 0;
}

// The user's own date and time formatting: a locale may count years in another calendar. Counts
// include the terminator; a failure writes nothing.
int DateText(const SYSTEMTIME& time, wchar_t* out, std::size_t room) {
    return GetDateFormatW(LOCALE_USER_DEFAULT, 0, &time, L"yyyy-MM-dd ", out,
                          static_cast<int>(room));
}
int TimeText(const SYSTEMTIME& time, wchar_t* out, std::size_t room) {
    return GetTimeFormatW(LOCALE_USER_DEFAULT, 0, &time, L"HH:mm:ss", out, static_cast<int>(room));
}

// The clock fields each piece shows. The time of day keeps the date's as well, so that a jump
// of exactly a day is a change too; any change, backwards included, asks the platform again.
SYSTEMTIME DayOf(SYSTEMTIME time) {
    time.wHour = time.wMinute = time.wSecond = time.wMilliseconds = 0;
    return time;
}
SYSTEMTIME SecondOf(SYSTEMTIME time) {
    time.wMilliseconds = 0;
    return time;
}

// Appends the platform's text for `now`, asking for it only when the fields `shown` differ from
// those it was last made for. A failure is kept like a text: it writes nothing either way.
void AppendKept(BoundedWriter& w, KeptStampText& kept, const SYSTEMTIME& shown,
                const SYSTEMTIME& now, int (*format)(const SYSTEMTIME&, wchar_t*, std::size_t)) {
    if (!kept.kept || std::memcmp(&kept.at, &shown, sizeof shown) != 0) {
        kept.kept = true;
        kept.at = shown;
        kept.length = Written(format(now, kept.text, std::min(w.Left(), kTraceLineRoom)) - 1);
    }
    w.Append(kept.text, kept.length);
}

} // namespace

void LocalTimeNow(SYSTEMTIME* now) {
    GetLocalTime(now);
}
DWORD TickCountNow() {
    return GetTickCount();
}

DWORD TraceLog::ElapsedTicks() {
    DWORD now = clock.tickCount();
    if (!timeBase_.taken) {
        timeBase_.taken = true;
        timeBase_.base = now;
    }
    return now - timeBase_.base;
}

std::size_t TraceLog::TimePrefix(wchar_t* out, std::size_t room) {
    int format = settings.TimeDateFormat();
    if (format == 0)
        return 0;
    BoundedWriter w(out, room);
    if (format == 3) {
        DWORD elapsed = ElapsedTicks();
        w.Decimal(static_cast<std::int32_t>(elapsed / 1000));
        w.Put(L'.');
        w.Decimal(static_cast<std::int32_t>(elapsed % 1000), 3);
        w.Append(L": ");
        return w.Fitted();
    }
    SYSTEMTIME now{};
    clock.localTime(&now);
    if (format == 2)
        AppendKept(w, date_, DayOf(now), now, DateText);
    AppendKept(w, timeOfDay_, SecondOf(now), now, TimeText);
    w.Put(L'.');
    w.Decimal(now.wMilliseconds, 3);
    w.Append(L": ");
    return w.Fitted();
}

std::size_t TraceLog::RecordPrefix(const TraceRecord& record, wchar_t* out, std::size_t room) {
    const wchar_t* file =
        settings.SourceFileFormat() == 0 ? BareFileName(record.szFile) : record.szFile;
    BoundedWriter w(out, room);
    w.AppendText(file);
    w.Put(L'(');
    w.Decimal(record.nLine);
    w.Append(L"): ");
    w.AppendText(record.szContext);
    w.Append(L" [");
    w.Append(kLevelNames[record.nLevel & 3], 3);
    w.Put(L']');
    w.AppendText(record.szFunction);
    w.Append(L": ");
    return w.Fitted();
}

std::size_t TraceLog::ComposeTraceLine(wchar_t (&line)[kTraceLineRoom], const TraceRecord& record,
                                       const wchar_t* format, std::span<const TraceArg> args) {
    line[0] = L'\0';
    std::size_t stamp = TimePrefix(line, kTraceLineRoom);
    std::size_t prefix = RecordPrefix(record, line + stamp, kTraceLineRoom - stamp);
    std::size_t used = stamp + prefix;
    int message = FormatText(line + used, kTraceLineRoom - used, format, args);
    if (message < 0 || used + message > kLastTextPosition) {
        line[kLastTextPosition] = L'\n';
        line[kLastTextPosition + 1] = L'\0';
        return kLastTextPosition + 1;
    }
    used += message;
    line[used] = L'\n';
    line[used + 1] = L'\0';
    return used + 1;
}

} // namespace carryover
