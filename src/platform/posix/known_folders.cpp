#include "platform/known_folders.h"

#include <cstdlib>

#include "platform/posix/machine.h"

namespace carryover {

namespace {

// A machine whose folders are elsewhere names them in the environment, as Windows paths.
std::wstring MachineFolder(const char* setting, const wchar_t* standard) {
    const char* value = std::getenv(setting);
    return value ? posix::FromUtf8(value) : std::wstring(standard);
}

} // namespace

std::wstring ProgramFilesFolder() {
    return MachineFolder("CARRYOVER_PROGRAM_FILES", L"C:\\Program Files");
}

std::wstring ProgramDataFolder() {
    return MachineFolder("CARRYOVER_PROGRAM_DATA", L"C:\\ProgramData");
}

} // namespace carryover
