// What the tool tells a person who asks at a console. It is started by installers, silently;
// someone trying it by hand must learn what it is without a mode running.
#pragma once

#include <string>

namespace carryover {

// "/?", "-h", "--help" or "/Version" anywhere after the program's name (argv ends with a null
// entry): no mode runs for it, not even one whose word comes first.
bool AsksForUsage(wchar_t* const* argv);

// The version, the two commands as an installer runs them, and the switches.
std::wstring UsageText();

} // namespace carryover
