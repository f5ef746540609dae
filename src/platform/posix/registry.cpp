// The registry of the Linux stand-in: $CARRYOVER_ROOT/registry.reg, re-read on every call and
// replaced whole on every change, so that another process's edit is seen at the next call and a
// crash never leaves half a registry behind.
#include "platform/posix/registry_file.h"

#include "platform/posix/disk.h"
#include "platform/posix/machine.h"
#include "platform/posix/winapi.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <locale.h>
#include <mutex>
#include <unordered_set>
#include <utility>
#include <wctype.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace carryover::posix::registry {

namespace {

// Reads a registry export text into a vector of keys and values, writes that vector back as text,
// and builds the Windows registry calls on the pair. A call turns its handle into a key path
// through a table shared by the process, then loads the file and works on that fresh copy. Calls
// that change something go on to store the whole copy, and a failure before that point leaves the
// file as it was. Since a handle carries a path and no key data, nothing read by one call is
// reused by the next. Parsing refuses a whole file over one entry it does not understand, so a
// store cannot silently drop that entry.
constexpr std::wstring_view kHeader = L"Windows Registry Editor Version 5.00";

// ASCII takes the short path without a locale. Other units use a C.UTF-8 locale made once, so the
// result does not depend on the locale the process has set. If that locale cannot be made,
// non-ASCII units compare as they stand.
wchar_t Upcase(wchar_t unit) {
    if (unit < 0x80)
        return unit >= L'a' && unit <= L'z' ? unit - (L'a' - L'A') : unit;
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
    return utf8 ? static_cast<wchar_t>(towupper_l(static_cast<wint_t>(unit), utf8)) : unit;
}

bool IsBlank(wchar_t c) {
    return c == L' ' || c == L'\t';
}

std::wstring_view TrimLeft(std::wstring_view s) {
    while (!s.empty() && IsBlank(s.front()))
        s.remove_prefix(1);
    return s;
}

std::wstring_view TrimRight(std::wstring_view s) {
    while (!s.empty() && IsBlank(s.back()))
        s.remove_suffix(1);
    return s;
}

// Matches without regard to case and moves s only on a match, which lets ParseData try one prefix
// after another on the same text.
bool TakePrefix(std::wstring_view& s, std::wstring_view prefix) {
    if (s.size() < prefix.size() || !SameName(s.substr(0, prefix.size()), prefix))
        return false;
    s.remove_prefix(prefix.size());
    return true;
}

// ---- Reading -----------------------------------------------------------------------------------

std::optional<std::wstring> DecodeText(std::string_view file) {
    if (file.starts_with("\xFF\xFE")) {
        if (file.size() % 2)
            return std::nullopt;
        std::wstring units;
        // Each byte pair becomes one unit, low byte first: 41 00 gives 0x0041. The casts to
        // unsigned char keep a byte of 0x80 or more from being sign-extended into the high bits.
        // Surrogate pairs stay two units.
        for (size_t i = 2; i < file.size(); i += 2)
            units += static_cast<wchar_t>(static_cast<unsigned char>(file[i]) |
                                          static_cast<unsigned char>(file[i + 1]) << 8);
        return units;
    }
    if (file.starts_with("\xFE\xFF"))
        return std::nullopt; // big-endian: no export is written that way
    if (file.starts_with("\xEF\xBB\xBF"))
        file.remove_prefix(3);
    return FromUtf8(file);
}

// Lines without their CR/LF, handed out one at a time: a hex value may take several.
class Lines {
  public:
    // The lines are views into text, so the caller must keep the text alive as long as this
    // object. The loop runs while start <= size, so text ending in a newline yields one more,
    // empty line: "a\n" gives "a" and "". Even an empty text gives one line.
    explicit Lines(std::wstring_view text) {
        for (size_t start = 0; start <= text.size();) {
            size_t end = std::min(text.find(L'\n', start), text.size());
            std::wstring_view line = text.substr(start, end - start);
            if (line.ends_with(L'\r'))
                line.remove_suffix(1);
            lines.push_back(line);
            start = end + 1;
        }
    }
    bool Done() const { return next == lines.size(); }
    // Does not check for the end: call it only while Done() is false.
    std::wstring_view Take() { return lines[next++]; }

  private:
    std::vector<std::wstring_view> lines;
    size_t next = 0;
};

// Callers pass at most 8 as maxDigits, which is what a DWORD holds without losing high digits. An
// empty text is refused, not read as zero. "1f" goes 1, then 1 << 4 | 15 = 31.
std::optional<DWORD> HexNumber(std::wstring_view digits, size_t maxDigits) {
    if (digits.empty() || digits.size() > maxDigits)
        return std::nullopt;
    DWORD number = 0;
    for (wchar_t c : digits) {
        int digit = c >= L'0' && c <= L'9'   ? c - L'0'
                    : c >= L'a' && c <= L'f' ? c - L'a' + 10
                    : c >= L'A' && c <= L'F' ? c - L'A' + 10
                                             : -1;
        if (digit < 0)
            return std::nullopt;
        number = number << 4 | static_cast<DWORD>(digit);
    }
    return number;
}

// A quoted name or text at the start of s; s is left just past the closing quote.
std::optional<std::wstring> TakeQuoted(std::wstring_view& s) {
    std::wstring text;
    // Starts at 1 because the caller has already seen the opening quote. On failure s is left
    // where it was.
    for (size_t i = 1; i < s.size(); ++i) {
        if (s[i] == L'"') {
            s.remove_prefix(i + 1);
            return text;
        }
        if (s[i] != L'\\') {
            text += s[i];
            continue;
        }
        // Steps over the escaped character here, so the quote in \" is added to the text and does
        // not end it. A backslash as the very last character is refused.
        if (++i == s.size())
            return std::nullopt;
        // Only what we write ourselves: an unknown escape would not survive a rewrite.
        switch (s[i]) {
        case L'\\':
        case L'"':
            text += s[i];
            break;
        case L'n':
            text += L'\n';
            break;
        case L'r':
            text += L'\r';
            break;
        default:
            return std::nullopt;
        }
    }
    return std::nullopt;
}

std::optional<std::wstring> TakeName(std::wstring_view& s) {
    // The bare @ stands for the default value, held as an empty name; ValueLine turns an empty
    // name back into @.
    if (s.starts_with(L'@')) {
        s.remove_prefix(1);
        return std::wstring();
    }
    if (s.starts_with(L'"'))
        return TakeQuoted(s);
    return std::nullopt;
}

// Low byte first, then a two-byte terminator that the quoted form leaves implicit: "A" becomes 41
// 00 00 00. QuotableText relies on the same layout in reverse.
std::vector<std::uint8_t> TextBytes(std::wstring_view units) {
    std::vector<std::uint8_t> bytes;
    for (wchar_t unit : units) {
        bytes.push_back(static_cast<std::uint8_t>(unit & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>((unit >> 8) & 0xFF));
    }
    bytes.insert(bytes.end(), {0, 0});
    return bytes;
}

bool ParseText(std::wstring_view s, Value& value) {
    std::optional<std::wstring> text = TakeQuoted(s);
    // TakeQuoted has moved s past the closing quote, so anything but blanks still in it makes the
    // line invalid.
    if (!text || !TrimRight(s).empty())
        return false;
    value.type = REG_SZ;
    value.data = TextBytes(*text);
    return true;
}

bool ParseDword(std::wstring_view digits, Value& value) {
    std::optional<DWORD> number = HexNumber(TrimRight(digits), 8);
    if (!number)
        return false;
    value.type = REG_DWORD;
    value.data.clear();
    // Stored low byte first, as REG_DWORD data is: dword:00000001 becomes 01 00 00 00. Fewer than
    // 8 digits are accepted, and ValueLine writes them back padded to 8.
    for (int shift = 0; shift < 32; shift += 8)
        value.data.push_back(static_cast<std::uint8_t>(*number >> shift));
    return true;
}

// "hex:" is REG_BINARY, "hex(N):" type N in hex digits; s is left at the byte list.
bool TakeHexType(std::wstring_view& s, DWORD& type) {
    type = REG_BINARY;
    if (s.starts_with(L'(')) {
        // For "(2):" close is 2 and the digits are the one character between the brackets. "()"
        // fails because HexNumber refuses an empty text.
        size_t close = s.find(L')');
        std::optional<DWORD> number =
            close == s.npos ? std::nullopt : HexNumber(s.substr(1, close - 1), 8);
        if (!number)
            return false;
        type = *number;
        s.remove_prefix(close + 1);
    }
    return TakePrefix(s, L":");
}

// A byte list may go on over lines that end in a backslash, as exports wrap long values.
std::optional<std::wstring> JoinContinuations(std::wstring_view first, Lines& lines) {
    std::wstring list(TrimRight(first));
    while (list.ends_with(L'\\')) {
        // A backslash promises another line, so a file that stops here is cut short and refused.
        if (lines.Done())
            return std::nullopt;
        list.pop_back();
        // Blanks on both sides go, so the indent of a wrapped line does not matter: "01,\"
        // followed by "  02" joins to "01,02".
        list += TrimRight(TrimLeft(lines.Take()));
    }
    return list;
}

bool ParseHexBytes(std::wstring_view list, std::vector<std::uint8_t>& bytes) {
    bytes.clear();
    // An empty list is a valid value with no bytes, so it must be let through before the loop,
    // where an empty item is an error.
    if (TrimLeft(list).empty())
        return true;
    // With <= a trailing comma leads to one more round with an empty item, which HexNumber
    // refuses. "0a,ff" takes items at 0 and 3, then start is 6, past the size of 5, and the loop
    // ends.
    for (size_t start = 0; start <= list.size();) {
        size_t comma = std::min(list.find(L',', start), list.size());
        std::optional<DWORD> byte =
            HexNumber(TrimRight(TrimLeft(list.substr(start, comma - start))), 2);
        if (!byte)
            return false;
        bytes.push_back(static_cast<std::uint8_t>(*byte));
        start = comma + 1;
    }
    return true;
}

bool ParseHex(std::wstring_view s, Lines& lines, Value& value) {
    std::optional<std::wstring> list;
    // The order matters: TakeHexType moves s to the byte list, joining needs that position, and
    // the bytes can be read only from the joined list. A failure may leave value half filled;
    // ParseValue then discards it.
    return TakeHexType(s, value.type) && (list = JoinContinuations(s, lines)) &&
           ParseHexBytes(*list, value.data);
}

// The first characters choose the form. Only the hex form takes further lines from lines; the
// "hex" prefix leaves either ":" or "(N):" for TakeHexType.
bool ParseData(std::wstring_view s, Lines& lines, Value& value) {
    if (s.starts_with(L'"'))
        return ParseText(s, value);
    if (TakePrefix(s, L"dword:"))
        return ParseDword(s, value);
    if (TakePrefix(s, L"hex"))
        return ParseHex(s, lines, value);
    return false;
}

std::optional<Value> ParseValue(std::wstring_view line, Lines& lines) {
    Value value;
    std::optional<std::wstring> name = TakeName(line);
    if (!name)
        return std::nullopt;
    value.name = std::move(*name);
    line = TrimLeft(line);
    if (!TakePrefix(line, L"="))
        return std::nullopt;
    if (!ParseData(TrimLeft(line), lines, value))
        return std::nullopt;
    return value;
}

// The pointer goes into the vector and holds only until a key is added to the registry or removed
// from it.
Key* FindKey(Registry& registry, std::wstring_view path) {
    for (Key& key : registry)
        if (SameName(key.path, path))
            return &key;
    return nullptr;
}

// A key named twice is one key, as an import would make it.
Key* OpenSection(Registry& registry, std::wstring_view line) {
    line = TrimRight(line);
    // A size below 3 means empty brackets. The path runs to the last bracket of the line, so a key
    // name may itself contain "]".
    if (!line.ends_with(L']') || line.size() < 3 || line[1] == L'-')
        return nullptr; // "[-key]" deletes a key on import: not part of an export
    std::wstring_view path = line.substr(1, line.size() - 2);
    if (Key* key = FindKey(registry, path))
        return key;
    registry.push_back(Key{std::wstring(path), {}});
    return &registry.back();
}

Value* FindValue(Key& key, std::wstring_view name) {
    for (Value& value : key.values)
        if (SameName(value.name, name))
            return &value;
    return nullptr;
}

// Replaces the data of a value of that name, which keeps its spelling, or adds the value.
// A value named twice in a file keeps the later data, as an import would.
void PutValue(Key& key, Value value) {
    if (Value* existing = FindValue(key, value.name)) {
        existing->type = value.type;
        existing->data = std::move(value.data);
    } else {
        key.values.push_back(std::move(value));
    }
}

// current: index of the key that values go to; none before the first section.
bool ParseEntry(std::wstring_view line, Lines& lines, Registry& registry,
                std::optional<size_t>& current) {
    if (line.starts_with(L'[')) {
        Key* key = OpenSection(registry, line);
        if (!key)
            return false;
        // Kept as an index because adding a later section can move the vector's elements, which
        // would leave a pointer dangling.
        current = static_cast<size_t>(key - registry.data());
        return true;
    }
    std::optional<Value> value = ParseValue(line, lines);
    // A value line before the first section belongs to no key and makes the file invalid.
    if (!value || !current)
        return false;
    PutValue(registry[*current], std::move(*value));
    return true;
}

// ---- Writing -----------------------------------------------------------------------------------

std::wstring Units(const std::vector<std::uint8_t>& bytes) {
    std::wstring units;
    // Takes whole pairs only, so an odd last byte would be dropped; QuotableText rules out odd
    // sizes before calling.
    for (size_t i = 0; i + 1 < bytes.size(); i += 2)
        units += static_cast<wchar_t>(bytes[i] | bytes[i + 1] << 8);
    return units;
}

std::string Quoted(std::wstring_view units) {
    std::string quoted = "\"";
    // Escaping byte by byte after the conversion works because bytes of a multi-byte UTF-8
    // sequence are all 0x80 or above and cannot be mistaken for these characters. The escapes
    // written here are exactly the ones TakeQuoted accepts.
    for (char c : ToUtf8(units)) {
        switch (c) {
        case '\\':
        case '"':
            quoted += {'\\', c};
            break;
        case '\n':
            quoted += "\\n";
            break;
        case '\r':
            quoted += "\\r";
            break;
        default:
            quoted += c;
        }
    }
    return quoted + "\"";
}

// A text goes in quotes only when reading the quotes back gives exactly its bytes; the rest,
// such as a text without its terminator, goes as hex(1).
std::optional<std::wstring> QuotableText(const Value& value) {
    const std::vector<std::uint8_t>& data = value.data;
    // The size test comes first because the last two bytes are then read. They must be the zero
    // terminator that TextBytes adds on reading: 41 00 00 00 can be written as "A", while 41 00
    // alone goes out as hex(1):41,00.
    if (value.type != REG_SZ || data.size() < 2 || data.size() % 2 || data.end()[-1] ||
        data.end()[-2])
        return std::nullopt;
    std::wstring text = Units(data);
    text.pop_back();
    // The explicit length of 3 keeps the zero unit in the search set; without it the view would be
    // empty. The round trip through UTF-8 catches units the conversion would not give back
    // unchanged.
    if (text.find_first_of(std::wstring_view(L"\0\r\n", 3)) != text.npos ||
        FromUtf8(ToUtf8(text)) != text)
        return std::nullopt;
    return text;
}

// Comma-separated, wrapped before column 80 with a trailing backslash, as exports do.
std::string HexList(const std::vector<std::uint8_t>& bytes, size_t column) {
    std::string list;
    for (size_t i = 0; i < bytes.size(); ++i) {
        bool last = i + 1 == bytes.size();
        size_t width = last ? 2 : 3;
        // Stopping at 78 leaves room for the backslash. After a start of 8 columns, 23 bytes reach
        // column 77; the next would need 80, so the line breaks. Continued lines start at 2 and
        // hold 25 bytes. The test on i keeps the first byte on the name's line however long the
        // name is.
        if (i > 0 && column + width > 78) {
            list += "\\\n  ";
            column = 2;
        }
        // Two digits, a comma and the terminating zero.
        char item[4];
        std::snprintf(item, sizeof item, last ? "%02x" : "%02x,", bytes[i]);
        list += item;
        column += width;
    }
    return list;
}

// Picks the most readable form that loses nothing: quotes, then dword, then hex. A REG_DWORD whose
// data is not exactly 4 bytes falls through to hex with its type number, so its odd length
// survives.
std::string ValueLine(const Value& value) {
    std::string line = (value.name.empty() ? std::string("@") : Quoted(value.name)) + "=";
    if (std::optional<std::wstring> text = QuotableText(value))
        return line + Quoted(*text);
    char tag[24];
    if (value.type == REG_DWORD && value.data.size() == 4) {
        DWORD number = 0;
        // Goes from the highest byte down to undo the low-byte-first storage: 01 00 00 00 gives 1.
        for (int i = 3; i >= 0; --i)
            number = number << 8 | value.data[i];
        std::snprintf(tag, sizeof tag, "dword:%08x", number);
        return line + tag;
    }
    if (value.type == REG_BINARY)
        std::snprintf(tag, sizeof tag, "hex:");
    else
        std::snprintf(tag, sizeof tag, "hex(%x):", value.type);
    line += tag;
    return line + HexList(value.data, line.size());
}

} // namespace

// Compares unit by unit after Upcase, which maps one unit to one unit, so names of different
// length can never match.
bool SameName(std::wstring_view a, std::wstring_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (Upcase(a[i]) != Upcase(b[i]))
            return false;
    return true;
}

std::optional<Registry> Parse(std::string_view file) {
    std::optional<std::wstring> text = DecodeText(file);
    if (!text)
        return std::nullopt;
    // The views in lines point into text, which therefore has to stay a local of this function.
    Lines lines(*text);
    // The header is compared exactly, case included; only blanks after it are forgiven.
    if (lines.Done() || TrimRight(lines.Take()) != kHeader)
        return std::nullopt;
    Registry registry;
    std::optional<size_t> current;
    while (!lines.Done()) {
        std::wstring_view line = TrimLeft(lines.Take());
        // Blank lines and comments carry no registry data and are not kept, so they are gone after
        // the next Store.
        if (line.empty() || line.starts_with(L';'))
            continue;
        // One bad entry rejects the whole file. Load then reports ERROR_REGISTRY_CORRUPT, and
        // Modify and OpenKey return before they could overwrite it.
        if (!ParseEntry(line, lines, registry, current))
            return std::nullopt;
    }
    return registry;
}

// Keys and values go out in vector order, so entries a call did not touch keep their place in the
// file.
std::string Serialise(const Registry& registry) {
    std::string file = ToUtf8(kHeader) + "\n";
    for (const Key& key : registry) {
        file += "\n[" + ToUtf8(key.path) + "]\n";
        for (const Value& value : key.values)
            file += ValueLine(value) + "\n";
    }
    return file;
}

} // namespace carryover::posix::registry

// ---- The calls ---------------------------------------------------------------------------------

// What an HKEY from RegOpenKeyExW points at.
struct HKEY__ {
    // Looked up again at each call, so a handle can outlive its key: once the key is gone, reads
    // and changes through it report ERROR_FILE_NOT_FOUND.
    std::wstring path;
};

namespace {

using namespace carryover::posix;
using registry::FindKey;
using registry::FindValue;
using registry::Key;
using registry::PutValue;
using registry::Registry;
using registry::SameName;
using registry::Value;

// The path of the predefined root handle. That handle is never in the table, so PathOf and
// RegCloseKey test for it before looking there.
constexpr std::wstring_view kLocalMachine = L"HKEY_LOCAL_MACHINE";

// Handles given out and not yet closed, so that a stale or made-up handle is refused rather
// than followed.
class Handles {
  public:
    HKEY Add(std::wstring path) {
        // The table owns the object from here until Remove deletes it.
        HKEY handle = new HKEY__{std::move(path)};
        std::lock_guard lock(mutex);
        live.insert(handle);
        return handle;
    }
    bool Remove(HKEY handle) {
        {
            std::lock_guard lock(mutex);
            // The erase under the lock decides who deletes: of two threads closing the same
            // handle, one gets false and leaves the object alone.
            if (!live.erase(handle))
                return false;
        }
        delete handle;
        return true;
    }
    std::optional<std::wstring> PathOf(HKEY handle) {
        if (handle == HKEY_LOCAL_MACHINE)
            return std::wstring(kLocalMachine);
        std::lock_guard lock(mutex);
        if (!live.contains(handle))
            return std::nullopt;
        // Returns a copy made while the lock is held, so a RegCloseKey in another thread cannot
        // free the path while it is read. The handle is followed only after it was found in the
        // table.
        return handle->path;
    }

  private:
    std::mutex mutex;
    std::unordered_set<HKEY> live;
};

Handles& OpenHandles() {
    static Handles handles;
    return handles;
}

class FileDescriptor {
  public:
    explicit FileDescriptor(int fd) : fd(fd) {}
    ~FileDescriptor() { Close(); }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    explicit operator bool() const { return fd >= 0; }
    int get() const { return fd; }
    // Gives up the descriptor before closing it, so the destructor cannot close it a second time.
    // The result matters to RenameTo, since a write error may show up only at close. Closing when
    // nothing is open counts as success.
    bool Close() {
        int closing = std::exchange(fd, -1);
        return closing < 0 || close(closing) == 0;
    }

  private:
    int fd;
};

// A temporary file that is removed unless it was renamed into place.
class TempFile {
  public:
    explicit TempFile(std::string pattern)
        : path(std::move(pattern)), fd(disk::MakeTemporary(path)) {
        // An empty path means there is nothing to remove; RenameTo uses the same mark once the
        // file has its final name.
        if (!fd)
            path.clear();
    }
    ~TempFile() {
        if (!path.empty())
            disk::Remove(AT_FDCWD, path.c_str(), 0);
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    FileDescriptor& file() { return fd; }
    bool RenameTo(const std::string& target) {
        // Closing comes first, so a file whose close fails is never renamed over the registry. On
        // failure path stays set and the destructor removes the file.
        if (!fd.Close() || disk::Rename(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), 0) != 0)
            return false;
        path.clear();
        return true;
    }

  private:
    std::string path;
    FileDescriptor fd;
};

std::string RegistryFile() {
    return MachineRoot() + "/registry.reg";
}

LONG ReadAll(int fd, std::string& bytes) {
    char chunk[65536];
    for (;;) {
        ssize_t got = read(fd, chunk, sizeof chunk);
        if (got == 0)
            return ERROR_SUCCESS;
        // An interrupted read is simply tried again; any other error ends the load.
        if (got < 0 && errno != EINTR)
            return ERROR_ACCESS_DENIED;
        if (got > 0)
            bytes.append(chunk, static_cast<size_t>(got));
    }
}

// The registry as the file holds it now; a missing file is a registry without keys.
LONG Load(Registry& registry) {
    FileDescriptor fd(open(RegistryFile().c_str(), O_RDONLY | O_CLOEXEC));
    // On a missing file registry is left as the caller passed it, which is empty at each call
    // here. Other errors must not pass for an empty registry, or the next Store would replace a
    // file that merely could not be read.
    if (!fd)
        return errno == ENOENT || errno == ENOTDIR ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
    std::string bytes;
    if (LONG status = ReadAll(fd.get(), bytes))
        return status;
    std::optional<Registry> parsed = registry::Parse(bytes);
    if (!parsed)
        return ERROR_REGISTRY_CORRUPT;
    registry = std::move(*parsed);
    return ERROR_SUCCESS;
}

// Turns an errno from Store into the Windows code its callers return. A missing root folder reads
// as an empty registry in Load, but shows here as ERROR_PATH_NOT_FOUND on the first change.
LONG WriteError(int error) {
    switch (error) {
    case ENOSPC:
    case EDQUOT:
        return ERROR_DISK_FULL;
    case EACCES:
    case EPERM:
    case EROFS:
        return ERROR_ACCESS_DENIED;
    case ENOENT:
    case ENOTDIR:
        return ERROR_PATH_NOT_FOUND;
    default:
        return ERROR_WRITE_FAULT;
    }
}

bool WriteAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t written = disk::Write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno != EINTR)
            return false;
        // A write may take only part of the bytes; the loop goes on with the rest.
        if (written > 0)
            bytes.remove_prefix(static_cast<size_t>(written));
    }
    return true;
}

// The new file keeps the permissions of the one it replaces.
void KeepMode(const std::string& file, int fd) {
    struct stat status;
    // The mask drops the file type bits from st_mode. The first registry file, with nothing to
    // copy from, gets 0644.
    mode_t mode = stat(file.c_str(), &status) == 0 ? status.st_mode & 07777 : 0644;
    disk::ChangeMode(fd, mode);
}

// So that the rename itself survives a crash.
void SyncFolder(const std::string& file) {
    FileDescriptor folder(
        open(file.substr(0, file.rfind('/') + 1).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // A failure is ignored: the new file is already in place, and reporting an error would say the
    // change was not made.
    if (folder)
        disk::Flush(folder.get());
}

// Replaces the whole file at once: readers see the old registry or the new one, never a mix.
LONG Store(const Registry& registry) {
    std::string file = RegistryFile();
    // Made next to the registry file, because a rename is atomic only within one file system.
    TempFile temp(file + ".XXXXXX");
    if (!temp.file())
        return WriteError(errno);
    KeepMode(file, temp.file().get());
    // The data must reach the disk before the rename; otherwise a crash could leave the final name
    // on a file whose contents were never written. In the return, errno is read before the
    // destructor of temp runs and can change it.
    if (!WriteAll(temp.file().get(), registry::Serialise(registry)) ||
        disk::Flush(temp.file().get()) != 0 || !temp.RenameTo(file))
        return WriteError(errno);
    SyncFolder(file);
    return ERROR_SUCCESS;
}

// The backslash right after the prefix is what separates a subkey from a longer name:
// HKEY_LOCAL_MACHINE\SOFTWARE\X is beneath HKEY_LOCAL_MACHINE\SOFTWARE,
// HKEY_LOCAL_MACHINE\SOFTWAREX is not. The size test guards the index.
bool IsBeneath(std::wstring_view path, std::wstring_view key) {
    return path.size() > key.size() && path[key.size()] == L'\\' &&
           SameName(path.substr(0, key.size()), key);
}

// A key exists when it has a section or anything beneath it has; a root always does.
bool KeyExists(const Registry& registry, std::wstring_view path) {
    // A path without a backslash is a root.
    if (path.find(L'\\') == path.npos)
        return true;
    for (const Key& key : registry)
        if (SameName(key.path, path) || IsBeneath(key.path, path))
            return true;
    return false;
}

// The section of an existing key, made before its first subkey when it has none yet.
Key* SectionOf(Registry& registry, std::wstring_view path) {
    if (Key* key = FindKey(registry, path))
        return key;
    if (!KeyExists(registry, path))
        return nullptr;
    // For a root with nothing beneath it this is the end of the vector, and the section is
    // appended.
    auto firstBeneath = std::find_if(registry.begin(), registry.end(),
                                     [&](const Key& key) { return IsBeneath(key.path, path); });
    return &*registry.insert(firstBeneath, Key{std::wstring(path), {}});
}

// A null name means the default value, as an empty one does.
std::wstring_view NameOf(LPCWSTR name) {
    return name ? std::wstring_view(name) : L"";
}

// Reads the registry, lets change alter the key's section and writes the result back.
template <typename Change> LONG Modify(HKEY hKey, Change change) {
    std::optional<std::wstring> path = OpenHandles().PathOf(hKey);
    if (!path)
        return ERROR_INVALID_HANDLE;
    Registry registry;
    if (LONG status = Load(registry))
        return status;
    Key* key = SectionOf(registry, *path);
    if (!key)
        return ERROR_FILE_NOT_FOUND; // deleted since it was opened
    // An error from change returns before Store, so neither its edits nor a section SectionOf just
    // added reach the file.
    if (LONG status = change(*key))
        return status;
    return Store(registry);
}

// Buffers are wchar_t arrays holding one UTF-16 unit each while counts are UTF-16 bytes: byte
// 2k and 2k+1 are the low and high byte of unit k.
void CopyToUnits(const std::vector<std::uint8_t>& bytes, LPBYTE buffer) {
    for (size_t k = 0; 2 * k < bytes.size(); ++k) {
        wchar_t unit = bytes[2 * k];
        if (2 * k + 1 < bytes.size())
            unit |= static_cast<wchar_t>(bytes[2 * k + 1]) << 8;
        std::memcpy(buffer + k * sizeof(wchar_t), &unit, sizeof unit);
    }
}

std::vector<std::uint8_t> CopyFromUnits(const BYTE* buffer, DWORD count) {
    std::vector<std::uint8_t> bytes;
    for (DWORD i = 0; i < count; ++i) {
        wchar_t unit;
        // Byte i sits in unit i / 2, shifted by 8 when i is odd: byte 3 is the high byte of unit
        // 1. With a count of 0 the buffer is not touched, so it may be null.
        std::memcpy(&unit, buffer + i / 2 * sizeof(wchar_t), sizeof unit);
        bytes.push_back(static_cast<std::uint8_t>(unit >> (i % 2 * 8)));
    }
    return bytes;
}

// Opens the key below `hKey`; with `create`, makes it first when it is missing.
LONG OpenKey(HKEY hKey, LPCWSTR lpSubKey, bool create, PHKEY phkResult, LPDWORD disposition) {
    if (!phkResult)
        return ERROR_INVALID_PARAMETER;
    *phkResult = nullptr;
    std::optional<std::wstring> path = OpenHandles().PathOf(hKey);
    if (!path)
        return ERROR_INVALID_HANDLE;
    // A null or empty subkey gives a second, independent handle to the same key.
    if (lpSubKey && *lpSubKey)
        *path += L'\\' + std::wstring(lpSubKey);
    Registry registry;
    if (LONG status = Load(registry))
        return status;
    const bool exists = KeyExists(registry, *path);
    if (!exists && !create)
        return ERROR_FILE_NOT_FOUND;
    if (!exists) {
        // One section is enough even when parents are missing, since KeyExists counts a key with
        // anything beneath it as existing. Creating A\B under a root makes A openable too.
        registry.push_back(Key{*path, {}});
        if (LONG status = Store(registry))
            return status;
    }
    // Reached only after a needed Store succeeded, so a failed creation sets no disposition and
    // gives out no handle.
    if (disposition)
        *disposition = exists ? REG_OPENED_EXISTING_KEY : REG_CREATED_NEW_KEY;
    *phkResult = OpenHandles().Add(std::move(*path));
    return ERROR_SUCCESS;
}

} // namespace

// The options and the access rights asked for are ignored.
LONG RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, REGSAM, PHKEY phkResult) {
    return OpenKey(hKey, lpSubKey, false, phkResult, nullptr);
}

LONG RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType,
                      LPBYTE lpData, LPDWORD lpcbData) {
    std::optional<std::wstring> path = OpenHandles().PathOf(hKey);
    if (!path)
        return ERROR_INVALID_HANDLE;
    if (lpReserved || (lpData && !lpcbData))
        return ERROR_INVALID_PARAMETER;
    Registry registry;
    if (LONG status = Load(registry))
        return status;
    Key* key = FindKey(registry, *path);
    // A key that exists only through its subkeys has no section and so no values; the answer is
    // the same as for a missing value.
    Value* value = key ? FindValue(*key, NameOf(lpValueName)) : nullptr;
    if (!value)
        return ERROR_FILE_NOT_FOUND;
    DWORD size = static_cast<DWORD>(value->data.size());
    // Must be worked out before *lpcbData is overwritten below. With 6 bytes stored and room for
    // 4, nothing is copied, the count becomes 6 and the result is ERROR_MORE_DATA. With a null
    // lpData the same call just reports type and size and succeeds. Counts are UTF-16 bytes, not
    // bytes of the wchar_t buffer.
    bool fits = !lpcbData || size <= *lpcbData;
    if (lpData && fits)
        CopyToUnits(value->data, lpData);
    if (lpcbData)
        *lpcbData = size;
    if (lpType)
        *lpType = value->type;
    return lpData && !fits ? ERROR_MORE_DATA : ERROR_SUCCESS;
}

LONG RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD, DWORD dwType, const BYTE* lpData,
                    DWORD cbData) {
    // Checked before CopyFromUnits, which would read through the null pointer.
    if (!lpData && cbData)
        return ERROR_INVALID_PARAMETER;
    std::vector<std::uint8_t> data = CopyFromUnits(lpData, cbData);
    return Modify(hKey, [&](Key& key) {
        // Moving data out is fine because Modify calls this at most once. Type and bytes are taken
        // as given, without a check that they fit each other.
        PutValue(key, Value{std::wstring(NameOf(lpValueName)), dwType, std::move(data)});
        return ERROR_SUCCESS;
    });
}

LONG RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName) {
    return Modify(hKey, [&](Key& key) {
        Value* value = FindValue(key, NameOf(lpValueName));
        if (!value)
            return ERROR_FILE_NOT_FOUND;
        // The pointer's distance from the start of the vector gives the position to erase.
        key.values.erase(key.values.begin() + (value - key.values.data()));
        return ERROR_SUCCESS;
    });
}

LONG RegCloseKey(HKEY hKey) {
    // Closing the root succeeds and changes nothing, so it can be used again afterwards.
    if (hKey == HKEY_LOCAL_MACHINE || OpenHandles().Remove(hKey))
        return ERROR_SUCCESS;
    return ERROR_INVALID_HANDLE;
}

LONG RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, LPWSTR, DWORD, REGSAM,
                     const SECURITY_ATTRIBUTES* lpSecurityAttributes, PHKEY phkResult,
                     LPDWORD lpdwDisposition) {
    // Security attributes are refused, not ignored, so a caller cannot believe they were applied.
    if (lpSecurityAttributes)
        return ERROR_INVALID_PARAMETER;
    return OpenKey(hKey, lpSubKey, true, phkResult, lpdwDisposition);
}

LONG RegFlushKey(HKEY hKey) {
    // Nothing is left to write, since Store flushes before a changing call returns; only the
    // handle is checked.
    return OpenHandles().PathOf(hKey) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}
