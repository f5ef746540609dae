#include "entry/run_result.h"

#include <algorithm>
#include <string_view>

#include "platform/platform.h"
#include "trace/trace.h"

namespace carryover {

int RiskOf(const Outcome& folder, const Outcome& date) {
    return (folder.AtRisk() ? kDataFolderAtRisk : 0) | (date.AtRisk() ? kActiveDateAtRisk : 0) |
           (folder.setAside || date.setAside ? kCopySetAside : 0) |
           (folder.notRestored ? kDataNotRestored : 0);
}

RunEnd ModeEnd(const wchar_t* mode, const Outcome& folder, const Outcome& date, int exitCode) {
    RunEnd end;
    end.kind = KindOf(SameWord(mode, L"BackupData"), folder, date);
    // ERR is 0: the most serious is the lowest
    end.level = LevelFor(std::min(folder.level, date.level), exitCode);
    end.text = std::wstring(mode) + L": " + folder.text + L"; " + date.text;
    end.exitCode = exitCode;
    return end;
}

void TraceOutcome(const RunEnd& end) {
    TraceRecord record = TRACE_RECORD("wmain", INF);
    record.nLevel = end.level;
    WriteTrace(record, L"%s; exit code %d", end.text, end.exitCode);
}

namespace {

enum class ResultWanted { none = 0, every = 1, withoutSetAside = 2, onlyNotRestored = 3 };

struct ResultValue {
    int value;
    const wchar_t* from;
};

// The one key of section [Restore]; every other setting here lives in [Result].
const wchar_t* SectionOf(const wchar_t* name) {
    return std::wstring_view(name) == L"Move" ? L"Restore" : L"Result";
}

// The switch, else the key in the settings file the trace log found (kept for the process:
// worked out once, not again here), else the fallback.
ResultValue ReadResultValue(const wchar_t* name, const std::optional<int>& given, int fallback) {
    if (given)
        return {*given, L"command line"};
    const std::wstring& file = ProcessTraceLog().settings.SettingsFilePath();
    const wchar_t* section = SectionOf(name);
    const UINT value = GetPrivateProfileIntW(section, name, fallback, file.c_str());
    // Asked twice with two fallbacks: a key that is there gives the same answer both times.
    const bool inFile = GetPrivateProfileIntW(section, name, fallback + 1, file.c_str()) == value;
    return {static_cast<int>(value), inFile ? L"settings file" : L"default"};
}

// A switch not understood may be the opt-in itself ("/ExitCode:1", "-ExitCode=1"): with no
// ExitCode given, it opts the run in, so that the installer sees the 4 and its author the typo.
// Only a 0 the installer gave, in any spelling, keeps every code 0.
ResultValue ExitCodeSetting(const Switches& switches) {
    if (switches.exitCodeOff)
        return {0, L"command line"};
    ResultValue setting = ReadResultValue(L"ExitCode", switches.exitCode, 0);
    if (!switches.refused.empty() && std::wstring_view(setting.from) == L"default")
        setting = {1, L"a switch not understood"};
    return setting;
}

ResultWanted WantedResult(const Switches& switches) {
    const int value = ExitCodeSetting(switches).value;
    return value >= 1 && value <= 3 ? static_cast<ResultWanted>(value) : ResultWanted::none;
}

} // namespace

int ExitCodeFor(int risk, const Switches& switches, bool restore) {
    const ResultWanted wanted = WantedResult(switches);
    if (wanted == ResultWanted::none)
        return 0;
    if (wanted == ResultWanted::onlyNotRestored && restore)
        return risk & kDataNotRestored;
    if (wanted == ResultWanted::withoutSetAside)
        risk &= ~kCopySetAside;
    return risk | (switches.refused.empty() ? 0 : kSwitchRefused);
}

unsigned StallLimitSeconds(const Switches& switches) {
    const int value =
        ReadResultValue(L"StallLimit", switches.stallLimit, static_cast<int>(kDefaultStallLimit))
            .value;
    return value >= 0 ? static_cast<unsigned>(value) : kDefaultStallLimit;
}

bool MoveWanted(const Switches& switches) {
    return ReadResultValue(L"Move", switches.move, 0).value == 1;
}

namespace {

std::wstring Describe(const wchar_t* name, const ResultValue& setting) {
    return std::wstring(name) + L"=" + std::to_wstring(setting.value) + L" (" + setting.from + L")";
}

} // namespace

std::wstring DescribeResultSetting(const wchar_t* name, const std::optional<int>& given,
                                   int fallback) {
    return Describe(name, ReadResultValue(name, given, fallback));
}

std::wstring DescribeExitCodeSetting(const Switches& switches) {
    return Describe(L"ExitCode", ExitCodeSetting(switches));
}

TraceLevel LevelFor(TraceLevel level, int exitCode) {
    return exitCode != 0 ? std::min(level, WRN) : level;
}

} // namespace carryover
