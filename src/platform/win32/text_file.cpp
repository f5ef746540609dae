/*
 * Stores text as bare wchar_t units, with no byte order mark or terminator, and reads it back
 * whole or not at all.
 */
#include "platform/text_file.h"

#include "platform/platform.h"
#include "platform/win32/handle.h"

namespace carryover {

// The file takes the list of the tool's protected folder it is made in.
bool WriteNewTextFile(const std::wstring& path, const std::wstring& text) {
    // CREATE_NEW fails when the name is already taken, so an existing file is never overwritten.
    Handle file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    const DWORD size = static_cast<DWORD>(text.size() * sizeof(wchar_t));
    DWORD written = 0;
    return file && WriteFile(file.get(), text.data(), size, &written, nullptr) && written == size &&
           FlushFileBuffers(file.get());
}

std::optional<std::wstring> ReadTextFile(const std::wstring& path) {
    // Sharing only reads keeps writers out, so the size checked below still holds at the read.
    Handle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    LARGE_INTEGER size{};
    // Six bytes give three characters, seven give nullopt; an empty file gives an empty text, not
    // nullopt.
    if (!file || !GetFileSizeEx(file.get(), &size) || size.QuadPart % sizeof(wchar_t) != 0 ||
        size.QuadPart > 0x7FFFFFFF)
        return std::nullopt;
    std::wstring text(static_cast<std::size_t>(size.QuadPart) / sizeof(wchar_t), L'\0');
    DWORD read = 0;
    if (!ReadFile(file.get(), text.data(), static_cast<DWORD>(size.QuadPart), &read, nullptr) ||
        read != size.QuadPart)
        return std::nullopt;
    return text;
}

} // namespace carryover
