#include "platform/console.h"

#include <string>

#include "platform/platform.h"

namespace carryover {

namespace {

std::wstring WithWindowsLineEnds(std::wstring_view text) {
    std::wstring lines;
    for (wchar_t c : text) {
        if (c == L'\n')
            lines += L'\r';
        lines += c;
    }
    return lines;
}

bool Usable(HANDLE handle) {
    return handle != nullptr && handle != INVALID_HANDLE_VALUE &&
           GetFileType(handle) != FILE_TYPE_UNKNOWN;
}

// A console takes the text as it is; a file or a pipe takes it as UTF-8.
void WriteTo(HANDLE handle, const std::wstring& text) {
    DWORD mode = 0, written = 0;
    if (GetConsoleMode(handle, &mode)) {
        WriteConsoleW(handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
        return;
    }
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
    std::string bytes(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), bytes.data(), size,
                        nullptr, nullptr);
    WriteFile(handle, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

} // namespace

// A windowed program gets standard handles only when its starter hands them down (a redirection,
// a pipe); a command prompt that merely starts it keeps its console to itself until the program
// attaches to it.
void ShowAtConsole(std::wstring_view text) {
    const std::wstring lines = WithWindowsLineEnds(text);
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    if (Usable(out)) {
        WriteTo(out, lines);
        return;
    }
    if (!AttachConsole(ATTACH_PARENT_PROCESS))
        return;
    HANDLE console = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_WRITE,
                                 nullptr, OPEN_EXISTING, 0, nullptr);
    if (console != INVALID_HANDLE_VALUE) {
        // The prompt is already shown: the text starts on a line of its own.
        WriteTo(console, L"\r\n" + lines);
        CloseHandle(console);
    }
    FreeConsole();
}

} // namespace carryover
