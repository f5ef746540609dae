#include "entry/run_result.h"

#include <algorithm>

#include "platform/platform.h"
#include "trace/settings.h"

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

int ExitCodeFor(int risk) {
    const std::wstring settings = ExecutableSettingsPath();
    bool wanted = GetPrivateProfileIntW(L"Result", L"ExitCode", 0, settings.c_str()) == 1;
    return wanted ? risk : 0;
}

} // namespace carryover
