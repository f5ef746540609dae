// The Linux stand-in machine: where Windows paths and the registry live on the host, and the
// conversions between UTF-16 code units (one per wchar_t) and the host's UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace carryover::posix {

// CARRYOVER_ROOT, or ${XDG_STATE_HOME:-$HOME/.local/state}/carryover/machine.
std::string MachineRoot();

// "C:\ProgramData\X" -> "<root>/C/ProgramData/X"; "/abs" stays as it is.
std::string HostPath(std::wstring_view windowsPath);

// Where an entry keeps the attributes Unix has no place for (hidden, system), as Wine does: "0x"
// and the bits in hexadecimal.
inline constexpr char kAttributesName[] = "user.DOSATTRIB";

// "." or "..", which every folder listing on the host holds.
inline bool IsDotOrDotDot(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

std::string ToUtf8(std::wstring_view units);
std::wstring FromUtf8(std::string_view bytes);

} // namespace carryover::posix
