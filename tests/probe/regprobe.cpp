// Prints one registry value's type and exact bytes, so that tests can check what the tool stored
// on either build: "type=<n> size=<bytes> hex=<bytes>" or "error=<code>".
#include <cstdio>
#include <cwchar>

#include "platform/platform.h"
#include "platform/reg_key.h"

int wmain(int argc, wchar_t** argv) {
    if (argc != 3) {
        std::fputs("usage: regprobe <sub-key under HKLM> <value name>\n", stderr);
        return 2;
    }
    RegKey key;
    LONG code = key.Open(argv[1], KEY_READ);
    wchar_t units[4096] = {};
    DWORD type = 0, size = sizeof units / sizeof units[0] * 2;
    if (code == ERROR_SUCCESS)
        code = RegQueryValueExW(key.get(), argv[2], nullptr, &type, reinterpret_cast<LPBYTE>(units),
                                &size);
    if (code != ERROR_SUCCESS) {
        std::printf("error=%ld\n", static_cast<long>(code));
        return 0;
    }
    std::printf("type=%lu size=%lu hex=", static_cast<unsigned long>(type),
                static_cast<unsigned long>(size));
    for (DWORD i = 0; i < size; ++i) // each code unit holds two bytes, low byte first
        std::printf("%02x", static_cast<unsigned>(units[i / 2] >> (8 * (i % 2))) & 0xFFu);
    std::printf("\n");
    return 0;
}
