// A small printf-style formatter for trace messages. The argument types are captured at the call
// site, so "%s" means a wide text on every compiler (wide printf disagrees on that between
// platforms) and a missing or mistyped argument cannot read past the stack.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cwchar>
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

// Appends to out[0..room) and remembers whether anything was cut. Inline, so that a literal of
// known length is copied without a call: the line's fixed parts are written through it directly.
class BoundedWriter {
  public:
    BoundedWriter(wchar_t* out, std::size_t room) : out_(out), room_(room) {}

    void Put(wchar_t c) {
        if (used_ + 1 < room_)
            out_[used_++] = c;
        else
            cut_ = true;
    }
    // Whole runs at once: the line is mostly literal text and arguments, copied per character
    // it would cost more than everything else the trace log does for it. A literal that fits is
    // copied at its constant length, in a few moves.
    void Append(const wchar_t* text, std::size_t length) {
        std::size_t free = used_ + 1 < room_ ? room_ - used_ - 1 : 0;
        if (length > free)
            return Cut(text, free);
        std::copy_n(text, length, out_ + used_);
        used_ += length;
    }
    template <std::size_t N> void Append(const wchar_t (&literal)[N]) { Append(literal, N - 1); }
    // A text argument as "%s" shows it.
    void AppendText(const wchar_t* text) {
        if (text)
            Append(text, std::wcslen(text));
        else
            Append(L"(null)");
    }
    void Repeat(wchar_t c, int count) {
        for (int i = 0; i < count && !cut_; ++i) // once cut, the rest would be dropped anyway
            Put(c);
    }
    // The room left, terminator included.
    std::size_t Left() const { return room_ - used_; }
    // As "%0<width>d" shows a 32-bit value.
    void Decimal(std::int32_t value, int width = 0);

    // Terminates; the characters written, or -1 when something was cut.
    int Finish() {
        Terminate();
        return cut_ || room_ == 0 ? -1 : static_cast<int>(used_);
    }
    // Terminates; the characters written, cut or not.
    std::size_t Fitted() {
        Terminate();
        return used_;
    }

  private:
    void Cut(const wchar_t* text, std::size_t fits) {
        std::copy_n(text, fits, out_ + used_);
        used_ += fits;
        cut_ = true;
    }
    void Terminate() {
        if (room_ > 0)
            out_[used_] = L'\0';
    }

    wchar_t* out_;
    std::size_t room_;
    std::size_t used_ = 0;
    bool cut_ = false;
};

// Formats into out[0..room) and always terminates when room > 0. Understands %s %d %i %u %x %X
// %c and %%, with the flags '-' and '0' and a width; integers are taken as 32-bit, as the C
// library takes an int. Returns the characters written without the terminator, or -1 when the
// text did not fit, in which case room - 1 characters and the terminator were written.
int FormatText(wchar_t* out, std::size_t room, const wchar_t* format,
               std::span<const TraceArg> args);

} // namespace carryover
