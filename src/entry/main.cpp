// The entry: bring up the framework, find the PC serial number, build the two folder paths and
// run the operations of the mode named on the command line. The trace log accounts for every step
// and ends a mode's run with one outcome record; the exit code tells what is at risk only when the
// installer asks for it, and is 0 otherwise.
#include <string>

#include "entry/command_line.h"
#include "entry/run_event.h"
#include "entry/run_header.h"
#include "entry/run_result.h"
#include "entry/serial_number.h"
#include "platform/app_framework.h"
#include "platform/platform.h"
#include "preserve/active_date.h"
#include "preserve/data_folder.h"
#include "trace/trace.h"

using namespace carryover;

CWinApp ApplicationObject;

namespace {

constexpr const wchar_t* kInstallFolder = L"C:\\Program Files\\NORVAKE\\DAXO";
constexpr const wchar_t* kBackupRoot = L"C:\\ProgramData";

std::wstring Join(const wchar_t* root, const std::wstring& name) {
    return std::wstring(root) + L"\\" + name;
}

// A word that names no mode saves nothing, whatever else happens: a typo in an installer must
// not pass for a backup. A run that stops before its mode leaves both pieces of state unsaved.
RunEnd StoppedEarly(const wchar_t* word, const Switches& switches, const wchar_t* why) {
    RunEnd end; // stopped before its mode, at ERR
    std::wstring shown = word ? word : L"(no word)";
    end.text = IsCommand(word) ? shown + L": stopped before its mode: " + why + L"; nothing saved"
                               : shown + L": not a command word; nothing saved";
    end.exitCode = ExitCodeFor(IsCommand(word) ? kEverythingAtRisk : kNoCommand, switches);
    return end;
}

// No product serial number: nothing the tool could judge, which must not block an installation.
RunEnd NothingToJudge(const wchar_t* word, const Switches& switches) {
    if (!IsCommand(word))
        return StoppedEarly(word, switches, L"");
    RunEnd end;
    end.kind = kNothingToDo;
    end.level = INF;
    end.text = std::wstring(word) + L": no product serial number; nothing to carry";
    end.exitCode = ExitCodeFor(kNothingAtRisk, switches);
    return end;
}

// Runs the mode the word names.
RunEnd RunMode(const std::wstring& strArgv, const std::wstring& strDir1,
               const std::wstring& strDir2, const Switches& switches) {
    Outcome folder, date;
    const wchar_t* mode = nullptr;
    if (SameWord(strArgv, L"BackupData")) {
        mode = L"BackupData";
        BackupDataAtInstallBegin(strDir1, strDir2, folder);
        BackupActiveDateTime(date);
    } else if (SameWord(strArgv, L"RestoreData")) {
        mode = L"RestoreData";
        RestoreDataAtInstallEnd(strDir2, strDir1, folder);
        RestoreActiveDateTime(date);
    } else {
        return StoppedEarly(strArgv.c_str(), switches, L"");
    }
    RunEnd end = ModeEnd(mode, folder, date, ExitCodeFor(RiskOf(folder, date), switches));
    end.dataFolder = strDir1;
    end.backupFolder = strDir2;
    TraceOutcome(end);
    return end;
}

// The switches set the trace log up before its first record, which may be about them. A switch
// not understood stops nothing: an installer that ignores the exit code would otherwise lose
// the backup over a typo in a log setting.
Switches TakeSwitches(wchar_t** argv) {
    Switches switches = ReadSwitches(argv);
    ApplySwitches(switches, ProcessTraceLog().settings);
    TraceHeader(switches);
    for (const std::wstring& refused : switches.refused)
        TRACE("wmain", ERR, L"Switch ignored: %s", refused);
    return switches;
}

// The run after its switches: start-up, the serial number, the two folders and the mode.
RunEnd Run(wchar_t** argv, const Switches& switches) {
    HMODULE hModule = GetModuleHandleW(nullptr);
    if (hModule == nullptr) {
        TRACE("wmain", TRC, L"Fatal Error: GetModuleHandle failed!");
        return StoppedEarly(argv[1], switches, L"the start-up failed");
    }
    if (!AfxWinInit(hModule, nullptr, GetCommandLineW(), 0)) {
        TRACE("wmain", TRC, L"Fatal Error: MFC initialization failed!");
        return StoppedEarly(argv[1], switches, L"the start-up failed");
    }

    std::wstring strPCSerialNumber, strDir1, strDir2;
    // A serial number the tool rejects names a folder it cannot check; one it cannot find (no
    // product key, no ZivIdoPath) leaves nothing it could judge.
    if (GetPCSerialNumber(strPCSerialNumber) == kSerialNumberRejected)
        return StoppedEarly(argv[1], switches, L"the product's serial number is rejected");
    if (strPCSerialNumber.empty())
        return NothingToJudge(argv[1], switches);

    strDir1 = Join(kInstallFolder, strPCSerialNumber);
    strDir2 = Join(kBackupRoot, strPCSerialNumber);
    TRACE("wmain", TRC, L"strDir1 = %s, strDir2 = %s", strDir1, strDir2);

    std::wstring strArgv = argv[1] ? argv[1] : L"(null)";
    TRACE("wmain", TRC, L"strArgv = %s", strArgv);
    return RunMode(strArgv, strDir1, strDir2, switches);
}

} // namespace

int wmain(int, wchar_t** argv) {
    const Switches switches = TakeSwitches(argv);
    const RunEnd end = Run(argv, switches);
    ReportRunEvent(end);
    return end.exitCode;
}
