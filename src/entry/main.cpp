// The entry: bring up the framework, find the PC serial number, build the two folder paths and
// run the operations of the mode named on the command line. The trace log accounts for every step
// and ends a mode's run with one outcome record; the exit code tells what is at risk only when the
// installer asks for it, and is 0 otherwise.
#include <exception>
#include <optional>
#include <string>

#include "entry/command_line.h"
#include "entry/installation.h"
#include "entry/one_run.h"
#include "entry/run_event.h"
#include "entry/run_header.h"
#include "entry/run_result.h"
#include "entry/serial_number.h"
#include "entry/usage.h"
#include "platform/app_framework.h"
#include "platform/console.h"
#include "platform/known_folders.h"
#include "platform/platform.h"
#include "platform/progress.h"
#include "platform/quiet_end.h"
#include "preserve/active_date.h"
#include "preserve/data_folder.h"
#include "preserve/watchdog.h"
#include "trace/trace.h"

using namespace carryover;

CWinApp ApplicationObject;

// A test build can make a run fail where a real one might: out of memory on a huge tree.
#ifdef CARRYOVER_TEST_FAULTS
void InjectTestFault(); // tests/probe/test_fault.cpp
#else
inline void InjectTestFault() {}
#endif

namespace {

// The product's folder below the programs' folder.
constexpr const wchar_t* kProductFolder = L"NORVAKE\\DAXO";

std::wstring Join(const std::wstring& root, const std::wstring& name) {
    return root + L"\\" + name;
}

// A word that names no mode saves nothing, whatever else happens: a typo in an installer must
// not pass for a backup. A run that stops before its mode leaves both pieces of state unsaved.
RunEnd StoppedEarly(const wchar_t* word, const Switches& switches, const wchar_t* why) {
    RunEnd end; // stopped before its mode, at ERR
    std::wstring shown = word ? word : L"(no word)";
    end.text = IsCommand(word) ? shown + L": stopped before its mode: " + why + L"; nothing saved"
                               : shown + L": not a command word; nothing saved";
    // A RestoreData that never ran restored nothing: the product may have no data folder.
    const bool restore = word && SameWord(word, L"RestoreData");
    const int risk = !IsCommand(word) ? kNoCommand
                     : restore        ? kEverythingAtRisk | kDataNotRestored
                                      : kEverythingAtRisk;
    end.exitCode = ExitCodeFor(risk, switches, restore);
    end.installation = RunInstallation();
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
    end.exitCode = ExitCodeFor(kNothingAtRisk, switches, SameWord(word, L"RestoreData"));
    end.level = LevelFor(end.level, end.exitCode);
    return end;
}

// The mode's two operations: the data folder's, then the date's, whatever the first did.
void RunOperations(bool restore, const std::wstring& strDir1, const std::wstring& strDir2,
                   const Switches& switches, Outcome& folder, Outcome& date) {
    if (restore) {
        RestoreDataAtInstallEnd(strDir2, strDir1, folder, MoveWanted(switches));
        RestoreActiveDateTime(date);
    } else {
        BackupDataAtInstallBegin(strDir1, strDir2, folder);
        BackupActiveDateTime(date);
    }
}

// Runs the mode the word names, once no other run for the serial number is running.
RunEnd RunMode(const std::wstring& strArgv, const std::wstring& serial, const std::wstring& strDir1,
               const std::wstring& strDir2, const Switches& switches,
               std::optional<RunLock>& lock) {
    InjectTestFault();
    if (!IsCommand(strArgv.c_str()))
        return StoppedEarly(strArgv.c_str(), switches, L"");
    const bool restore = SameWord(strArgv, L"RestoreData");
    const OneRunAt one = TakeRunLock(serial, lock);
    SetRunInstallation(restore     ? InstallationOf(serial)
                       : one.taken ? BeginInstallation(serial)
                                   : L"");
    if (!one.taken)
        return StoppedEarly(strArgv.c_str(), switches, one.why.c_str());
    Outcome folder, date;
    RunOperations(restore, strDir1, strDir2, switches, folder, date);
    const wchar_t* mode = restore ? L"RestoreData" : L"BackupData";
    RunEnd end = ModeEnd(switches.rollback ? L"RestoreData (rollback)" : mode, folder, date,
                         ExitCodeFor(RiskOf(folder, date), switches, restore));
    if (switches.rollback)
        end.kind = kRolledBack;
    if (!one.note.empty())
        end.text += L"; " + one.note;
    end.dataFolder = strDir1;
    end.backupFolder = strDir2;
    end.installation = RunInstallation();
    TraceOutcome(end);
    return end;
}

// The switches set the trace log up before its first record, which may be about them. A switch
// not understood stops nothing: an installer that ignores the exit code would otherwise lose
// the backup over a typo in a log setting. It turns the exit codes on instead (run_result.h).
Switches TakeSwitches(wchar_t** argv) {
    Switches switches = ReadSwitches(argv);
    ApplySwitches(switches, ProcessTraceLog().settings);
    TraceHeader(switches);
    for (const std::wstring& refused : switches.refused)
        TRACE("wmain", ERR, L"Switch ignored: %s", refused);
    return switches;
}

// The run after its switches: start-up, the serial number, the two folders and the mode.
RunEnd Run(wchar_t** argv, const Switches& switches, std::optional<RunLock>& lock) {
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

    // A guessed folder would find no data folder where Windows keeps it elsewhere, and a backup
    // that saves nothing lets the installation remove the real one.
    std::wstring programFiles = ProgramFilesFolder(), programData = ProgramDataFolder();
    if (programFiles.empty() || programData.empty()) {
        TRACE("wmain", ERR, L"Fatal Error: the Program Files or ProgramData folder is unknown!");
        return StoppedEarly(argv[1], switches,
                            L"the Program Files or ProgramData folder is unknown");
    }
    strDir1 = Join(Join(programFiles, kProductFolder), strPCSerialNumber);
    strDir2 = Join(programData, strPCSerialNumber);
    TRACE("wmain", TRC, L"strDir1 = %s, strDir2 = %s", strDir1, strDir2);

    std::wstring strArgv = argv[1] ? argv[1] : L"(null)";
    TRACE("wmain", TRC, L"strArgv = %s", strArgv);
    return RunMode(strArgv, strPCSerialNumber, strDir1, strDir2, switches, lock);
}

// What escaped the run, at ERR while the trace can still take it.
void TraceFault() {
    try {
        throw;
    } catch (const std::exception& fault) {
        std::string what = fault.what();
        TRACE("wmain", ERR, L"Fatal Error: %s", std::wstring(what.begin(), what.end()));
    } catch (...) {
        TRACE("wmain", ERR, L"Fatal Error: an unknown exception");
    }
}

// A shell operation or a flush that never returns (a user's opportunistic lock on a data file)
// would hold the installer for ever: the run ends as on a fault, with nothing deleted, since
// nothing is deleted until a copy is whole and on the disk.
[[noreturn]] void EndStalled(const std::wstring& what, unsigned seconds, int exitCode) {
    TRACE("wmain", ERR, L"Fatal Error: %s made no progress for %u seconds; the run is ended", what,
          seconds);
    ProcessTraceLog().CloseSharedLogStream();
    RunEnd end;
    end.kind = kEndedByFault;
    end.text = L"the run was ended: " + what + L" made no progress for " +
               std::to_wstring(seconds) + L" seconds";
    end.exitCode = exitCode;
    end.installation = RunInstallation();
    ReportRunEvent(end);
    EndProcessNow(exitCode);
}

// The event of a run a fault ended; out of memory it may fail too, which changes nothing.
void ReportFault(int exitCode) {
    try {
        RunEnd end;
        end.kind = kEndedByFault;
        end.text = L"the run ended on a fault; see the trace";
        end.exitCode = exitCode;
        end.installation = RunInstallation();
        ReportRunEvent(end);
    } catch (...) {
    }
}

} // namespace

// The code a fault ends the run with is settled before the run begins, when the settings can
// still be read: out of memory, they could not be. Until then a fault ends it with 0, as a run
// without the opt-in would.
int wmain(int, wchar_t** argv) {
    if (AsksForUsage(argv)) {
        ShowAtConsole(UsageText());
        return 0;
    }
    int codeOnFault = 0;
    EndQuietlyOnFault(codeOnFault);
    try {
        const Switches switches = TakeSwitches(argv);
        codeOnFault = StoppedEarly(argv[1], switches, L"").exitCode;
        EndQuietlyOnFault(codeOnFault);
        const unsigned stallLimit = StallLimitSeconds(switches);
        StartWatchdog(stallLimit, [stallLimit, codeOnFault](const std::wstring& what) {
            EndStalled(what, stallLimit, codeOnFault);
        });
        std::optional<RunLock> lock; // held until the event is written
        const RunEnd end = Run(argv, switches, lock);
        ReportRunEvent(end);
        return end.exitCode;
    } catch (...) {
        TraceFault();
        ReportFault(codeOnFault);
        return codeOnFault;
    }
}
