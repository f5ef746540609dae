/*
 * Words file and byte counts for people to read, in singular or plural, with sizes from 1024 bytes
 * up scaled by 1024.
 */
#include "preserve/outcome.h"

#include <cwchar>

namespace carryover {

std::wstring DescribeBytes(unsigned long long bytes) {
    if (bytes < 1024)
        return std::to_wstring(bytes) + (bytes == 1 ? L" byte" : L" bytes");
    const wchar_t* units[] = {L"KB", L"MB", L"GB", L"TB"};
    double amount = static_cast<double>(bytes) / 1024;
    // The amount is already in KB here, so 1536 bytes reads "1.5 KB".
    std::size_t unit = 0;
    // Rounded to one decimal first, so that 1023.96 KB reads "1.0 MB", not "1024.0 KB".
    while (amount >= 1023.95 && unit + 1 < std::size(units)) {
        amount /= 1024;
        ++unit;
    }
    // TB is the last unit, so the largest 64-bit count gives "16777216.0 TB", which fits.
    wchar_t text[32] = {};
    std::swprintf(text, std::size(text), L"%.1f %ls", amount, units[unit]);
    return text;
}

std::wstring DescribeAmount(unsigned long long files, unsigned long long bytes) {
    return std::to_wstring(files) + (files == 1 ? L" file, " : L" files, ") + DescribeBytes(bytes);
}

} // namespace carryover
