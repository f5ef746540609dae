// The one event every run leaves in the Application log, whatever the trace settings: fleets
// collect the event log, not text files on each machine. The source's registration names the
// system's generic message file, whose every message is its first string, so the first string
// is the whole description and the rest are there for scripts to filter on.
#pragma once

#include <string>

#include "platform/platform.h"
#include "preserve/outcome.h"

namespace carryover {

inline constexpr const wchar_t* kEventSource = L"carryover";

// One identifier for each kind of outcome. The generic message file holds messages 1 to 1000.
enum RunKind : DWORD {
    kSaved = 100,
    kRestored = 101,
    kNothingToDo = 102,
    kCarriedWithCopyAside = 103,
    kLeftAtRisk = 104,
    kStoppedBeforeMode = 105,
    kEndedByFault = 106, // an exception escaped the run: what it saved is unknown
    // RestoreData run by an installer's rollback (/Rollback): whatever it did, the installation
    // it undoes failed, and a query for the last run must not take it for the installation's.
    kRolledBack = 107,
};

// How a run ended: its kind, its most serious level, and what the outcome record says.
struct RunEnd {
    RunKind kind = kStoppedBeforeMode;
    TraceLevel level = ERR;
    std::wstring text;
    std::wstring dataFolder; // empty when the run ended before it knew the folders
    std::wstring backupFolder;
    int exitCode = 0;
    // The installation the run belongs to (installation.h); empty when none is known.
    std::wstring installation;
};

// The kind of a mode's run from its two parts: anything at risk outweighs a copy set aside,
// which outweighs a run that carried state; a run in which neither part found anything to carry
// had nothing to do.
RunKind KindOf(bool backup, const Outcome& folder, const Outcome& date);

// Writes the event. A failure changes nothing in the run and is not reported anywhere: the
// event log is an account of the run, never a step of it.
void ReportRunEvent(const RunEnd& end);

} // namespace carryover
