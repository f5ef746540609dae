// Why a step failed, in the words support reads: the system's error code and its meaning.
#pragma once

#include <cstdio>
#include <string>

#include "platform/platform.h"

namespace carryover {

// The system's text for an error code, without its line end; empty when it has none.
std::wstring SystemMessage(DWORD code);

// The error of opening `path` for reading with every kind of sharing, 0 when it opens. A shell
// copy's result is no system error code, so the first entry it failed is opened to learn why.
DWORD OpenError(const std::wstring& path);

// "error 0x20: The process cannot access the file because it is being used by another process."
inline std::wstring DescribeError(DWORD code) {
    wchar_t number[16] = {};
    std::swprintf(number, std::size(number), L"0x%lx", static_cast<unsigned long>(code));
    std::wstring meaning = SystemMessage(code);
    return L"error " + std::wstring(number) + (meaning.empty() ? L"" : L": " + meaning);
}

} // namespace carryover
