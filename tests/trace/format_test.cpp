/*
 * Checks the text and the return value of FormatText against literal expectations. Format runs the
 * conversion cases in ample room, where the result must not be negative; the cutting test calls
 * FormatText directly with small buffers.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "trace/format.h"

using carryover::FormatText;
using carryover::TraceArg;

namespace {

struct FormatCase {
    const wchar_t* format;
    std::vector<TraceArg> args;
    const wchar_t* expected;
};

std::wstring Format(const wchar_t* format, const std::vector<TraceArg>& args,
                    std::size_t room = 512) {
    // The '#' fill makes unwritten characters show up in the comparison, as would a missing
    // terminator, since the returned copy stops at the first null.
    std::wstring out(room, L'#');
    int n = FormatText(out.data(), room, format, args);
    EXPECT_GE(n, 0);
    return out.c_str();
}

} // namespace

TEST(TraceFormat, ConversionsTheCallSitesUse) {
    // Widths pad with spaces: "ab" in %5s gets three before it, 7 in %-4d three after it. A
    // conversion without an argument gives (null) or 0.
    const FormatCase cases[] = {
        {L"%s = %X", {L"lErrorCode", 0}, L"lErrorCode = 0"},
        {L"%s = %X", {L"lErrorCode", 0x1F}, L"lErrorCode = 1F"},
        {L"lErrorCode = 0x%x", {234}, L"lErrorCode = 0xea"},
        {L"Error Code: 0x%x", {-1}, L"Error Code: 0xffffffff"},
        {L"bRet = %d", {16}, L"bRet = 16"},
        {L"bRet = %d", {-2147483647 - 1}, L"bRet = -2147483648"},
        {L"%d.%03d: ", {12u, 7u}, L"12.007: "},
        {L".%03d: ", {999}, L".999: "},
        {L"[%5s|%-4d]", {L"ab", 7}, L"[   ab|7   ]"},
        {L"100%% sure", {}, L"100% sure"},
        {L"strArgv = %s", {static_cast<const wchar_t*>(nullptr)}, L"strArgv = (null)"},
        {L"missing %s and %d", {}, L"missing (null) and 0"},
        {L"kept %q as text", {}, L"kept %q as text"},
        // An argument is never read as a format.
        {L"szPath = %s", {L"C:\\100%d\\%s%n"}, L"szPath = C:\\100%d\\%s%n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Format(c.format, c.args), c.expected) << c.format;
}

TEST(TraceFormat, TextThatDoesNotFitIsCutAndReportedNegative) {
    wchar_t out[8];
    const TraceArg args[] = {L"abcdefghij"};
    // Ten characters meet room for eight, so seven and the terminator remain.
    EXPECT_EQ(FormatText(out, 8, L"%s", args), -1);
    EXPECT_EQ(std::wstring(out), L"abcdefg");
    EXPECT_EQ(FormatText(out, 8, L"1234567", {}), 7) << "exactly the room less its terminator";
    EXPECT_EQ(FormatText(out, 1, L"x", {}), -1);
    EXPECT_EQ(out[0], L'\0');
}
