/*
 * Checks the steps that draw a serial number out of a path, and the test of whether a name can
 * serve as a folder name. RemoveZivido and LastPathElement are run in sequence over a table of
 * paths; IsSafeFolderName is tried on its own with names to refuse and names to accept.
 */
#include "entry/serial_number.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

using carryover::IsSafeFolderName;
using carryover::LastPathElement;
using carryover::RemoveZivido;

struct PathCase {
    std::wstring path;    // ZivIdoPath as read
    std::wstring removed; // after every "\Zivido" is taken out
    std::wstring serial;  // its last element
};

class SerialNumberSteps : public testing::TestWithParam<PathCase> {};

TEST_P(SerialNumberSteps, RemovesZividoThenTakesTheLastElement) {
    const PathCase& row = GetParam();
    std::wstring removed = RemoveZivido(row.path);
    EXPECT_EQ(removed, row.removed);
    // Works on the actual result of the first step, so a fault there can fail both checks.
    EXPECT_EQ(LastPathElement(removed), row.serial);
}

// In \Zivi\Zividodo the cut joins \Zivi and do into a new \Zivido, which stays. A path ending in a
// backslash has an empty last element.
INSTANTIATE_TEST_SUITE_P(
    SerialNumber, SerialNumberSteps,
    testing::Values(PathCase{L"D:\\Data\\X7Y8\\Zivido", L"D:\\Data\\X7Y8", L"X7Y8"},
                    PathCase{L"X7Y8", L"X7Y8", L"X7Y8"},
                    PathCase{L"D:\\Zivido\\X7Y8\\Zivido", L"D:\\X7Y8", L"X7Y8"},
                    // the match is case-sensitive
                    PathCase{L"D:\\Data\\X7Y8\\zivido", L"D:\\Data\\X7Y8\\zivido", L"zivido"},
                    // not only at the end of an element
                    PathCase{L"\\Sys\\Zividoday", L"\\Sysday", L"Sysday"},
                    // what comes together is not searched again
                    PathCase{L"\\Zivi\\Zividodo", L"\\Zivido", L"Zivido"},
                    PathCase{L"\\Zivido\\Zivido", L"", L""},
                    PathCase{L"D:\\Data\\X7Y8\\", L"D:\\Data\\X7Y8\\", L""},
                    PathCase{L"", L"", L""}));

TEST(SerialNumber, RejectsNamesThatAreNotOneLiteralFolder) {
    // Windows drops a trailing dot or space, so such a name would open a different folder.
    for (std::wstring_view name : {L".", L"..", L"name.", L"name "})
        EXPECT_FALSE(IsSafeFolderName(name)) << testing::PrintToString(std::wstring(name));

    std::wstring forbidden = L"\\/:*?\"<>|";
    // Starts at 0, so the null character is among the 41 tried; std::wstring and the view carry it
    // inside the name without ending there.
    for (wchar_t c = 0; c < 0x20; ++c)
        forbidden += c;
    for (wchar_t c : forbidden) {
        std::wstring name = std::wstring(L"a") + c + L"b";
        EXPECT_FALSE(IsSafeFolderName(name)) << "unit " << static_cast<unsigned>(c);
    }
}

// A device name opens the device whatever extension follows it.
TEST(SerialNumber, RejectsDeviceNames) {
    for (std::wstring_view name :
         {L"CON", L"con", L"NUL", L"nul.txt", L"com1.txt", L"COM9", L"LPT1", L"lpt0.log", L"AUX",
          L"PRN.a.b", L"CONIN$", L"conout$", L"COM\u00b9", L"NUL .txt"})
        EXPECT_FALSE(IsSafeFolderName(name)) << testing::PrintToString(std::wstring(name));
}

TEST(SerialNumber, AcceptsOrdinaryNames) {
    // Near misses: a device name counts only when it is the whole part before the first dot, and
    // COM or LPT needs exactly one digit.
    for (std::wstring_view name : {L"X7Y8", L"R\u00e9sum\u00e9", L"a.b", L"a b", L"CONSOLE",
                                   L"COM10", L"LPT", L"NULL.txt", L"xCON", L"AUX1"})
        EXPECT_TRUE(IsSafeFolderName(name)) << testing::PrintToString(std::wstring(name));
}

} // namespace
