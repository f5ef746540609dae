/*
 * Keeps the id that pairs a BackupData with its RestoreData in two places: the folder record for
 * the serial number, which outlives the process, and a guarded string that this process's own
 * events read.
 */
#include "entry/installation.h"

#include <mutex>

#include "platform/held_folder.h"
#include "preserve/folder_record.h"
#include "preserve/record.h"
#include "trace/trace.h"

namespace carryover {

std::wstring BeginInstallation(const std::wstring& serial) {
    const FolderRecord record(serial);
    const std::wstring id = RandomName();
    if (!record.WriteText(kInstallationRole, id) || !record.Flush())
        TRACE("BeginInstallation", WRN, L"Cannot record installation %s in %s", id, record.Key());
    return id;
}

std::wstring InstallationOf(const std::wstring& serial) {
    return FolderRecord(serial).ReadText(kInstallationRole).value_or(L"");
}

namespace {

std::mutex runInstallationGuard; // the watchdog's thread reads it
std::wstring runInstallation;

} // namespace

void SetRunInstallation(const std::wstring& id) {
    // An empty id is stored like any other but leaves no trace record.
    if (!id.empty())
        TRACE("Installation", INF, L"Installation %s", id);
    const std::lock_guard<std::mutex> guard(runInstallationGuard);
    runInstallation = id;
}

std::wstring RunInstallation() {
    const std::lock_guard<std::mutex> guard(runInstallationGuard);
    // The returned copy is made before the guard lets go.
    return runInstallation;
}

} // namespace carryover
