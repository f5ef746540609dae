// The command line: one word that names the mode, then switches that set what DbgLog.ini sets,
// for an installer that would rather pass its settings than ship a file beside the executable
// (a Windows Installer package runs the exe from a temporary file, with nothing beside it).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "trace/settings.h"

namespace carryover {

// Case-blind for the letters A to Z only, as command words and switch names are plain ASCII.
bool SameWord(std::wstring_view text, std::wstring_view word);

bool IsCommand(const wchar_t* word);

// The switches after the word ("/Level=3"). A value given here replaces the settings file's for
// that key; what is not given is read from the file as before.
struct Switches {
    std::optional<int> exitCode;
    std::optional<int> stallLimit; // seconds
    std::optional<int> move;       // RestoreData renames the backup into place
    std::optional<int> level;
    std::optional<int> destination;
    std::optional<int> timeDateFormat;
    std::optional<int> utf8;
    std::optional<std::wstring> logFile;
    // RestoreData run by an installer's rollback, not by the installation: its event says so.
    bool rollback = false;
    // Each switch not understood, as typed and with the reason; it sets nothing, but it opts
    // the run in to its exit codes: an installer that meant one never gets a silent 0.
    std::vector<std::wstring> refused;
    // ExitCode=0 in a form not understood ("-ExitCode=0", "/exitcode:0"): the installer said
    // it wants no codes, whatever else it got wrong.
    bool exitCodeOff = false;
};

// Reads argv[2] onwards (argv ends with a null entry). An argument that neither starts with '/'
// nor names a setting ("-Move=1", "ExitCode:1") is no switch and is passed over, as every such
// argument after the word always was.
Switches ReadSwitches(wchar_t* const* argv);

// Hands the trace settings the values the switches give, before the first record is written.
void ApplySwitches(const Switches& switches, LogSettings& settings);

} // namespace carryover
