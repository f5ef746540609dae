#include "trace/format.h"

#include <iterator>

namespace carryover {

namespace {

constexpr int kWidthCap = 1 << 20;

struct Conversion {
    bool leftAlign = false;
    bool zeroPad = false;
    int width = 0;
    wchar_t type = L'\0';
};

// Reads flags, width and length modifiers after '%'; returns the conversion character's position.
const wchar_t* ParseConversion(const wchar_t* p, Conversion& conv) {
    for (;; ++p) {
        if (*p == L'-')
            conv.leftAlign = true;
        else if (*p == L'0')
            conv.zeroPad = true;
        else
            break;
    }
    // Any width beyond the room pads to the same cut text; the cap keeps the sum from overflowing.
    for (; *p >= L'0' && *p <= L'9'; ++p)
        conv.width = std::min(conv.width * 10 + (*p - L'0'), kWidthCap);
    while (*p == L'l' || *p == L'h' || *p == L'w')
        ++p;
    conv.type = *p;
    return p;
}

// Digits of a 32-bit value, most significant first, at the end of a small buffer; returns their
// count. The base is a constant so that each digit costs a multiplication, not a division.
template <unsigned Base> int Digits(std::uint32_t value, bool upper, wchar_t (&digits)[16]) {
    const wchar_t* table = upper ? L"0123456789ABCDEF" : L"0123456789abcdef";
    int n = 0;
    do {
        digits[15 - n++] = table[value % Base];
        value /= Base;
    } while (value != 0);
    return n;
}

void PutPadded(BoundedWriter& w, const Conversion& conv, const wchar_t* sign, const wchar_t* body,
               int length) {
    int pad = conv.width - length - (sign ? 1 : 0);
    if (pad <= 0 && !sign)
        return w.Append(body, static_cast<std::size_t>(length));
    if (!conv.leftAlign && !conv.zeroPad)
        w.Repeat(L' ', pad);
    if (sign)
        w.Put(*sign);
    if (!conv.leftAlign && conv.zeroPad)
        w.Repeat(L'0', pad);
    w.Append(body, static_cast<std::size_t>(length));
    if (conv.leftAlign)
        w.Repeat(L' ', pad);
}

void PutText(BoundedWriter& w, const Conversion& conv, const TraceArg& arg) {
    const wchar_t* text = arg.kind == TraceArg::Text ? arg.text : nullptr;
    if (conv.width == 0)
        return w.AppendText(text);
    text = text ? text : L"(null)";
    Conversion spaced = conv;
    spaced.zeroPad = false;
    PutPadded(w, spaced, nullptr, text, static_cast<int>(std::wcslen(text)));
}

// Digits of a signed value's magnitude, laid out as Digits lays them.
int MagnitudeDigits(std::int32_t value, wchar_t (&digits)[16]) {
    auto magnitude = static_cast<std::uint32_t>(value);
    return Digits<10>(value < 0 ? 0u - magnitude : magnitude, false, digits);
}

void PutSigned(BoundedWriter& w, const Conversion& conv, std::int32_t value) {
    wchar_t digits[16];
    int n = MagnitudeDigits(value, digits);
    PutPadded(w, conv, value < 0 ? L"-" : nullptr, std::end(digits) - n, n);
}

void PutInteger(BoundedWriter& w, const Conversion& conv, const TraceArg& arg) {
    auto value32 = static_cast<std::uint32_t>(arg.integer);
    if (conv.type == L'd' || conv.type == L'i')
        return PutSigned(w, conv, static_cast<std::int32_t>(value32));
    wchar_t digits[16];
    int n = conv.type == L'u' ? Digits<10>(value32, false, digits)
                              : Digits<16>(value32, conv.type == L'X', digits);
    PutPadded(w, conv, nullptr, std::end(digits) - n, n);
}

void PutArgument(BoundedWriter& w, const Conversion& conv, const TraceArg& arg) {
    switch (conv.type) {
    case L's':
        PutText(w, conv, arg);
        break;
    case L'c':
        w.Put(static_cast<wchar_t>(arg.integer));
        break;
    default:
        PutInteger(w, conv, arg);
        break;
    }
}

bool IsKnownConversion(wchar_t type) {
    switch (type) {
    case L's':
    case L'd':
    case L'i':
    case L'u':
    case L'x':
    case L'X':
    case L'c':
        return true;
    default:
        return false;
    }
}

} // namespace

// The line's own numbers: the source line and the stamp's fields, with no conversion to read.
void BoundedWriter::Decimal(std::int32_t value, int width) {
    wchar_t digits[16];
    int n = MagnitudeDigits(value, digits);
    if (value < 0)
        Put(L'-');
    Repeat(L'0', width - n - (value < 0 ? 1 : 0));
    Append(std::end(digits) - n, static_cast<std::size_t>(n));
}

int FormatText(wchar_t* out, std::size_t room, const wchar_t* format,
               std::span<const TraceArg> args) {
    BoundedWriter w(out, room);
    std::size_t next = 0;
    for (const wchar_t* p = format; *p; ++p) {
        if (*p != L'%') {
            const wchar_t* literal = p;
            while (p[1] && p[1] != L'%')
                ++p;
            w.Append(literal, static_cast<std::size_t>(p - literal + 1));
            continue;
        }
        if (p[1] == L'%') {
            w.Put(L'%');
            ++p;
            continue;
        }
        Conversion conv;
        const wchar_t* at = ParseConversion(p + 1, conv);
        if (!IsKnownConversion(conv.type)) { // not ours: keep it as text
            w.Put(*p);
            continue;
        }
        PutArgument(w, conv, next < args.size() ? args[next] : TraceArg());
        ++next;
        p = at;
    }
    return w.Finish();
}

} // namespace carryover
