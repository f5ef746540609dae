// Composing one trace line: time stamp, record prefix, message, newline, in one fixed buffer.
#include "trace/trace.h"

#include <cwchar>

namespace carryover {

namespace {

constexpr const wchar_t* kLevelNames[] = {L"ERR", L"WRN", L"INF", L"TRC"};
constexpr std::size_t kLastTextPosition = kTraceLineRoom - 2; // where a cut line's newline goes

// Cut output counts as what fits: the room less its terminator.
std::size_t Fitted(int count, std::size_t room) {
    return count >= 0 ? static_cast<std::size_t>(count) : (room > 0 ? room - 1 : 0);
}

const wchar_t* BareFileName(const wchar_t* path) {
    const wchar_t* slash = std::wcsrchr(path, L'\\');
    return slash ? slash + 1 : path;
}

std::size_t Written(int count) {
    return count > 0 ? static_cast<std::size_t>(count) : 0;
}

} // namespace

void LocalTimeNow(SYSTEMTIME* now) {
    GetLocalTime(now);
}
DWORD TickCountNow() {
    return GetTickCount();
}

std::size_t TraceLog::TimePrefix(wchar_t* out, std::size_t room) {
    int format = settings.TimeDateFormat();
    if (format == 0)
        return 0;
    if (format == 3) {
        DWORD now = clock.tickCount();
        if (!timeBase_.taken) {
            timeBase_.taken = true;
            timeBase_.base = now;
        }
        DWORD elapsed = now - timeBase_.base;
        const TraceArg args[] = {elapsed / 1000, elapsed % 1000};
        return Fitted(FormatText(out, room, L"%d.%03d: ", args), room);
    }
    SYSTEMTIME now{};
    clock.localTime(&now);
    // The user's own date and time formatting: a locale may count years in another calendar.
    std::size_t length = 0;
    if (format == 2) // counts include the terminator; a failure writes nothing
        length += Written(GetDateFormatW(LOCALE_USER_DEFAULT, 0, &now, L"yyyy-MM-dd ", out,
                                         static_cast<int>(room)) -
                          1);
    length += Written(GetTimeFormatW(LOCALE_USER_DEFAULT, 0, &now, L"HH:mm:ss", out + length,
                                     static_cast<int>(room - length)) -
                      1);
    const TraceArg millis[] = {now.wMilliseconds};
    return length +
           Fitted(FormatText(out + length, room - length, L".%03d: ", millis), room - length);
}

std::size_t TraceLog::RecordPrefix(const TraceRecord& record, wchar_t* out, std::size_t room) {
    const wchar_t* file =
        settings.SourceFileFormat() == 0 ? BareFileName(record.szFile) : record.szFile;
    const TraceArg args[] = {file, record.nLine, record.szContext, kLevelNames[record.nLevel & 3],
                             record.szFunction};
    return Fitted(FormatText(out, room, L"%s(%d): %s [%s]%s: ", args), room);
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
