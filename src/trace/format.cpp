#include "trace/format.h"

#include <cwchar>

namespace carryover {

namespace {

// Appends to a bounded buffer and remembers whether anything was cut.
class BoundedWriter {
  public:
    BoundedWriter(wchar_t* out, std::size_t room) : out_(out), room_(room) {}

    void Put(wchar_t c) {
        if (used_ + 1 < room_)
            out_[used_++] = c;
        else
            cut_ = true;
    }
    void Repeat(wchar_t c, int count) {
        for (int i = 0; i < count; ++i)
            Put(c);
    }
    int Finish() {
        if (room_ > 0)
            out_[used_] = L'\0';
        return cut_ || room_ == 0 ? -1 : static_cast<int>(used_);
    }

  private:
    wchar_t* out_;
    std::size_t room_;
    std::size_t used_ = 0;
    bool cut_ = false;
};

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
    for (; *p >= L'0' && *p <= L'9'; ++p)
        conv.width = conv.width * 10 + (*p - L'0');
    while (*p == L'l' || *p == L'h' || *p == L'w')
        ++p;
    conv.type = *p;
    return p;
}

// Digits of a 32-bit value, most significant first, into a small buffer; returns their count.
int Digits(std::uint32_t value, unsigned base, bool upper, wchar_t (&digits)[16]) {
    const wchar_t* table = upper ? L"0123456789ABCDEF" : L"0123456789abcdef";
    wchar_t reversed[16];
    int n = 0;
    do {
        reversed[n++] = table[value % base];
        value /= base;
    } while (value != 0);
    for (int i = 0; i < n; ++i)
        digits[i] = reversed[n - 1 - i];
    return n;
}

void PutPadded(BoundedWriter& w, const Conversion& conv, const wchar_t* sign, const wchar_t* body,
               int length) {
    int signLength = sign ? 1 : 0;
    int pad = conv.width - length - signLength;
    if (!conv.leftAlign && !conv.zeroPad)
        w.Repeat(L' ', pad);
    if (sign)
        w.Put(*sign);
    if (!conv.leftAlign && conv.zeroPad)
        w.Repeat(L'0', pad);
    for (int i = 0; i < length; ++i)
        w.Put(body[i]);
    if (conv.leftAlign)
        w.Repeat(L' ', pad);
}

void PutText(BoundedWriter& w, const Conversion& conv, const TraceArg& arg) {
    const wchar_t* text = arg.kind == TraceArg::Text && arg.text ? arg.text : L"(null)";
    Conversion spaced = conv;
    spaced.zeroPad = false;
    PutPadded(w, spaced, nullptr, text, static_cast<int>(std::wcslen(text)));
}

void PutInteger(BoundedWriter& w, const Conversion& conv, const TraceArg& arg) {
    wchar_t digits[16];
    auto value32 = static_cast<std::uint32_t>(arg.integer);
    if (conv.type == L'd' || conv.type == L'i') {
        auto signedValue = static_cast<std::int32_t>(value32);
        bool negative = signedValue < 0;
        std::uint32_t magnitude = negative ? 0u - value32 : value32;
        int n = Digits(magnitude, 10, false, digits);
        PutPadded(w, conv, negative ? L"-" : nullptr, digits, n);
        return;
    }
    unsigned base = conv.type == L'u' ? 10 : 16;
    int n = Digits(value32, base, conv.type == L'X', digits);
    PutPadded(w, conv, nullptr, digits, n);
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
    return type && std::wcschr(L"sdiuxXc", type);
}

} // namespace

int FormatText(wchar_t* out, std::size_t room, const wchar_t* format,
               std::span<const TraceArg> args) {
    BoundedWriter w(out, room);
    std::size_t next = 0;
    for (const wchar_t* p = format; *p; ++p) {
        if (*p != L'%') {
            w.Put(*p);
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
