#include "entry/run_header.h"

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

std::wstring ExitCodeSetting(const Switches& switches) {
    if (switches.exitCode)
        return L"ExitCode=" + std::to_wstring(*switches.exitCode) + L" (command line)";
    const std::wstring& file = ProcessTraceLog().settings.SettingsFilePath();
    UINT value = GetPrivateProfileIntW(L"Result", L"ExitCode", 0, file.c_str());
    bool given = value != 0 || GetPrivateProfileIntW(L"Result", L"ExitCode", 1, file.c_str()) == 0;
    return L"ExitCode=" + std::to_wstring(value) + (given ? L" (settings file)" : L" (default)");
}

} // namespace

void TraceHeader(const Switches& switches) {
    TraceLog& log = ProcessTraceLog();
    if (!log.Admits(INF)) // the settings are read for the header only
        return;
    TRACE("TraceHeader", INF, L"carryover %s, account %s, %s", L"" CARRYOVER_VERSION, AccountName(),
          RunsElevated() ? L"elevated" : L"not elevated");
    TRACE("TraceHeader", INF, L"Settings: %s, %s, file %s", log.settings.Describe(),
          ExitCodeSetting(switches), log.settings.SettingsFilePath());
}

} // namespace carryover
