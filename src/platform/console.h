// Text for a person at a console. The tool is a windowed program, so it has no console of its
// own: it writes to where it was started from, if anywhere.
#pragma once

#include <string_view>

namespace carryover {

// Writes `text` ("\n" ends a line) to the standard output the process inherited, else to the
// console of the process that started it; with neither, it goes nowhere.
void ShowAtConsole(std::wstring_view text);

} // namespace carryover
