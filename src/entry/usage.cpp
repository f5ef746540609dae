/*
 * Recognises a request for help among the arguments and builds the text that answers it. The two
 * functions share no state, and neither prints anything: the caller asks the first and shows what
 * the second returns.
 */
#include "entry/usage.h"

#include "entry/command_line.h"

namespace carryover {

namespace {

constexpr const wchar_t* kAsks[] = {L"/?",    L"-?",       L"-h",       L"/h",       L"--help",
                                    L"/help", L"/Version", L"-Version", L"--version"};

} // namespace

bool AsksForUsage(wchar_t* const* argv) {
    // An argument list may be empty, with its null entry in first place; the loop below starts one
    // entry further on and would then read past the end.
    if (!argv[0])
        return false;
    for (wchar_t* const* argument = argv + 1; *argument; ++argument)
        for (const wchar_t* ask : kAsks)
            if (SameWord(*argument, ask))
                return true;
    return false;
}

std::wstring UsageText() {
    // The pieces are joined at compile time, so CARRYOVER_VERSION must expand to a string literal.
    // The switches and ranges are plain text here: a change to what the program accepts has to be
    // repeated by hand.
    return L"carryover " CARRYOVER_VERSION L"\n"
           L"Keeps the product's data folder and ActiveDate across an installation.\n"
           L"\n"
           L"  carryover.exe BackupData /ExitCode=1      first, before the installer changes "
           L"anything\n"
           L"  carryover.exe RestoreData /ExitCode=1 /Move=1\n"
           L"                                            last, after everything is installed\n"
           L"\n"
           L"Switches (after the word; each overrides DbgLog.ini beside the exe):\n"
           L"  /ExitCode=0..3      1: the exit code says what is at risk; 0: always 0\n"
           L"  /Move=0|1           RestoreData renames the backup into place\n"
           L"  /StallLimit=<s>     end a run whose copy makes no progress (0 to 86400)\n"
           L"  /Rollback           RestoreData run by an installer's rollback\n"
           L"  /Level=0..3 /Destination=0..4 /TimeDateFormat=0..3 /Utf8=0|1 /LogFile=<path>\n"
           L"A switch not understood turns the exit codes on and adds 4.\n"
           L"/?, -h, --help, /Version: this text; nothing else runs.\n";
}

} // namespace carryover
