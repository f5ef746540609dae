/*
 * Exercises a Windows-style registry API on POSIX, where keys and values live in one text file,
 * registry.reg, inside the folder that CARRYOVER_ROOT names. Tests prepare that file by hand, call
 * the API through a RegKey or a raw handle, then check the status and bytes returned or what is
 * left in the file. Value data travels as little-endian UTF-16 bytes, which Query and Set convert
 * from and to buffers of wchar_t. The fixture has to set CARRYOVER_ROOT before a test's first
 * call. The last test leaves the API out and checks the file's parser and serialiser against each
 * other.
 */
#include "platform/posix/machine.h"
#include "platform/posix/registry_file.h"
#include "platform/reg_key.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
namespace file = carryover::posix::registry;

using Bytes = std::vector<std::uint8_t>;

// The same key as in kSection, without its root. Tests that write kSection and open kKey rely on
// RegKey::Open looking under HKEY_LOCAL_MACHINE.
constexpr wchar_t kKey[] = L"SOFTWARE\\NORVAKE\\DAXO";
const std::string kHeader = "Windows Registry Editor Version 5.00\n";
const std::string kSection = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\NORVAKE\\DAXO]\n";

// Writes the low 16 bits of each unit, low byte first, so L"A" becomes 41 00 and, with the
// terminator, 41 00 00 00. A character above U+FFFF must be passed as two surrogates, because
// higher bits of a wchar_t are dropped.
Bytes Utf16(std::wstring_view units, bool terminated = true) {
    Bytes bytes;
    for (wchar_t unit : units) {
        bytes.push_back(static_cast<std::uint8_t>(unit));
        bytes.push_back(static_cast<std::uint8_t>(unit >> 8));
    }
    if (terminated)
        bytes.insert(bytes.end(), {0, 0});
    return bytes;
}

// The program's buffers hold one UTF-16 unit per wchar_t; counts are UTF-16 bytes.
std::vector<wchar_t> AsUnits(const Bytes& bytes) {
    // Rounds up so that an odd last byte gets a unit of its own with a zero upper half: 41 00 42
    // becomes the two units 0x0041 and 0x0042.
    std::vector<wchar_t> units((bytes.size() + 1) / 2, 0);
    for (size_t i = 0; i < bytes.size(); ++i)
        units[i / 2] |= static_cast<wchar_t>(bytes[i]) << (i % 2 * 8);
    return units;
}

// Here count is in bytes, not units. A count of 3 takes both halves of units[0] and the low half
// of units[1], which undoes AsUnits for odd sizes too.
Bytes FromUnits(const wchar_t* units, size_t count) {
    Bytes bytes;
    for (size_t i = 0; i < count; ++i)
        bytes.push_back(static_cast<std::uint8_t>(units[i / 2] >> (i % 2 * 8)));
    return bytes;
}

// Outcome of one query. The data is filled in only on success, so an empty vector means an empty
// value only when status is ERROR_SUCCESS.
struct Read {
    LONG status;
    DWORD type;
    Bytes data;
};

// Reads one value with room for 1024 bytes. A longer value comes back as ERROR_MORE_DATA, so tests
// that need its bytes must call the API themselves.
Read Query(HKEY key, const wchar_t* name) {
    // Has 1024 units although count offers 1024 bytes, so a full read fills just the first 512
    // units.
    std::vector<wchar_t> buffer(1024, 0);
    // A value no test expects, so a successful call that forgets to report the type fails the
    // comparison.
    DWORD type = 0xDEAD;
    DWORD count = 1024;
    LONG status = RegQueryValueExW(key, name, nullptr, &type,
                                   reinterpret_cast<LPBYTE>(buffer.data()), &count);
    // After a failure count may exceed what the buffer holds, as with 1026 for a value that is too
    // long, so it must not be used to take bytes out.
    if (status != ERROR_SUCCESS)
        return {status, type, {}};
    return {status, type, FromUnits(buffer.data(), count)};
}

// Passes the size of the byte vector rather than of the padded units, so an odd count reaches the
// API as odd.
LONG Set(HKEY key, const wchar_t* name, DWORD type, const Bytes& data) {
    std::vector<wchar_t> units = AsUnits(data);
    return RegSetValueExW(key, name, 0, type, reinterpret_cast<const BYTE*>(units.data()),
                          static_cast<DWORD>(data.size()));
}

// Each test has a machine of its own: a fresh folder named by CARRYOVER_ROOT.
class RegistryTest : public testing::Test {
  protected:
    void SetUp() override {
        // A writable array, because mkdtemp replaces the X characters in place with the name it
        // picked.
        char pattern[] = "/tmp/registry_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
        // Must run before setenv, which overwrites the old value. An empty savedRoot later tells
        // TearDown that the variable was not set at all.
        if (const char* previous = std::getenv("CARRYOVER_ROOT"))
            savedRoot = previous;
        setenv("CARRYOVER_ROOT", root.c_str(), 1);
    }
    void TearDown() override {
        if (savedRoot)
            setenv("CARRYOVER_ROOT", savedRoot->c_str(), 1);
        else
            unsetenv("CARRYOVER_ROOT");
        fs::remove_all(root);
    }

    std::string Path() const { return root + "/registry.reg"; }
    // The stream is a temporary that closes at the end of the statement, so the bytes have reached
    // the file before the next registry call reads it.
    void Write(const std::string& bytes) const {
        std::ofstream(Path(), std::ios::binary | std::ios::trunc) << bytes;
    }
    // Puts the lines straight under kSection. The caller supplies the line breaks, and an empty
    // string gives a key that exists but has no values.
    void WriteValues(const std::string& lines) const { Write(kHeader + "\n" + kSection + lines); }
    std::string Contents() const {
        std::ifstream in(Path(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // A value of kKey through a key opened for this one read.
    Read QueryValue(const wchar_t* name) const {
        RegKey key;
        LONG status = key.Open(kKey, KEY_READ);
        // A failed open is returned as the status of the read, so a missing key and a missing
        // value look the same to the caller.
        if (status != ERROR_SUCCESS)
            return {status, 0, {}};
        return Query(key.get(), name);
    }

    std::string root;
    std::optional<std::string> savedRoot;
};

// Each form of value line must give the right type and exact bytes. Text in quotes gains a
// terminator, so "" reads as 00 00, while hex(1) data is returned as written, without one being
// added. A dword is stored low byte first: 0000001f gives 1F 00 00 00. The four UTF-8 bytes F0 9F
// 98 80 become the surrogates D83D DE00. The default value, written as @, answers to both a null
// and an empty name.
TEST_F(RegistryTest, ReadsEachValueForm) {
    struct Case {
        std::string line;
        const wchar_t* name;
        DWORD type;
        Bytes data;
    };
    const Case cases[] = {
        {R"("V"="a\\b \"q\"")", L"V", REG_SZ, Utf16(L"a\\b \"q\"")},
        {R"("V"="")", L"V", REG_SZ, {0, 0}},
        {"\"V\"=\"gr\xC3\xBC\xC3\x9F \xF0\x9F\x98\x80\"", L"V", REG_SZ,
         Utf16(L"gr\u00FC\u00DF \xD83D\xDE00")},
        {R"("V"=hex(1):41,00,42,00)", L"V", REG_SZ, {0x41, 0, 0x42, 0}},
        {R"("V"=dword:0000001f)", L"V", REG_DWORD, {0x1F, 0, 0, 0}},
        {R"("V"=hex:de,ad,be,ef)", L"V", REG_BINARY, {0xDE, 0xAD, 0xBE, 0xEF}},
        {R"("V"=hex:)", L"V", REG_BINARY, {}},
        {"\"V\"=hex(7):41,00,00,\\\n  00,00,\\\n  00", L"V", REG_MULTI_SZ, {0x41, 0, 0, 0, 0, 0}},
        {R"("V"=hex(b):01,02,03,04,05,06,07,08)", L"V", REG_QWORD, {1, 2, 3, 4, 5, 6, 7, 8}},
        {R"("V"=hex(0):7f)", L"V", REG_NONE, {0x7F}},
        {R"(@="d")", nullptr, REG_SZ, Utf16(L"d")},
        {R"(@="d")", L"", REG_SZ, Utf16(L"d")},
        {R"("a\"b\\c"=dword:00000001)", L"a\"b\\c", REG_DWORD, {1, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // The comment and the empty line stand inside the section, so the parser has to skip them
        // without losing the current key.
        WriteValues("; a comment\n\n" + c.line + "\n");
        Read read = QueryValue(c.name);
        ASSERT_EQ(read.status, ERROR_SUCCESS);
        EXPECT_EQ(read.type, c.type);
        EXPECT_EQ(read.data, c.data);
    }
}

TEST_F(RegistryTest, ReadsEachFileEncoding) {
    const std::string text = kHeader + "\n" + kSection +
                             "\"Text\"=\"\xC3\xA9t\xC3\xA9\"\n"
                             "\"Multi\"=hex(7):41,00,\\\n  00,00,00,00\n";
    // Also changes the break after the backslash in Multi, so a continued line is tested with CRLF
    // as well.
    auto crlf = [](const std::string& lf) {
        std::string out;
        for (char c : lf)
            out += c == '\n' ? std::string("\r\n") : std::string(1, c);
        return out;
    };
    auto utf16 = [](const std::string& utf8) {
        // No terminator here, since it would end up in the file as a stray zero unit after the
        // last line.
        Bytes bytes = Utf16(carryover::posix::FromUtf8(utf8), false);
        return "\xFF\xFE" + std::string(bytes.begin(), bytes.end());
    };
    const std::pair<const char*, std::string> files[] = {
        {"UTF-8", text},
        {"UTF-8 with BOM", "\xEF\xBB\xBF" + text},
        {"UTF-8 with CRLF", crlf(text)},
        {"UTF-16LE with BOM", utf16(crlf(text))},
    };
    for (const auto& [encoding, bytes] : files) {
        SCOPED_TRACE(encoding);
        Write(bytes);
        Read text = QueryValue(L"Text");
        ASSERT_EQ(text.status, ERROR_SUCCESS);
        EXPECT_EQ(text.data, Utf16(L"\u00E9t\u00E9"));
        Read multi = QueryValue(L"Multi");
        ASSERT_EQ(multi.status, ERROR_SUCCESS);
        EXPECT_EQ(multi.type, static_cast<DWORD>(REG_MULTI_SZ));
        EXPECT_EQ(multi.data, Bytes({0x41, 0, 0, 0, 0, 0}));
    }
}

// Keys match whole path parts without regard to case. DA is the start of DAXO as a string but not
// a key, and a parent exists as soon as one of its subkeys has a section.
TEST_F(RegistryTest, OpensOnlyKeysThatExist) {
    Write(kHeader + "\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\NORVAKE\\DAXO\\Sub]\n\"X\"=dword:00000001\n" +
          "[HKEY_CURRENT_USER\\SOFTWARE\\Other]\n");
    const std::string before = Contents();
    const std::pair<const wchar_t*, LONG> cases[] = {
        {L"SOFTWARE\\NORVAKE\\DAXO\\Sub", ERROR_SUCCESS},
        {L"software\\norvake\\daxo\\SUB", ERROR_SUCCESS},
        {L"SOFTWARE\\NORVAKE\\DAXO", ERROR_SUCCESS}, // known by its subkey alone
        {L"SOFTWARE\\NORVAKE\\DA", ERROR_FILE_NOT_FOUND},
        {L"SOFTWARE\\NORVAKE\\DAXO\\Sub\\Deeper", ERROR_FILE_NOT_FOUND},
        {L"SOFTWARE\\Other", ERROR_FILE_NOT_FOUND}, // under another root
    };
    for (const auto& [subKey, expected] : cases) {
        SCOPED_TRACE(carryover::posix::ToUtf8(subKey));
        // Starts as a non-null dummy, so a failed open has to clear it to pass the check below.
        HKEY key = reinterpret_cast<HKEY>(1);
        EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, subKey, 0, KEY_READ, &key), expected);
        EXPECT_EQ(key != nullptr, expected == ERROR_SUCCESS);
        if (key) {
            EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
        }
    }
    // Opening, whether it succeeds or fails, must not write to the file, not even to add the
    // section that DAXO lacks.
    EXPECT_EQ(Contents(), before);
}

// Without a file, an open that asks for write access still fails and must not create one.
TEST_F(RegistryTest, MissingFileIsARegistryWithoutKeys) {
    RegKey key;
    EXPECT_EQ(key.Open(kKey, KEY_READ | KEY_WRITE), ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(fs::exists(Path()));
}

TEST_F(RegistryTest, UnreadableFileIsAccessDenied) {
    fs::create_directory(Path()); // unreadable as a file even for root
    RegKey key;
    EXPECT_EQ(key.Open(kKey, KEY_READ), ERROR_ACCESS_DENIED);
}

TEST_F(RegistryTest, QueryOfMissingValueIsNotFound) {
    WriteValues("\"Other\"=\"x\"\n");
    EXPECT_EQ(QueryValue(L"Missing").status, ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(QueryValue(nullptr).status, ERROR_FILE_NOT_FOUND); // no default value either
}

// The count passed in limits the bytes written and comes back as the value's size. 1024 bytes fit
// exactly, while 1026, one unit more, must fail and leave the buffer alone.
TEST_F(RegistryTest, DataMustFitTheGivenCount) {
    Bytes exact(1024, 0x41);
    Bytes over(1026, 0x42);
    RegKey key;
    WriteValues("");
    ASSERT_EQ(key.Open(kKey, KEY_READ | KEY_WRITE), ERROR_SUCCESS);
    ASSERT_EQ(Set(key.get(), L"Exact", REG_BINARY, exact), ERROR_SUCCESS);
    ASSERT_EQ(Set(key.get(), L"Over", REG_BINARY, over), ERROR_SUCCESS);

    std::vector<wchar_t> buffer(1024, 0);
    DWORD count = 1024;
    ASSERT_EQ(RegQueryValueExW(key.get(), L"Exact", nullptr, nullptr,
                               reinterpret_cast<LPBYTE>(buffer.data()), &count),
              ERROR_SUCCESS);
    EXPECT_EQ(count, 1024u);
    EXPECT_EQ(FromUnits(buffer.data(), count), exact);
    // The 1024 bytes fill units 0 to 511, so units 512 to 1023 must still be zero. Treating the
    // count as units would reach into them.
    EXPECT_EQ(std::count(buffer.begin() + 512, buffer.end(), 0), 512); // no unit past the data

    // Only the buffer is reset. The count still holds 1024 from the first read and serves as the
    // limit for the second.
    std::fill(buffer.begin(), buffer.end(), 0);
    DWORD type = 0;
    EXPECT_EQ(RegQueryValueExW(key.get(), L"Over", nullptr, &type,
                               reinterpret_cast<LPBYTE>(buffer.data()), &count),
              ERROR_MORE_DATA);
    // On ERROR_MORE_DATA the count gives the size needed, so a caller can retry with a larger
    // buffer.
    EXPECT_EQ(count, 1026u);
    EXPECT_EQ(std::count(buffer.begin(), buffer.end(), 0), 1024); // left as it was
}

// Bytes must survive the trip through the file even where they do not suit their type. The quoted
// and dword forms are used only when they can express the data exactly. Zero bytes of text become
// hex(1): because "" would read back as 00 00, and a dword of two bytes becomes hex(4):01,02.
TEST_F(RegistryTest, SetThenQueryKeepsTypeAndBytes) {
    struct Case {
        const char* what;
        DWORD type;
        Bytes data;
        std::string line; // how the file shows it, when that matters
    };
    const Case cases[] = {
        {"text", REG_SZ, Utf16(L"C:\\Data \"x\""), R"("V"="C:\\Data \"x\"")"},
        {"empty text", REG_SZ, {}, R"("V"=hex(1):)"},
        {"512 units without terminator", REG_SZ, Utf16(std::wstring(512, L'z'), false), ""},
        {"odd byte count", REG_SZ, {0x41, 0, 0x42}, ""},
        {"only a terminator", REG_SZ, {0, 0}, R"("V"="")"},
        {"terminator inside", REG_SZ, Utf16(std::wstring(L"a\0b", 3)), ""},
        {"line breaks", REG_SZ, Utf16(L"a\r\nb"), R"("V"=hex(1):61,00,0d,00,0a,00,62,00,00,00)"},
        {"non-ASCII with a surrogate pair", REG_SZ, Utf16(L"\u00E9\u4E2D\xD83D\xDE00"), ""},
        {"lone surrogate", REG_SZ, Utf16(L"a\xDC00z"), ""},
        {"dword", REG_DWORD, {0x1F, 0, 0, 0}, R"("V"=dword:0000001f)"},
        {"short dword", REG_DWORD, {1, 2}, R"("V"=hex(4):01,02)"},
        {"binary", REG_BINARY, {0, 0xFF, 0x80}, R"("V"=hex:00,ff,80)"},
        {"any type", 0x12345, {9}, R"("V"=hex(12345):09)"},
    };
    WriteValues("");
    // The cases all write the same value, so each one also replaces data of another size or type
    // left by the case before it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RegKey key;
        ASSERT_EQ(key.Open(kKey, KEY_WRITE), ERROR_SUCCESS);
        ASSERT_EQ(Set(key.get(), L"V", c.type, c.data), ERROR_SUCCESS);
        Read read = QueryValue(L"V");
        ASSERT_EQ(read.status, ERROR_SUCCESS);
        EXPECT_EQ(read.type, c.type);
        EXPECT_EQ(read.data, c.data);
        if (!c.line.empty()) {
            // The line breaks on both sides make this match a whole line, not part of a longer
            // one.
            EXPECT_NE(Contents().find("\n" + c.line + "\n"), std::string::npos) << Contents();
        }
    }
}

TEST_F(RegistryTest, SetOnKeyKnownOnlyByItsSubkeyAddsItsSection) {
    Write(kHeader + "\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\NORVAKE\\DAXO\\Sub]\n\"X\"=\"x\"\n");
    RegKey key;
    ASSERT_EQ(key.Open(kKey, KEY_WRITE), ERROR_SUCCESS);
    ASSERT_EQ(Set(key.get(), L"V", REG_SZ, Utf16(L"v")), ERROR_SUCCESS);
    // The new section goes in front of the subkey's, and the subkey's own lines stay as they were.
    EXPECT_EQ(Contents(), kHeader + "\n" + kSection + "\"V\"=\"v\"\n\n" +
                              "[HKEY_LOCAL_MACHINE\\SOFTWARE\\NORVAKE\\DAXO\\Sub]\n\"X\"=\"x\"\n");
}

TEST_F(RegistryTest, DeleteRemovesOnlyThatValue) {
    WriteValues("\"Gone\"=\"x\"\n\"Kept\"=\"y\"\n");
    RegKey key;
    ASSERT_EQ(key.Open(kKey, KEY_WRITE), ERROR_SUCCESS);
    // Deletes under another spelling than the file's. The second delete below must then find
    // nothing, as a missing value is an error and not a silent success.
    EXPECT_EQ(RegDeleteValueW(key.get(), L"gone"), ERROR_SUCCESS);
    EXPECT_EQ(QueryValue(L"Gone").status, ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(QueryValue(L"Kept").data, Utf16(L"y"));
    EXPECT_EQ(RegDeleteValueW(key.get(), L"Gone"), ERROR_FILE_NOT_FOUND);
}

// Lookups ignore case, but the spelling in the file wins: writing through a lower-case key path
// and value name changes only the data.
TEST_F(RegistryTest, NamesIgnoreCaseAndKeepTheirSpelling) {
    WriteValues("\"MyValue\"=\"old\"\n");
    EXPECT_EQ(QueryValue(L"MYVALUE").data, Utf16(L"old"));
    RegKey key;
    ASSERT_EQ(key.Open(L"software\\norvake\\daxo", KEY_WRITE), ERROR_SUCCESS);
    ASSERT_EQ(Set(key.get(), L"myvalue", REG_SZ, Utf16(L"new")), ERROR_SUCCESS);
    EXPECT_EQ(Contents(), kHeader + "\n" + kSection + "\"MyValue\"=\"new\"\n");
}

// An open key must not hold on to values read earlier. The same handle sees the new text after the
// file is replaced beneath it.
TEST_F(RegistryTest, EachCallSeesTheFileAsItIsNow) {
    WriteValues("\"V\"=\"first\"\n");
    RegKey key;
    ASSERT_EQ(key.Open(kKey, KEY_READ), ERROR_SUCCESS);
    EXPECT_EQ(Query(key.get(), L"V").data, Utf16(L"first"));
    WriteValues("\"V\"=\"second\"\n"); // as another process would
    EXPECT_EQ(Query(key.get(), L"V").data, Utf16(L"second"));
}

// One bad line makes the whole file unusable, including values before it that could be read. An
// empty file counts as corrupt, unlike a missing one, which is a registry without keys. Among the
// rejected lines are a byte of three digits, a dword of nine, a lone backslash before T, a
// continuation with nothing after it, and the forms with a minus sign that ask for deletion.
TEST_F(RegistryTest, CorruptFileFailsEveryCallAndIsLeftAsItIs) {
    const std::string body = kSection + "\"V\"=\"x\"\n";
    const std::string files[] = {
        "",
        "Windows Registry Editor Version 4.00\n" + body,
        "REGEDIT4\n" + body,
        kHeader + "\"V\"=\"value before any key\"\n" + body,
        kHeader + body + "garbage\n",
        kHeader + body + "\"W\"=hex:0g\n",
        kHeader + body + "\"W\"=hex:100\n",
        kHeader + body + "\"W\"=hex:00,,01\n",
        kHeader + body + "\"W\"=hex(zz):00\n",
        kHeader + body + "\"W\"=dword:123456789\n",
        kHeader + body + "\"W\"=\"unterminated\n",
        kHeader + body + "\"W\"=\"C:\\Temp\"\n",
        kHeader + body + "\"W\"=\"x\" trailing\n",
        kHeader + body + "\"W\"=hex:00,\\\n",
        kHeader + body + "\"W\"=-\n",
        kHeader + body + "[-HKEY_LOCAL_MACHINE\\SOFTWARE]\n",
        "\xFE\xFF" + kHeader + body,
    };
    for (const std::string& corrupt : files) {
        SCOPED_TRACE(corrupt);
        WriteValues("\"V\"=\"x\"\n");
        RegKey key;
        // Opened while the file is still good, because an open on a corrupt file fails and there
        // would be no handle to test the other calls with.
        ASSERT_EQ(key.Open(kKey, KEY_READ | KEY_WRITE), ERROR_SUCCESS);
        Write(corrupt);

        RegKey again;
        EXPECT_EQ(again.Open(kKey, KEY_READ), ERROR_REGISTRY_CORRUPT);
        EXPECT_EQ(Query(key.get(), L"V").status, ERROR_REGISTRY_CORRUPT);
        EXPECT_EQ(Set(key.get(), L"V", REG_SZ, Utf16(L"y")), ERROR_REGISTRY_CORRUPT);
        EXPECT_EQ(RegDeleteValueW(key.get(), L"V"), ERROR_REGISTRY_CORRUPT);
        // Set and delete must refuse instead of rewriting, since a rewrite would drop whatever
        // could not be parsed.
        EXPECT_EQ(Contents(), corrupt);
    }
}

TEST_F(RegistryTest, RewriteReplacesTheFileWhole) {
    WriteValues("\"V\"=\"x\"\n");
    // Differs from the 0644 that a new file commonly gets, so a rewrite that puts a new file in
    // place without copying the mode shows up.
    ASSERT_EQ(chmod(Path().c_str(), 0640), 0);
    RegKey key;
    ASSERT_EQ(key.Open(kKey, KEY_WRITE), ERROR_SUCCESS);
    ASSERT_EQ(Set(key.get(), L"V", REG_SZ, Utf16(L"y")), ERROR_SUCCESS);
    ASSERT_EQ(RegDeleteValueW(key.get(), L"V"), ERROR_SUCCESS);

    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(root))
        names.push_back(entry.path().filename());
    // Nothing but the registry may remain in the folder after the two rewrites, so a temporary or
    // backup file left behind fails here.
    EXPECT_EQ(names, std::vector<std::string>{"registry.reg"});
    struct stat status;
    ASSERT_EQ(stat(Path().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0640u);
}

// Changes one value and adds another, then compares parsed contents rather than text. Layout, such
// as the comment line or where long data is broken, is therefore not part of what is promised
// here.
TEST_F(RegistryTest, RewriteKeepsUntouchedKeysAndValues) {
    const std::string before = kHeader +
                               "\n; exported by hand\n"
                               "[HKEY_CURRENT_USER\\Other]\n"
                               "\"Keep\"=hex(2):25,00,54,00,4d,00,50,00,25,00,00,00\n"
                               "\n" +
                               kSection +
                               "\"Bin\"=hex:00,ff\n"
                               "\"Multi\"=hex(7):41,00,00,00,\\\n"
                               "  00,00\n"
                               "\"NoEnd\"=hex(1):41,00\n"
                               "\"Count\"=dword:0000002a\n"
                               "\"Odd\"=hex(1):41,00,42\n"
                               "@=\"default\"\n"
                               "\"Path\"=\"C:\\\\Data \\\"x\\\"\"\n"
                               "\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\NORVAKE\\DAXO\\Sub]\n"
                               "\"Q\"=hex(b):01,02,03,04,05,06,07,08\n";
    Write(before);
    RegKey key;
    ASSERT_EQ(key.Open(kKey, KEY_WRITE), ERROR_SUCCESS);
    ASSERT_EQ(Set(key.get(), L"count", REG_SZ, Utf16(L"now text")), ERROR_SUCCESS);
    ASSERT_EQ(Set(key.get(), L"Added", REG_BINARY, {7}), ERROR_SUCCESS);

    std::optional<file::Registry> expected = file::Parse(before);
    ASSERT_TRUE(expected);
    // Keys keep the order of the file: Other is 0, DAXO is 1 and Sub is 2.
    file::Key& daxo = (*expected)[1];
    // Bin, Multi and NoEnd come first, so Count is number 3. It keeps its place and its capital C
    // although it was set as "count", while a new value goes to the end of its key.
    daxo.values[3] = {L"Count", REG_SZ, Utf16(L"now text")};
    daxo.values.push_back({L"Added", REG_BINARY, {7}});
    EXPECT_EQ(file::Parse(Contents()), expected) << Contents();
}

// A handle that was closed must be refused like a null one by each call, including a second close,
// so closed handles have to be recognised by their old value.
TEST_F(RegistryTest, RefusesHandlesItDidNotGiveOut) {
    WriteValues("\"V\"=\"x\"\n");
    HKEY closed = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, KEY_READ, &closed), ERROR_SUCCESS);
    ASSERT_EQ(RegCloseKey(closed), ERROR_SUCCESS);
    for (HKEY key : {HKEY(nullptr), closed}) {
        HKEY sub = nullptr;
        EXPECT_EQ(RegOpenKeyExW(key, L"X", 0, KEY_READ, &sub), ERROR_INVALID_HANDLE);
        EXPECT_EQ(Query(key, L"V").status, ERROR_INVALID_HANDLE);
        EXPECT_EQ(Set(key, L"V", REG_SZ, Utf16(L"y")), ERROR_INVALID_HANDLE);
        EXPECT_EQ(RegDeleteValueW(key, L"V"), ERROR_INVALID_HANDLE);
        EXPECT_EQ(RegCloseKey(key), ERROR_INVALID_HANDLE);
    }
}

// Whatever the program stores must come back from the file as it was.
TEST(RegistryFile, SerialiseThenParseKeepsEveryValue) {
    // Runs from 00 to FF and then from 00 to 2B, so each possible byte occurs at least once.
    Bytes wide(300);
    for (size_t i = 0; i < wide.size(); ++i)
        wide[i] = static_cast<std::uint8_t>(i);
    // Names and data chosen to clash with the file's own syntax. A value named "@" must not turn
    // into the default value, whose name is empty; line breaks and quotes in names must not end
    // the line or the name; and the bracket in a]b must not end the section header. An empty dword
    // and a single byte of text have no plain form but must keep their type and size.
    const file::Registry registry = {
        {L"HKEY_LOCAL_MACHINE\\SOFTWARE\\NORVAKE\\DAXO",
         {
             {L"", REG_SZ, Utf16(L"default")},
             {L"quote\" back\\slash", REG_SZ, Utf16(L"\"\\")},
             {L"line\nbreak\r", REG_DWORD, {1, 2, 3, 4}},
             {L"\u00E9\xD83D\xDE00\xDC00", REG_SZ, Utf16(L"\u00E9\xD83D\xDE00")},
             {L"@", REG_SZ, {}},
             {L"wide", REG_BINARY, wide},
             {L"wide text", REG_SZ, Utf16(std::wstring(400, L'w'), false)},
             {L"odd", REG_SZ, {0x41}},
             {L"nul inside", REG_SZ, Utf16(std::wstring(L"a\0", 2))},
             {L"empty binary", REG_BINARY, {}},
             {L"short dword", REG_DWORD, {}},
             {L"largest type", 0xFFFFFFFF, {1}},
         }},
        {L"HKEY_CURRENT_USER\\Empty", {}},
        {L"HKEY_LOCAL_MACHINE\\a]b", {{L"x", REG_NONE, {0}}}},
    };
    EXPECT_EQ(file::Parse(file::Serialise(registry)), registry) << file::Serialise(registry);
}

} // namespace
