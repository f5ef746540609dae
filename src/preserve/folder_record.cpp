/*
 * Stores the tool's notes as values of one registry key, each named by a role. A folder is one
 * string, its identity and its path, built by RecordText and taken apart by ParseRecordText; a
 * list of texts is a multi-string value. Each method opens the key anew with the rights it needs,
 * so no handle is kept between calls. Writing does not force the data to disk: a caller that
 * depends on that calls Flush afterwards.
 */
#include "preserve/folder_record.h"

#include <cwchar>

#include "platform/platform.h"
#include "platform/reg_key.h"

namespace carryover {

namespace {

constexpr DWORD kTextUnits = 1024; // a path of the tool's is far shorter than MAX_PATH + 60
// Stands in place of an identity that is not known; a real one is 49 characters long, so the two
// cannot be confused.
constexpr wchar_t kNoIdentity[] = L"-";

std::wstring Hex(const std::uint8_t* bytes, std::size_t count) {
    std::wstring text;
    // Two digits and the terminating zero.
    wchar_t digits[3];
    for (std::size_t i = 0; i < count; ++i) {
        std::swprintf(digits, 3, L"%02X", bytes[i]);
        text += digits;
    }
    return text;
}

// Takes lower case too, though Hex writes upper case. On a bad digit the bytes before it are
// already written, so the caller must drop them all.
bool ParseHex(const std::wstring& text, std::uint8_t* bytes, std::size_t count) {
    if (text.size() != 2 * count)
        return false;
    for (std::size_t i = 0; i < count; ++i) {
        unsigned value = 0;
        for (wchar_t c : text.substr(2 * i, 2)) {
            // 16 marks a character that is no hex digit; "1F" gives 1 * 16 + 15 = 31.
            unsigned digit = c >= L'0' && c <= L'9'   ? c - L'0'
                             : c >= L'A' && c <= L'F' ? c - L'A' + 10
                             : c >= L'a' && c <= L'f' ? c - L'a' + 10
                                                      : 16;
            if (digit == 16)
                return false;
            value = value * 16 + digit;
        }
        bytes[i] = static_cast<std::uint8_t>(value);
    }
    return true;
}

// The volume is written most significant digit first, as Windows shows a volume serial number.
std::wstring IdentityText(const FolderIdentity& identity) {
    std::uint8_t volume[8];
    // Shifts by 56 bits first and by 0 last, so a volume of 0x1234 is written as 0000000000001234.
    for (int i = 0; i < 8; ++i)
        volume[i] = static_cast<std::uint8_t>(identity.volume >> (8 * (7 - i)));
    return Hex(volume, 8) + L"-" + Hex(identity.file.data(), identity.file.size());
}

std::optional<FolderIdentity> ParseIdentity(const std::wstring& text) {
    FolderIdentity identity;
    std::uint8_t volume[8];
    // 16 digits of volume, a dash at index 16, 32 digits of file. The length is tested first, so
    // that text[16] and both substr calls stay within the text.
    if (text.size() != 16 + 1 + 32 || text[16] != L'-' ||
        !ParseHex(text.substr(0, 16), volume, 8) ||
        !ParseHex(text.substr(17), identity.file.data(), identity.file.size()))
        return std::nullopt;
    for (std::uint8_t byte : volume)
        identity.volume = identity.volume << 8 | byte;
    return identity;
}

} // namespace

std::wstring RecordKeyOf(const std::wstring& serial) {
    return L"SOFTWARE\\NORVAKE\\Carryover\\" + serial;
}

// The identity comes first because it holds no space, while a path may: "- C:\My Data" is cut at
// index 1, and the path keeps its own space.
std::wstring RecordText(const RecordedFolder& folder) {
    return (folder.identity ? IdentityText(*folder.identity) : kNoIdentity) + L" " + folder.path;
}

std::optional<RecordedFolder> ParseRecordText(const std::wstring& text) {
    const std::size_t space = text.find(L' ');
    if (space == std::wstring::npos || space + 1 == text.size())
        return std::nullopt;
    RecordedFolder folder{text.substr(space + 1), std::nullopt};
    const std::wstring identity = text.substr(0, space);
    if (identity == kNoIdentity)
        return folder;
    // A damaged identity makes the whole text unreadable; it must not pass for a folder recorded
    // without one.
    folder.identity = ParseIdentity(identity);
    return folder.identity ? std::optional(folder) : std::nullopt;
}

std::optional<std::wstring> FolderRecord::ReadText(const std::wstring& name) const {
    RegKey key;
    if (key.Open(key_.c_str(), KEY_QUERY_VALUE) != ERROR_SUCCESS)
        return std::nullopt;
    wchar_t text[kTextUnits] = {};
    // Registry sizes count two bytes a code unit, whatever the width of wchar_t; the last unit
    // stays zero, so the text is always terminated.
    DWORD type = 0, size = 2 * (kTextUnits - 1);
    // A value too long for the buffer makes the query fail, so the result is nothing rather than a
    // path cut short.
    if (RegQueryValueExW(key.get(), name.c_str(), nullptr, &type, reinterpret_cast<LPBYTE>(text),
                         &size) != ERROR_SUCCESS ||
        type != REG_SZ)
        return std::nullopt;
    return std::wstring(text);
}

bool FolderRecord::WriteText(const std::wstring& name, const std::wstring& text) const {
    RegKey key;
    bool created = false;
    LONG code = key.Create(key_.c_str(), KEY_QUERY_VALUE | KEY_SET_VALUE, created);
    // The size counts the terminating zero: "ab" is stored as 6 bytes.
    if (code == ERROR_SUCCESS)
        code = RegSetValueExW(key.get(), name.c_str(), 0, REG_SZ,
                              reinterpret_cast<const BYTE*>(text.c_str()),
                              static_cast<DWORD>(2 * (text.size() + 1)));
    return code == ERROR_SUCCESS;
}

// Nothing for a missing value, a value of another type and a damaged text alike.
std::optional<RecordedFolder> FolderRecord::Read(const std::wstring& role) const {
    const std::optional<std::wstring> text = ReadText(role);
    return text ? ParseRecordText(*text) : std::nullopt;
}

bool FolderRecord::Write(const std::wstring& role, const RecordedFolder& folder) const {
    return WriteText(role, RecordText(folder));
}

void FolderRecord::Forget(const std::wstring& role) const {
    RegKey key;
    // Opens and never creates, so that forgetting leaves no new key behind.
    if (key.Open(key_.c_str(), KEY_SET_VALUE) == ERROR_SUCCESS)
        RegDeleteValueW(key.get(), role.c_str());
}

std::optional<std::vector<std::wstring>> FolderRecord::ReadTexts(const std::wstring& role) const {
    RegKey key;
    DWORD type = 0, bytes = 0;
    LONG code = key.Open(key_.c_str(), KEY_QUERY_VALUE);
    // This first query only asks for the size; the second one fetches the data.
    if (code == ERROR_SUCCESS)
        code = RegQueryValueExW(key.get(), role.c_str(), nullptr, &type, nullptr, &bytes);
    // A missing key or value means that nothing was recorded, which is an empty list and not a
    // failure.
    if (code == ERROR_FILE_NOT_FOUND)
        return std::vector<std::wstring>{};
    // Registry sizes count two bytes a code unit; two more units stay zero, so the list always
    // ends.
    std::vector<wchar_t> units(bytes / 2 + 2, L'\0');
    if (code == ERROR_SUCCESS)
        code = RegQueryValueExW(key.get(), role.c_str(), nullptr, &type,
                                reinterpret_cast<LPBYTE>(units.data()), &bytes);
    if (code != ERROR_SUCCESS || type != REG_MULTI_SZ)
        return std::nullopt;
    std::vector<std::wstring> texts;
    // An empty text is the end of the list, so one stored in the middle would hide those after it.
    for (const wchar_t* text = units.data(); *text; text += std::wcslen(text) + 1)
        texts.emplace_back(text);
    return texts;
}

DWORD FolderRecord::WriteTexts(const std::wstring& role,
                               const std::vector<std::wstring>& texts) const {
    LONG code = ERROR_SUCCESS;
    RegKey key;
    bool created = false;
    // Deletes the value instead of storing an empty list. A key or value that is not there is
    // already the state wanted, hence success.
    if (texts.empty()) {
        code = key.Open(key_.c_str(), KEY_QUERY_VALUE | KEY_SET_VALUE);
        if (code == ERROR_SUCCESS)
            code = RegDeleteValueW(key.get(), role.c_str());
        return code == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : static_cast<DWORD>(code);
    }
    // Each text ended by a zero, and one zero more.
    std::wstring list;
    for (const std::wstring& text : texts) {
        list += text;
        list += L'\0';
    }
    // Both closing zeros are now part of the string, so its size is the full length: "a" and "b"
    // make 5 units, 10 bytes.
    list += L'\0';
    code = key.Create(key_.c_str(), KEY_QUERY_VALUE | KEY_SET_VALUE, created);
    if (code == ERROR_SUCCESS)
        code = RegSetValueExW(key.get(), role.c_str(), 0, REG_MULTI_SZ,
                              reinterpret_cast<const BYTE*>(list.c_str()),
                              static_cast<DWORD>(2 * list.size()));
    return static_cast<DWORD>(code);
}

// False as well when the key does not exist, since it is only opened here.
bool FolderRecord::Flush() const {
    RegKey key;
    // RegFlushKey asks for the right to query values.
    return key.Open(key_.c_str(), KEY_QUERY_VALUE) == ERROR_SUCCESS &&
           RegFlushKey(key.get()) == ERROR_SUCCESS;
}

} // namespace carryover
