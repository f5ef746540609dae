// Which installation a run belongs to. A fleet reads the two runs of one installation from the
// event log; without a mark they cannot be paired: a BackupData whose RestoreData never reported
// (crashed, killed, an installation that failed after its backup) looks like any other.
#pragma once

#include <string>

namespace carryover {

// BackupData begins an installation: a new id, sixteen hexadecimal digits, written to the
// record for the RestoreData that ends it, and its rollback. An id the record cannot take (an
// unelevated run) still marks this run's own event.
std::wstring BeginInstallation(const std::wstring& serial);

// RestoreData ends the installation the last BackupData began: its id, or empty when no
// BackupData recorded one (a tool of an earlier version made the backup).
std::wstring InstallationOf(const std::wstring& serial);

// The id of the installation this process's run belongs to, once its mode knows it, for the
// event of a run that a fault or a stall ends: it is set before any step the watchdog watches.
void SetRunInstallation(const std::wstring& id);
std::wstring RunInstallation();

} // namespace carryover
