#include "entry/run_result.h"

#include <algorithm>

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

// The settings file the trace log found, kept for the process: worked out once, not again here.
ResultWanted WantedResult(const Switches& switches) {
    int value = 0;
    if (switches.exitCode) {
        value = *switches.exitCode;
    } else {
        const std::wstring& settings = ProcessTraceLog().settings.SettingsFilePath();
        value =
            static_cast<int>(GetPrivateProfileIntW(L"Result", L"ExitCode", 0, settings.c_str()));
    }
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

TraceLevel LevelFor(TraceLevel level, int exitCode) {
    return exitCode != 0 ? std::min(level, WRN) : level;
}

} // namespace carryover
