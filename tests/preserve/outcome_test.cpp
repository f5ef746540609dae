#include "preserve/outcome.h"

#include <gtest/gtest.h>

namespace carryover {
namespace {

struct AmountCase {
    unsigned long long files, bytes;
    const wchar_t* text;
};

TEST(DescribeAmount, ReadsAsWindowsShowsSizes) {
    const AmountCase cases[] = {
        {0, 0, L"0 files, 0 bytes"},
        {1, 1, L"1 file, 1 byte"},
        {2, 1023, L"2 files, 1023 bytes"},
        {3, 1024, L"3 files, 1.0 KB"},
        {412, 19188941, L"412 files, 18.3 MB"},
        // Rounding must not show 1024.0 of a unit when the next unit reads 1.0.
        {5, 1024ULL * 1024 - 20, L"5 files, 1.0 MB"},
        {6, 5ULL << 40, L"6 files, 5.0 TB"},
        {7, 3ULL << 50, L"7 files, 3072.0 TB"},
    };
    for (const AmountCase& c : cases)
        EXPECT_EQ(DescribeAmount(c.files, c.bytes), c.text) << c.bytes;
}

} // namespace
} // namespace carryover
