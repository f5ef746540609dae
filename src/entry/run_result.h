// What a run tells its installer. The exit code says which state is left at risk, but only when
// the installer asks for it (/ExitCode=1, or [Result] ExitCode=1 in the settings file): installers
// written for a tool that always exits 0 may fail on any other code. ExitCode=2 leaves out the bit
// for a copy set aside, for installers that fail on any code but 0 and cannot show it anyway.
#pragma once

#include "entry/command_line.h"
#include "entry/run_event.h"
#include "preserve/outcome.h"

namespace carryover {

enum RunRisk : int {
    kNothingAtRisk = 0,
    kDataFolderAtRisk = 1, // not saved completely and on the disk, or a backup left behind
    kActiveDateAtRisk = 2, // present but not saved, or a saved copy not written back
    kNoCommand = 4,        // neither BackupData nor RestoreData: nothing was saved
    // A switch not understood: the mode ran, but with the file's or the default value where the
    // installer meant its own, a log it never finds perhaps.
    kSwitchRefused = 4,
    // Carried, and another copy kept aside: an installer may show where, and go on.
    kCopySetAside = 8,
    // RestoreData: no data folder holds the backup's data and the backup is kept, so the product
    // would start without the customer's data; the installer should not start it.
    kDataNotRestored = 16,
};

// Both pieces of state, when the run stopped before it could look at either.
constexpr int kEverythingAtRisk = kDataFolderAtRisk | kActiveDateAtRisk;

int RiskOf(const Outcome& folder, const Outcome& date);

// How a mode's run ended: what was kept and what is at risk, at ERR when anything is, else at
// the level of its most serious part, and the exit code the run returns.
RunEnd ModeEnd(const wchar_t* mode, const Outcome& folder, const Outcome& date, int exitCode);

// The one record that ends a run of a mode, with the exit code it returns.
void TraceOutcome(const RunEnd& end);

// `risk`, with kSwitchRefused when a switch was not understood, when the switches or else the
// settings file ask for a result, or when neither gives ExitCode and a switch was not understood
// (without kCopySetAside when they ask for 2; for RestoreData, only kDataNotRestored when they ask
// for 3, for an installer whose step fails on any code but 0 and should fail only then); else 0.
int ExitCodeFor(int risk, const Switches& switches, bool restore);

// How long a shell operation or a flush may go without any I/O before the run is ended, in
// seconds: /StallLimit, else [Result] StallLimit in the settings file, else ten minutes, well
// above the two minutes a rename waits for a held file. 0 never ends a run.
inline constexpr unsigned kDefaultStallLimit = 600;
unsigned StallLimitSeconds(const Switches& switches);

// Whether RestoreData renames the tool's own backup into place rather than copying it back:
// /Move=1, else [Restore] Move=1 in the settings file; anything else copies.
bool MoveWanted(const Switches& switches);

// "ExitCode=1 (command line)": a [Result] setting in force and where it came from, for the
// trace's header.
std::wstring DescribeResultSetting(const wchar_t* name, const std::optional<int>& given,
                                   int fallback);

// The same for ExitCode, which a switch not understood turns on.
std::wstring DescribeExitCodeSetting(const Switches& switches);

// A run that ends with a code other than 0 is at least worth a warning in the event log, whatever
// its outcome record says of the state.
TraceLevel LevelFor(TraceLevel level, int exitCode);

} // namespace carryover
