/*
 * Checks which arguments make AsksForUsage answer yes, whether they stand alone or after a mode
 * word and another switch.
 */
#include "entry/usage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

bool Asks(std::vector<std::wstring> arguments) {
    std::vector<wchar_t*> argv{const_cast<wchar_t*>(L"carryover.exe")};
    for (std::wstring& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    return carryover::AsksForUsage(argv.data());
}

TEST(Usage, AskedAnywhereOnTheLineInAnyCase) {
    for (const wchar_t* ask : {L"/?", L"-h", L"--help", L"--HELP", L"/Version", L"/version"}) {
        EXPECT_TRUE(Asks({ask})) << testing::PrintToString(ask);
        EXPECT_TRUE(Asks({L"BackupData", L"/ExitCode=1", ask})) << testing::PrintToString(ask);
    }
    // Near misses: a longer name and a word without its dashes do not ask, nor does an empty
    // command line.
    for (const std::vector<std::wstring>& not_asked :
         std::vector<std::vector<std::wstring>>{{}, {L"BackupData"}, {L"/Versions"}, {L"help"}})
        EXPECT_FALSE(Asks(not_asked));
}

} // namespace
