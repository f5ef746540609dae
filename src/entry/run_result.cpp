#include "entry/run_result.h"

#include <algorithm>

#include "platform/platform.h"
#include "trace/trace.h"

namespace carryover {

int RiskOf(const Outcome& folder, const Outcome& date) {
    return (folder.AtRisk() ? kDataFolderAtRisk : 0) | (date.AtRisk() ? kActiveDateAtRisk : 0);
}

void TraceOutcome(const wchar_t* mode, const Outcome& folder, const Outcome& date) {
    // ERR is 0: the most serious level is the lowest.
    TraceRecord record = TRACE_RECORD("wmain", INF);
    record.nLevel = std::min(folder.level, date.level);
    WriteTrace(record, L"%s: %s; %s", mode, folder.text, date.text);
}

// The settings file the trace log found, kept for the process: worked out once, not again here.
int ExitCodeFor(int risk) {
    const std::wstring& settings = ProcessTraceLog().settings.SettingsFilePath();
    bool wanted = GetPrivateProfileIntW(L"Result", L"ExitCode", 0, settings.c_str()) == 1;
    return wanted ? risk : 0;
}

} // namespace carryover
