/*
 * Maps Windows paths to places under a host folder and converts text between UTF-16 units and
 * UTF-8. HostPath chooses by how the path begins, and drive paths go under MachineRoot, which
 * reads the environment anew on each call. ToUtf8 writes a surrogate without a partner as three
 * bytes and FromUtf8 reads them back as the same unit, so such a name survives the round trip.
 */
#include "platform/posix/machine.h"

#include <cstdlib>
#include <cwctype>

namespace carryover::posix {

std::string MachineRoot() {
    // An empty variable counts as unset, here and for XDG_STATE_HOME, or the machine would start
    // at the host's own root.
    if (const char* root = std::getenv("CARRYOVER_ROOT"); root && *root)
        return root;
    std::string state;
    if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg && *xdg)
        state = xdg;
    else
        state = std::string(std::getenv("HOME") ? std::getenv("HOME") : "") + "/.local/state";
    return state + "/carryover/machine";
}

namespace {

bool IsDrivePath(std::wstring_view path) {
    return path.size() >= 2 && path[1] == L':' &&
           ((path[0] >= L'A' && path[0] <= L'Z') || (path[0] >= L'a' && path[0] <= L'z'));
}

std::string Slashed(std::wstring_view path) {
    std::string host = ToUtf8(path);
    // Safe to do on the encoded bytes: in UTF-8 no byte of a longer sequence equals a backslash.
    for (char& c : host)
        if (c == '\\')
            c = '/';
    return host;
}

} // namespace

std::string HostPath(std::wstring_view windowsPath) {
    if (!windowsPath.empty() && windowsPath[0] == L'/')
        return ToUtf8(windowsPath);
    if (!IsDrivePath(windowsPath))
        return Slashed(windowsPath);
    // One case for the letter, so that "c:\X" and "C:\X" meet in the same folder; the rest of the
    // path keeps its case.
    std::string drive(1, static_cast<char>(std::towupper(windowsPath[0])));
    std::wstring_view rest = windowsPath.substr(2);
    std::string host = MachineRoot() + "/" + drive;
    // "C:X" needs the separator added and becomes "<root>/C/X"; a bare "C:" stays "<root>/C".
    if (!rest.empty() && rest[0] != L'\\' && rest[0] != L'/')
        host += '/';
    return host + Slashed(rest);
}

namespace {

void AppendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

} // namespace

std::string ToUtf8(std::wstring_view units) {
    std::string out;
    out.reserve(units.size());
    for (size_t i = 0; i < units.size(); ++i) {
        char32_t u = static_cast<char32_t>(units[i]) & 0xFFFF;
        bool high = u >= 0xD800 && u <= 0xDBFF;
        if (high && i + 1 < units.size()) {
            char32_t low = static_cast<char32_t>(units[i + 1]) & 0xFFFF;
            if (low >= 0xDC00 && low <= 0xDFFF) {
                // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
                AppendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
                ++i;
                continue;
            }
        }
        AppendUtf8(out, u); // a lone surrogate keeps its own (WTF-8) encoding
    }
    return out;
}

std::wstring FromUtf8(std::string_view bytes) {
    std::wstring out;
    out.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size();) {
        unsigned char b = static_cast<unsigned char>(bytes[i]);
        int extra = b < 0x80 ? 0 : b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : b >= 0xC0 ? 1 : -1;
        if (extra < 0 || i + extra >= bytes.size() + (extra == 0)) {
            // malformed or cut short: keep the byte as its Latin-1 character
            out += static_cast<wchar_t>(b);
            ++i;
            continue;
        }
        // The mask leaves the lead byte's payload: 5, 4 or 3 bits for 1, 2 or 3 bytes to follow.
        char32_t cp = extra == 0 ? b : b & (0x3F >> extra);
        bool ok = true;
        for (int k = 1; k <= extra; ++k) {
            unsigned char c = static_cast<unsigned char>(bytes[i + k]);
            if ((c & 0xC0) != 0x80) {
                ok = false;
                break;
            }
            cp = (cp << 6) | (c & 0x3F);
        }
        if (!ok) {
            // Only the lead byte is used up, so the next one is read afresh: C3 41 gives U+00C3,
            // then "A".
            out += static_cast<wchar_t>(b);
            ++i;
            continue;
        }
        i += extra + 1;
        if (cp >= 0x10000) {
            // 0x1F600 leaves 0xF600, which splits into D83D and DE00.
            cp -= 0x10000;
            out += static_cast<wchar_t>(0xD800 + (cp >> 10));
            out += static_cast<wchar_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<wchar_t>(cp);
        }
    }
    return out;
}

} // namespace carryover::posix
