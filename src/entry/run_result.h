// What a run tells its installer. The exit code says which state is left at risk, but only when
// the installer asks for it in the settings file ([Result] ExitCode=1): installers written for a
// tool that always exits 0 may fail on any other code.
#pragma once

#include "preserve/outcome.h"

namespace carryover {

enum RunRisk : int {
    kNothingAtRisk = 0,
    kDataFolderAtRisk = 1, // not saved completely and on the disk, or a backup left behind
    kActiveDateAtRisk = 2, // present but not saved, or a saved copy not written back
    kNoCommand = 4,        // neither BackupData nor RestoreData: nothing was saved
};

// Both pieces of state, when the run stopped before it could look at either.
constexpr int kEverythingAtRisk = kDataFolderAtRisk | kActiveDateAtRisk;

int RiskOf(const Outcome& folder, const Outcome& date);

// The one record that ends a run of a mode: what was kept and what is at risk, at ERR when
// anything is, else at the level of its most serious part.
void TraceOutcome(const wchar_t* mode, const Outcome& folder, const Outcome& date);

// `risk` when the settings file asks for a result, else 0.
int ExitCodeFor(int risk);

} // namespace carryover
