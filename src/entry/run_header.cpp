/*
 * Writes two INF records, one for who runs the tool and one for the settings in force with the
 * source of each result setting, or neither when the log does not admit INF.
 */
#include "entry/run_header.h"

#include "entry/run_result.h"
#include "platform/access.h"
#include "platform/platform.h"
#include "trace/trace.h"

namespace carryover {

namespace {

std::wstring AccountName() {
    wchar_t name[257] = {}; // the longest user name and its terminator
    DWORD room = static_cast<DWORD>(std::size(name));
    return GetUserNameW(name, &room) ? name : L"(unknown)";
}

} // namespace

void TraceHeader(const Switches& switches) {
    TraceLog& log = ProcessTraceLog();
    if (!log.Admits(INF)) // the settings are read for the header only
        return;
    TRACE("TraceHeader", INF, L"carryover %s, account %s, %s", L"" CARRYOVER_VERSION, AccountName(),
          RunsElevated() ? L"elevated" : L"not elevated");
    // The fallbacks must match those in StallLimitSeconds and MoveWanted, or the record would show
    // a default the run does not use.
    TRACE("TraceHeader", INF, L"Settings: %s, %s, %s, %s, file %s", log.settings.Describe(),
          DescribeExitCodeSetting(switches),
          DescribeResultSetting(L"StallLimit", switches.stallLimit,
                                static_cast<int>(kDefaultStallLimit)),
          DescribeResultSetting(L"Move", switches.move, 0), log.settings.SettingsFilePath());
}

} // namespace carryover
