/*
 * Checks the exit code ExitCodeFor makes from what a run left at risk, the switches it was given
 * and whether it was a restore. CodeFor sends the arguments through the real ReadSwitches, so a
 * row covers the reading of the switches and the choice of code together.
 */
#include "entry/run_result.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace carryover;

// No settings file stands beside the test binary: only the switches ask for codes.
int CodeFor(std::vector<std::wstring> arguments, int risk, bool restore = false) {
    std::vector<wchar_t*> argv{const_cast<wchar_t*>(L"carryover.exe")};
    for (std::wstring& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    return ExitCodeFor(risk, ReadSwitches(argv.data()), restore);
}

// A refused switch adds 4 to the code: a data folder at risk gives 1 with /ExitCode=1 but 5 with
// /ExitCode:1, and a copy set aside gives 8 + 4 = 12. An argument that is merely passed over, like
// stray, adds nothing. In the last row /ExitCode=2 keeps the copy out of the code, so only the 4
// remains.
TEST(ExitCode, ASwitchNotUnderstoodNeverLeavesTheCodeSilent) {
    struct Case {
        std::vector<std::wstring> arguments;
        int risk;
        bool restore;
        int code;
    } const cases[] = {
        {{L"BackupData"}, kDataFolderAtRisk, false, 0},
        {{L"BackupData", L"stray"}, kDataFolderAtRisk, false, 0},
        {{L"BackupData", L"/ExitCode=1"}, kDataFolderAtRisk, false, 1},
        {{L"BackupData", L"/ExitCode:1"}, kDataFolderAtRisk, false, 5},
        {{L"BackupData", L"/Exitcode=l"}, kNothingAtRisk, false, 4},
        {{L"BackupData", L"/ExitCode=9"}, kCopySetAside, false, 12},
        {{L"BackupData", L"-ExitCode=1"}, kEverythingAtRisk, false, 7},
        {{L"BackupData", L"ExitCode=2"}, kCopySetAside, false, 12},
        {{L"BackupData", L"/Levle=3"}, kNothingAtRisk, false, 4},
        {{L"RestoreData", L"-Move=1"}, kDataNotRestored, true, 20},
        // the installer said 0, in any spelling
        {{L"BackupData", L"-ExitCode=0"}, kDataFolderAtRisk, false, 0},
        {{L"BackupData", L"/ExitCode:0", L"/Levle=3"}, kDataFolderAtRisk, false, 0},
        {{L"BackupData", L"/ExitCode=0", L"-Move=1"}, kDataFolderAtRisk, false, 0},
        // an opt-in given keeps its rules: 3 leaves a restore 16 or 0
        {{L"RestoreData", L"/ExitCode=3", L"-Move=1"}, kDataFolderAtRisk, true, 0},
        {{L"BackupData", L"/ExitCode=2", L"-Move=1"}, kCopySetAside, false, 4},
    };
    for (const Case& c : cases) {
        // Joined only to name the failing row in the message.
        std::wstring line;
        for (const std::wstring& argument : c.arguments)
            line += argument + L" ";
        EXPECT_EQ(CodeFor(c.arguments, c.risk, c.restore), c.code) << testing::PrintToString(line);
    }
}

} // namespace
