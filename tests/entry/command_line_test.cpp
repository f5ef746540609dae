/*
 * Checks how ReadSwitches turns a command line into Switches: which settings take a value, and
 * which arguments land in the refused list with a reason. Each test passes its arguments through
 * Read, which lays them out as a program's argv. The tests separate three outcomes: an argument
 * that sets something, one that is passed over in silence, and one that is refused while the rest
 * still count.
 */
#include "entry/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using carryover::ReadSwitches;
using carryover::Switches;

// Taken by value because argv needs writable text. The pointers lead into these strings, which are
// gone once Read returns, so Switches has to hold its own copies of whatever it keeps.
Switches Read(std::vector<std::wstring> arguments) {
    std::vector<wchar_t*> argv{const_cast<wchar_t*>(L"carryover.exe")};
    for (std::wstring& argument : arguments)
        argv.push_back(argument.data());
    // ReadSwitches gets no count, so the null pointer is what ends the list.
    argv.push_back(nullptr);
    return ReadSwitches(argv.data());
}

TEST(Switches, EachNameInAnyCaseSetsItsValue) {
    Switches s = Read({L"BackupData", L"/exitcode=1", L"/LEVEL=3", L"/Destination=0",
                       L"/timeDateFormat=2", L"/LogFile=C:\\Logs\\a b=c.log"});
    EXPECT_EQ(s.exitCode, 1);
    EXPECT_EQ(s.level, 3);
    EXPECT_EQ(s.destination, 0);
    EXPECT_EQ(s.timeDateFormat, 2);
    EXPECT_EQ(s.logFile, L"C:\\Logs\\a b=c.log") << "only the first '=' divides";
    EXPECT_TRUE(s.refused.empty());
}

TEST(Switches, WhatIsNotGivenIsLeftToTheFile) {
    // None of the three strays names a setting, with or without its dash, so they are not refused;
    // -ExitCode=1 in the table further down does name one and is.
    Switches s = Read({L"RestoreData", L"extra", L"C:\\x", L"-q", L"/Level=1"});
    EXPECT_EQ(s.level, 1) << "an argument that is no switch and names no setting is passed over";
    EXPECT_FALSE(s.exitCode || s.destination || s.timeDateFormat || s.logFile);
    EXPECT_TRUE(s.refused.empty());
}

TEST(Switches, OnlyArgumentsAfterTheWordAreSwitches) {
    // Here the switch stands where the word belongs, so it is not read as one. The next line
    // passes the program name alone.
    EXPECT_FALSE(Read({L"/Level=3"}).level);
    EXPECT_FALSE(Read({}).level);
}

TEST(Switches, ALaterSwitchOfTheSameNameWins) {
    EXPECT_EQ(Read({L"BackupData", L"/Level=1", L"/level=2"}).level, 2);
}

// Each refused entry is the argument exactly as typed, followed by the reason in parentheses. A
// known name with a bad value is told its range, a known name in another form is told the right
// form, and an unknown name after a slash is only called unknown.
TEST(Switches, NotUnderstoodSwitchesSetNothingAndSayWhy) {
    struct Case {
        const wchar_t* argument;
        const wchar_t* refused;
    } const cases[] = {
        {L"/Levle=3", L"/Levle=3 (no such setting)"},
        {L"/", L"/ (no such setting)"},
        {L"/Level=4", L"/Level=4 (takes a number from 0 to 3)"},
        {L"/Destination=5", L"/Destination=5 (takes a number from 0 to 4)"},
        {L"/ExitCode=4", L"/ExitCode=4 (takes a number from 0 to 3)"},
        {L"/Move=2", L"/Move=2 (takes a number from 0 to 1)"},
        {L"/Rollback", L"/Rollback (for RestoreData only)"},
        {L"/Rollback=1", L"/Rollback=1 (takes no value)"},
        {L"/TimeDateFormat=-1", L"/TimeDateFormat=-1 (takes a number from 0 to 3)"},
        {L"/Level=", L"/Level= (takes a number from 0 to 3)"},
        {L"/Level", L"/Level (takes a number from 0 to 3)"},
        {L"/Level=3x", L"/Level=3x (takes a number from 0 to 3)"},
        {L"/Level= 3", L"/Level= 3 (takes a number from 0 to 3)"},
        {L"/Level=99999999999", L"/Level=99999999999 (takes a number from 0 to 3)"},
        {L"/LogFile=", L"/LogFile= (takes a path of 1 to 259 characters)"},
        {L"/LogFile", L"/LogFile (takes a path of 1 to 259 characters)"},
        // a setting's name in another form than "/Name=value"
        {L"/ExitCode:1", L"/ExitCode:1 (write it /ExitCode=<value>)"},
        {L"-ExitCode=1", L"-ExitCode=1 (write it /ExitCode=<value>)"},
        {L"--exitcode=1", L"--exitcode=1 (write it /ExitCode=<value>)"},
        {L"ExitCode=1", L"ExitCode=1 (write it /ExitCode=<value>)"},
        {L"exitcode", L"exitcode (write it /ExitCode=<value>)"},
        {L"-Move=1", L"-Move=1 (write it /Move=<value>)"},
        {L"STALLLIMIT:60", L"STALLLIMIT:60 (write it /StallLimit=<value>)"},
        {L"/LogFile:C:\\a.log", L"/LogFile:C:\\a.log (write it /LogFile=<value>)"},
        {L"-Rollback", L"-Rollback (write it /Rollback)"},
        {L"/Exitcode=l", L"/Exitcode=l (takes a number from 0 to 3)"},
        {L"/ExitCode=9", L"/ExitCode=9 (takes a number from 0 to 3)"},
    };
    for (const Case& c : cases) {
        // The good switch comes last, so a reader that stopped at the refused argument would leave
        // level unset.
        Switches s = Read({L"BackupData", c.argument, L"/Level=2"});
        // Has to be an ASSERT: the next line reads refused[0], which does not exist in an empty
        // list.
        ASSERT_EQ(s.refused.size(), 1u) << c.argument;
        EXPECT_EQ(s.refused[0], c.refused);
        EXPECT_EQ(s.level, 2) << "the rest still count: " << testing::PrintToString(c.argument);
        // Level is left out of this check because /Level=2 has set it.
        EXPECT_FALSE(s.exitCode || s.destination || s.timeDateFormat || s.logFile || s.rollback ||
                     s.move);
    }
}

// Whatever else is wrong, an installer that wrote ExitCode=0 wants no codes.
TEST(Switches, EverySpellingOfExitCodeZeroTurnsTheCodesOff) {
    // These forms are all refused as switches, yet their value still counts when it comes to zero,
    // as 00 does.
    for (const wchar_t* off : {L"-ExitCode=0", L"/exitcode:0", L"ExitCode=00", L"--EXITCODE:0"}) {
        Switches s = Read({L"BackupData", off});
        EXPECT_TRUE(s.exitCodeOff) << testing::PrintToString(off);
        EXPECT_EQ(s.refused.size(), 1u);
    }
    // A missing value or one with a stray letter, such as 0x, is not a zero and leaves exitCodeOff
    // unset.
    for (const wchar_t* on : {L"-ExitCode=1", L"/ExitCode:", L"ExitCode", L"/ExitCode=0x"})
        EXPECT_FALSE(Read({L"BackupData", on}).exitCodeOff) << testing::PrintToString(on);
    EXPECT_FALSE(Read({L"BackupData", L"/ExitCode=0"}).exitCodeOff) << "read as any switch";
}

// Only the rollback of an installation passes it, and only to RestoreData.
TEST(Switches, RollbackMarksARestore) {
    // The word and the switch are both matched in any case, and a switch that follows is accepted
    // beside it.
    EXPECT_TRUE(Read({L"RestoreData", L"/Rollback"}).rollback);
    EXPECT_TRUE(Read({L"restoredata", L"/ROLLBACK", L"/ExitCode=3"}).rollback);
    EXPECT_FALSE(Read({L"RestoreData"}).rollback);
}

TEST(Switches, ALogFileUpToTheSettingsFilesLimitIsTaken) {
    // 259 characters and a terminator fill MAX_PATH, the room LogSettings::LogFile reads into; one
    // character more is refused.
    std::wstring longest(259, L'a');
    EXPECT_EQ(Read({L"BackupData", L"/LogFile=" + longest}).logFile, longest);
    EXPECT_EQ(Read({L"BackupData", L"/LogFile=" + longest + L"a"}).refused.size(), 1u);
}

} // namespace
