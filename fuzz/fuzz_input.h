// Turns fuzz bytes into the UTF-16 text the program handles: most bytes stand for an ASCII unit,
// so that formats, separators and keywords are cheap to reach, and a marker byte lets the next
// two bytes be any unit at all.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace fuzzing {

// Text comes from the front of the input, numbers from its end (as FuzzedDataProvider takes
// them), so that a seed can be written as readable text.
inline wchar_t TakeUnit(FuzzedDataProvider& data) {
    std::uint8_t bytes[2] = {};
    data.ConsumeData(bytes, 1);
    if (bytes[0] < 0xF0)
        return static_cast<wchar_t>(bytes[0]);
    data.ConsumeData(bytes, 2);
    return static_cast<wchar_t>(bytes[0] | bytes[1] << 8);
}

// Up to `most` units; stops at a zero unit, as a C string would.
inline std::wstring TakeText(FuzzedDataProvider& data, std::size_t most) {
    std::wstring text;
    while (text.size() < most && data.remaining_bytes() > 0) {
        wchar_t unit = TakeUnit(data);
        if (unit == L'\0')
            break;
        text += unit;
    }
    return text;
}

// A failed property: say which, and stop so that libFuzzer keeps the input.
[[noreturn]] inline void Fail(const char* what) {
    std::fprintf(stderr, "property broken: %s\n", what);
    std::abort();
}

inline void Require(bool holds, const char* what) {
    if (!holds)
        Fail(what);
}

} // namespace fuzzing
