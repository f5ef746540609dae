#include "platform/console.h"

#include <cstdio>

#include "platform/posix/machine.h"

namespace carryover {

// A program of the terminal always has its standard output.
void ShowAtConsole(std::wstring_view text) {
    const std::string bytes = posix::ToUtf8(text);
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    std::fflush(stdout);
}

} // namespace carryover
