// A small printf-style formatter for trace messages. The argument types are captured at the call
// site, so "%s" means a wide text on every compiler (wide printf disagrees on that between
// platforms) and a missing or mistyped argument cannot read past the stack.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace carryover {

struct TraceArg {
    enum Kind { None, Text, Integer } kind = None;
    const wchar_t* text = nullptr;
    std::int64_t integer = 0;

    constexpr TraceArg() = default;
    constexpr TraceArg(const wchar_t* value) : kind(Text), text(value) {}
    TraceArg(const std::wstring& value) : kind(Text), text(value.c_str()) {}
    template <std::integral T>
    constexpr TraceArg(T value) : kind(Integer), integer(static_cast<std::int64_t>(value)) {}
};

// Formats into out[0..room) and always terminates when room > 0. Understands %s %d %i %u %x %X
// %c and %%, with the flags '-' and '0' and a width; integers are taken as 32-bit, as the C
// library takes an int. Returns the characters written without the terminator, or -1 when the
// text did not fit, in which case room - 1 characters and the terminator were written.
int FormatText(wchar_t* out, std::size_t room, const wchar_t* format,
               std::span<const TraceArg> args);

} // namespace carryover
