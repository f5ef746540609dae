// The entry: bring up the framework, find the PC serial number, build the two folder paths and
// run the operations of the mode named on the command line. The trace log accounts for every step
// and ends a mode's run with one outcome record; the exit code tells what is at risk only when the
// installer asks for it, and is 0 otherwise.
#include <string>

#include "entry/command_line.h"
#include "entry/run_result.h"
#include "entry/serial_number.h"
#include "platform/app_framework.h"
#include "platform/known_folders.h"
#include "platform/platform.h"
#include "preserve/active_date.h"
#include "preserve/data_folder.h"
#include "trace/trace.h"

using namespace carryover;

CWinApp ApplicationObject;

namespace {

// The product's folder below the programs' folder.
constexpr const wchar_t* kProductFolder = L"NORVAKE\\DAXO";

std::wstring Join(const std::wstring& root, const std::wstring& name) {
    return root + L"\\" + name;
}

// Runs the mode the word names; returns what it left at risk.
int RunMode(const std::wstring& strArgv, const std::wstring& strDir1, const std::wstring& strDir2) {
    Outcome folder, date;
    if (SameWord(strArgv, L"BackupData")) {
        BackupDataAtInstallBegin(strDir1, strDir2, folder);
        BackupActiveDateTime(date);
        TraceOutcome(L"BackupData", folder, date);
    } else if (SameWord(strArgv, L"RestoreData")) {
        RestoreDataAtInstallEnd(strDir2, strDir1, folder);
        RestoreActiveDateTime(date);
        TraceOutcome(L"RestoreData", folder, date);
    } else {
        return kNoCommand;
    }
    return RiskOf(folder, date);
}

// A word that names no mode saves nothing, whatever else happens: a typo in an installer must
// not pass for a backup. A run that stops before its mode leaves both pieces of state unsaved.
int StoppedEarly(const wchar_t* word, const Switches& switches) {
    return ExitCodeFor(IsCommand(word) ? kEverythingAtRisk : kNoCommand, switches);
}

// The switches set the trace log up before its first record, which may be about them. A switch
// not understood stops nothing: an installer that ignores the exit code would otherwise lose
// the backup over a typo in a log setting.
Switches TakeSwitches(wchar_t** argv) {
    Switches switches = ReadSwitches(argv);
    ApplySwitches(switches, ProcessTraceLog().settings);
    for (const std::wstring& refused : switches.refused)
        TRACE("wmain", ERR, L"Switch ignored: %s", refused);
    return switches;
}

} // namespace

int wmain(int, wchar_t** argv) {
    const Switches switches = TakeSwitches(argv);
    HMODULE hModule = GetModuleHandleW(nullptr);
    if (hModule == nullptr) {
        TRACE("wmain", TRC, L"Fatal Error: GetModuleHandle failed!");
        return StoppedEarly(argv[1], switches);
    }
    if (!AfxWinInit(hModule, nullptr, GetCommandLineW(), 0)) {
        TRACE("wmain", TRC, L"Fatal Error: MFC initialization failed!");
        return StoppedEarly(argv[1], switches);
    }

    std::wstring strPCSerialNumber, strDir1, strDir2;
    // A serial number the tool rejects names a folder it cannot check; one it cannot find (no
    // product key, no ZivIdoPath) leaves nothing it could judge, and must not block an
    // installation.
    if (GetPCSerialNumber(strPCSerialNumber) == kSerialNumberRejected)
        return StoppedEarly(argv[1], switches);
    if (strPCSerialNumber.empty())
        return ExitCodeFor(IsCommand(argv[1]) ? kNothingAtRisk : kNoCommand, switches);

    // A guessed folder would find no data folder where Windows keeps it elsewhere, and a backup
    // that saves nothing lets the installation remove the real one.
    std::wstring programFiles = ProgramFilesFolder(), programData = ProgramDataFolder();
    if (programFiles.empty() || programData.empty()) {
        TRACE("wmain", ERR, L"Fatal Error: the Program Files or ProgramData folder is unknown!");
        return StoppedEarly(argv[1], switches);
    }
    strDir1 = Join(Join(programFiles, kProductFolder), strPCSerialNumber);
    strDir2 = Join(programData, strPCSerialNumber);
    TRACE("wmain", TRC, L"strDir1 = %s, strDir2 = %s", strDir1, strDir2);

    std::wstring strArgv = argv[1] ? argv[1] : L"(null)";
    TRACE("wmain", TRC, L"strArgv = %s", strArgv);
    return ExitCodeFor(RunMode(strArgv, strDir1, strDir2), switches);
}
