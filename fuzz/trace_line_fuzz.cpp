// The trace line composer over any settings, clock reading, call site, format and arguments.
// A line always fits its fixed buffer, ends in its one newline and is as long as the count says;
// the formatter, given any room, writes exactly the start of what it writes given plenty.
#include "fuzz_input.h"

#include <cstdlib>
#include <cwchar>
#include <memory>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "trace/trace.h"

using namespace carryover;
using fuzzing::Require;

namespace {

constexpr int kTimeFormats = 4;
constexpr int kSourceFormats = 2;

std::wstring settingsFiles[kTimeFormats][kSourceFormats];
std::wstring settingsPath;
std::wstring LocateSettings() {
    return settingsPath;
}

SYSTEMTIME clockTime{};
DWORD clockTick = 0;
void FuzzLocalTime(SYSTEMTIME* now) {
    *now = clockTime;
}
DWORD FuzzTick() {
    return clockTick;
}

// Each combination of the settings the composer reads, in a file of its own kept in memory.
std::wstring MakeSettingsFile(int time, int source) {
    std::string text = "[LOG]\nTimeDateFormat=" + std::to_string(time) +
                       "\nSourceFileFormat=" + std::to_string(source) + "\n";
    int fd = memfd_create("DbgLog.ini", MFD_CLOEXEC);
    Require(fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()),
            "a settings file in memory");
    return L"/proc/self/fd/" + std::to_wstring(fd);
}

std::vector<TraceArg> TakeArgs(FuzzedDataProvider& data, std::vector<std::wstring>& texts) {
    std::size_t count = data.ConsumeIntegralInRange<std::size_t>(0, 6);
    texts.reserve(count); // the arguments point into these texts
    std::vector<TraceArg> args;
    for (std::size_t i = 0; i < count; ++i) {
        switch (data.ConsumeIntegralInRange(0, 2)) {
        case 0:
            args.emplace_back(data.ConsumeIntegral<std::int64_t>());
            break;
        case 1:
            args.emplace_back(static_cast<const wchar_t*>(nullptr));
            break;
        default:
            texts.push_back(fuzzing::TakeText(data, 700));
            args.emplace_back(texts.back());
        }
    }
    return args;
}

// The same format in `room` units and in more: what fits is the same text, a cut is a prefix.
void CheckFormatText(const std::wstring& format, const std::vector<TraceArg>& args,
                     std::size_t room) {
    const std::size_t more = room + 4096;
    std::unique_ptr<wchar_t[]> wide(new wchar_t[more]);
    int full = FormatText(wide.get(), more, format.c_str(), args);
    // Exactly `room` units on the heap, so that a write past them is caught.
    std::unique_ptr<wchar_t[]> tight(new wchar_t[room ? room : 1]);
    int got = FormatText(room ? tight.get() : nullptr, room, format.c_str(), args);
    if (room == 0)
        return Require(got == -1, "no room is a cut text");
    if (full >= 0 && static_cast<std::size_t>(full) < room) {
        Require(got == full, "a text that fits is whole");
        Require(std::wmemcmp(tight.get(), wide.get(), full + 1) == 0, "same text, any room");
    } else {
        Require(got == -1, "a cut text says so");
        Require(tight[room - 1] == L'\0', "a cut text is terminated");
        Require(std::wmemcmp(tight.get(), wide.get(), room - 1) == 0, "a cut text is a prefix");
    }
}

void CheckLine(TraceLog& log, const TraceRecord& record, const std::wstring& format,
               const std::vector<TraceArg>& args) {
    wchar_t line[kTraceLineRoom];
    std::size_t length = log.ComposeTraceLine(line, record, format.c_str(), args);
    // A %c of zero may put a NUL inside the line; the count still runs to its one terminator.
    Require(length >= 1 && length < kTraceLineRoom, "the line fits its buffer");
    Require(line[length] == L'\0' && std::wcslen(line) <= length, "the line ends at its count");
    Require(line[length - 1] == L'\n', "the line ends in a newline");
}

// A log that has stamped lines before writes the line a fresh log writes at the same clock
// reading: the date and time of day it keeps from earlier lines never show.
void CheckKeptStamp(TraceLog& log, const TraceRecord& record) {
    TraceLog fresh(LocateSettings);
    fresh.clock = log.clock;
    wchar_t kept[kTraceLineRoom];
    wchar_t anew[kTraceLineRoom];
    std::size_t length = log.ComposeTraceLine(kept, record, L"", {});
    Require(fresh.ComposeTraceLine(anew, record, L"", {}) == length &&
                std::wmemcmp(kept, anew, length) == 0,
            "a kept stamp is the stamp of now");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    for (int time = 0; time < kTimeFormats; ++time)
        for (int source = 0; source < kSourceFormats; ++source)
            settingsFiles[time][source] = MakeSettingsFile(time, source);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    FuzzedDataProvider data(bytes, size);
    int time = data.ConsumeIntegralInRange(0, kTimeFormats - 1);
    int source = data.ConsumeIntegralInRange(0, kSourceFormats - 1);
    settingsPath = settingsFiles[time][source];
    TraceLog log(LocateSettings);
    log.clock = {FuzzLocalTime, FuzzTick};
    data.ConsumeData(&clockTime, sizeof clockTime);
    clockTick = data.ConsumeIntegral<DWORD>();

    std::wstring file = fuzzing::TakeText(data, 300);
    std::wstring function = fuzzing::TakeText(data, 300);
    std::wstring context = fuzzing::TakeText(data, 100);
    TraceRecord record{file.c_str(), data.ConsumeIntegral<std::int32_t>(), function.c_str(),
                       context.c_str(),
                       static_cast<TraceLevel>(data.ConsumeIntegral<std::int32_t>())};
    std::size_t room = data.ConsumeIntegralInRange<std::size_t>(0, 1100);
    std::wstring format = fuzzing::TakeText(data, 1000);
    std::vector<std::wstring> texts;
    std::vector<TraceArg> args = TakeArgs(data, texts);

    CheckFormatText(format, args, room);
    CheckLine(log, record, format, args);
    clockTick += data.ConsumeIntegral<DWORD>(); // a second line measures from the first
    CheckLine(log, record, format, args);
    if (time != 3) { // an elapsed stamp counts from the log's own first line
        data.ConsumeData(&clockTime, sizeof clockTime); // what runs out stays as it was
        CheckKeptStamp(log, record);
    }
    return 0;
}
