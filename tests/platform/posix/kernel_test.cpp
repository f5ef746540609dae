#include "platform/posix/machine.h"
#include "platform/posix/process.h"
#include "platform/posix/winapi.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using carryover::posix::FromUtf8;

// Sets or unsets an environment variable for the life of a test.
class ScopedEnv {
  public:
    // Saves the old value before overwriting it; a null value unsets the variable. Guards on the
    // same name may nest, since they unwind in reverse order.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        // The text is copied at once, because the pointer from getenv may no longer hold the old
        // value after setenv or unsetenv.
        if (const char* old = std::getenv(name))
            saved_ = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    // A copy would restore the variable a second time, at the wrong moment.
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv() {
        if (saved_)
            setenv(name_.c_str(), saved_->c_str(), 1);
        else
            unsetenv(name_.c_str());
    }

  private:
    std::string name_;
    // No value means the variable was unset, which differs from set but empty: the destructor
    // unsets it in the first case and puts back an empty text in the second.
    std::optional<std::string> saved_;
};

// A fresh stand-in machine per test, with an empty drive C.
class MachineTest : public ::testing::Test {
  protected:
    // CARRYOVER_ROOT is set from root_, so root_ has to be declared, and thereby initialized,
    // before machine_.
    MachineTest() : root_(MakeTempFolder()), machine_("CARRYOVER_ROOT", root_.c_str()) {
        fs::create_directory(root_ / "C");
    }
    // The body runs before the members are destroyed, so the folder goes while CARRYOVER_ROOT
    // still names it; machine_ then restores the variable.
    ~MachineTest() override { fs::remove_all(root_); }

    // Give the path without a leading '/': joining an absolute path would drop the root and reach
    // the real file system.
    fs::path OnC(const std::string& relative) const { return root_ / "C" / relative; }

    void WriteFile(const fs::path& path, const std::string& text) const {
        // The temporary stream closes at the end of this statement, so the text is in the file
        // before the next call reads it. Missing parent folders are not made.
        std::ofstream(path, std::ios::binary) << text;
    }

    std::string ReadFile(const fs::path& path) const {
        std::ostringstream text;
        // An empty or missing file inserts nothing and yields an empty string, so a test that must
        // tell the two apart has to check existence as well.
        text << std::ifstream(path, std::ios::binary).rdbuf();
        return text.str();
    }

  private:
    static fs::path MakeTempFolder() {
        std::string pattern = (fs::temp_directory_path() / "kernel-test-XXXXXX").string();
        // mkdtemp fills in the X characters inside pattern and returns a pointer into it; the path
        // is built from that before pattern goes out of scope.
        return mkdtemp(pattern.data());
    }

    fs::path root_;
    ScopedEnv machine_;
};

// ---- Profiles -------------------------------------------------------------------------------

constexpr const char* kProfile = "; trace settings\n"
                                 "[Log]\n"
                                 "Level = 2\n"
                                 "level = 3\n"
                                 "  Destination=4\n"
                                 "; Destination=1\n"
                                 "Quoted=\"C:\\x y\"\n"
                                 "Single='z'\r\n"
                                 "Mixed=\"a'\n"
                                 "Semicolon=a ; b\n"
                                 "Empty=\n"
                                 "Number=12abc\n"
                                 "Negative=-3\n"
                                 "Plus=+7\n"
                                 "Word=abc\n"
                                 "QuotedNumber=\"42\"\n"
                                 "[ Other ]\n"
                                 "Key=other\n";

class KernelProfileTest : public MachineTest {
  protected:
    // The long key is appended after the last line of kProfile and so belongs to [ Other ], not
    // [Log]. kLong is ready here because member initializers run before the constructor's body.
    KernelProfileTest() {
        fs::create_directory(OnC("cfg"));
        WriteFile(OnC("cfg/DbgLog.ini"), std::string(kProfile) + "Long=" + kLong + "\n");
    }

    static constexpr const wchar_t* kFile = L"C:\\cfg\\DbgLog.ini";
    const std::string kLong = std::string(250, 'v'); // beyond the parser's own line length
};

// One lookup and its result; a null fallback is a valid input and stands for an empty text.
struct StringCase {
    const wchar_t* section;
    const wchar_t* key;
    const wchar_t* fallback;
    const wchar_t* expected;
};

TEST_F(KernelProfileTest, ReadsTextsAsWindowsDoes) {
    const StringCase cases[] = {
        {L"LOG", L"LEVEL", L"d", L"2"},        // names ignore case; the first key wins
        {L"log", L"Destination", L"d", L"4"},  // an indented key is a key
        {L"Log", L"Quoted", L"d", L"C:\\x y"}, // matching quotes go
        {L"Log", L"Single", L"d", L"z"},       //
        {L"Log", L"Mixed", L"d", L"\"a'"},     // unmatched quotes stay
        {L"Log", L"Empty", L"d", L""},         // present but empty is not missing
        {L"Other", L"key", L"d", L"other"},    // blanks around a section name
        {L"Log", L"Missing", L"d", L"d"},      //
        {L"Nowhere", L"Level", L"d", L"d"},    //
        {L"Log", L"Missing", nullptr, L""},    //
    };
    for (const StringCase& c : cases) {
        // The junk shows that the call writes the buffer even when the result is empty, as for
        // Empty= or a null fallback.
        wchar_t text[64] = L"junk";
        DWORD copied = GetPrivateProfileStringW(c.section, c.key, c.fallback, text, 64, kFile);
        EXPECT_EQ(std::wstring(text), c.expected) << c.section << L"/" << c.key;
        // The count leaves out the terminator: the quoted C:\x y gives 6, an empty value 0.
        EXPECT_EQ(copied, std::wcslen(c.expected)) << c.key;
    }
}

// Parsing stops at the first character that is no digit, so 12abc gives 12. A key that is present
// without digits gives 0, and the default 5 is kept for a missing key. The cast turns the unsigned
// result back into -3.
TEST_F(KernelProfileTest, ReadsIntegersFromLeadingDigits) {
    const struct {
        const wchar_t* key;
        int expected;
    } cases[] = {
        {L"Level", 2}, {L"Number", 12}, {L"Negative", -3},     {L"Plus", 7},
        {L"Word", 0},  {L"Empty", 0},   {L"QuotedNumber", 42}, {L"Missing", 5},
    };
    for (const auto& c : cases)
        EXPECT_EQ(static_cast<int>(GetPrivateProfileIntW(L"Log", c.key, 5, kFile)), c.expected)
            << c.key;
}

TEST_F(KernelProfileTest, ReadsAValueLongerThanTheParsersLine) {
    wchar_t text[300] = {};
    EXPECT_EQ(GetPrivateProfileStringW(L"Other", L"Long", L"", text, 300, kFile), kLong.size());
    EXPECT_EQ(std::wstring(text), FromUtf8(kLong));
}

// Quotes are removed before the cut: of C:\x y, a buffer of 3 holds two characters and the
// terminator, and the 2 returned leaves the terminator out.
TEST_F(KernelProfileTest, CutsTheValueToTheBuffer) {
    wchar_t text[3] = {};
    EXPECT_EQ(GetPrivateProfileStringW(L"Log", L"Quoted", L"", text, 3, kFile), 2u);
    EXPECT_EQ(std::wstring(text), L"C:");
}

TEST_F(KernelProfileTest, ReadsAHostPathAndMissesAMissingFile) {
    std::wstring host = FromUtf8(OnC("cfg/DbgLog.ini").string());
    EXPECT_EQ(GetPrivateProfileIntW(L"Log", L"Level", 9, host.c_str()), 2u);
    EXPECT_EQ(GetPrivateProfileIntW(L"Log", L"Level", 9, L"C:\\cfg\\None.ini"), 9u);
    wchar_t text[8] = {};
    GetPrivateProfileStringW(L"Log", L"Level", L"dflt", text, 8, L"C:\\cfg\\None.ini");
    EXPECT_EQ(std::wstring(text), L"dflt");
}

// ---- Environment strings --------------------------------------------------------------------

class KernelExpandTest : public ::testing::Test {
  protected:
    // The two bytes C3 BC are one character in UTF-8, so the expanded value has 7 wide characters,
    // not 8.
    ScopedEnv known_{"CARRYOVER_TEST_VAR", "value \xC3\xBC"};
    ScopedEnv upper_{"CARRYOVER_UPPER", "up"};
    ScopedEnv unknown_{"CARRYOVER_UNSET_VAR", nullptr};
    // Names are case-sensitive on POSIX, so both spellings are cleared; either one left over from
    // the login could hide the fallback under test.
    ScopedEnv localUpper_{"LOCALAPPDATA", nullptr};
    ScopedEnv localMixed_{"LocalAppData", nullptr};

    static std::wstring Expand(const wchar_t* source) {
        wchar_t text[256] = {};
        DWORD needed = ExpandEnvironmentStringsW(source, text, 256);
        // The size returned counts the terminator, unlike the profile calls.
        EXPECT_EQ(needed, std::wcslen(text) + 1) << source;
        return text;
    }
};

// A name matches whatever its case, and an unknown one stays with its percent signs. The closing
// sign of an unknown name is used up with it: in %CARRYOVER_UNSET_VAR%%CARRYOVER_TEST_VAR% the
// next sign opens a new name, which is still replaced.
TEST_F(KernelExpandTest, ReplacesKnownNamesOnly) {
    const struct {
        const wchar_t* source;
        const wchar_t* expected;
    } cases[] = {
        {L"a%CARRYOVER_TEST_VAR%b", L"avalue \u00FCb"},
        {L"%carryover_upper%", L"up"},
        {L"%CARRYOVER_UNSET_VAR%x", L"%CARRYOVER_UNSET_VAR%x"},
        {L"%CARRYOVER_UNSET_VAR%%CARRYOVER_TEST_VAR%", L"%CARRYOVER_UNSET_VAR%value \u00FC"},
        {L"100% sure", L"100% sure"},
        {L"%%", L"%%"},
        {L"", L""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Expand(c.source), c.expected) << c.source;
}

TEST_F(KernelExpandTest, LocalAppDataFallsBackToTheLoginsFolder) {
    std::wstring path = Expand(L"%LocalAppData%\\Vendor");
    const std::wstring head = L"C:\\Users\\";
    const std::wstring tail = L"\\AppData\\Local\\Vendor";
    // The login's name differs between machines, so only the text around it is compared. The
    // strict comparison demands at least one character between them, and stopping here keeps the
    // subtraction below from wrapping on a short path.
    ASSERT_GT(path.size(), head.size() + tail.size()) << path;
    EXPECT_EQ(path.substr(0, head.size()), head);
    EXPECT_EQ(path.substr(path.size() - tail.size()), tail);

    // This guard ends before the fixture's own, so LOCALAPPDATA is first unset again and then gets
    // the value it had before the test.
    ScopedEnv set("LOCALAPPDATA", "/home/u/.local");
    EXPECT_EQ(Expand(L"%LocalAppData%\\Vendor"), L"/home/u/.local\\Vendor");
}

TEST_F(KernelExpandTest, ReportsTheSizeNeededAndStaysInASmallBuffer) {
    wchar_t text[8];
    std::fill(std::begin(text), std::end(text), L'#');
    // The value needs 7 characters and a terminator, so 8 comes back although 4 were offered. The
    // mark at index 4, the first place past the offered size, must survive; a null buffer of size
    // 0 only measures.
    EXPECT_EQ(ExpandEnvironmentStringsW(L"%CARRYOVER_TEST_VAR%", text, 4), 8u);
    EXPECT_EQ(text[4], L'#');
    EXPECT_EQ(ExpandEnvironmentStringsW(L"%CARRYOVER_TEST_VAR%", nullptr, 0), 8u);
}

// ---- Time -----------------------------------------------------------------------------------

using Formatter = int (*)(LCID, DWORD, const SYSTEMTIME*, LPCWSTR, LPWSTR, int);

// SYSTEMTIME puts the weekday between month and day: this is Tuesday, 5 March 2024, 07:08:09.
// Distinct values in each field make a mix-up show in the output.
constexpr SYSTEMTIME kMorning{2024, 3, 2, 5, 7, 8, 9, 10};
constexpr SYSTEMTIME kMidnight{2009, 12, 4, 31, 0, 5, 0, 0};
constexpr SYSTEMTIME kAfternoon{2031, 11, 1, 17, 13, 45, 30, 999};

// One letter prints a number bare and two pad it, so month 3 is 3 or 03. With h, hour 0 becomes 12
// and 13 becomes 1. Quoted text is copied as it stands, and a doubled quote gives one quote,
// inside quoted text or outside.
TEST(KernelFormatTest, FollowsThePicture) {
    const struct {
        Formatter format;
        const SYSTEMTIME& time;
        const wchar_t* picture;
        const wchar_t* expected;
    } cases[] = {
        {GetDateFormatW, kMorning, L"yyyy-MM-dd ", L"2024-03-05 "},
        {GetTimeFormatW, kMorning, L"HH:mm:ss", L"07:08:09"},
        {GetDateFormatW, kMorning, L"y yy M d", L"24 24 3 5"},
        {GetTimeFormatW, kMorning, L"H h m s t", L"7 7 8 9 A"},
        {GetTimeFormatW, kMidnight, L"hh:mm tt|H", L"12:05 AM|0"},
        {GetTimeFormatW, kAfternoon, L"hh h tt HH", L"01 1 PM 13"},
        {GetDateFormatW, kMidnight, L"'Year' yyyy, ''yy", L"Year 2009, '09"},
        {GetDateFormatW, kMorning, L"'it''s' d.M.", L"it's 5.3."},
    };
    for (const auto& c : cases) {
        wchar_t text[64] = {};
        int written = c.format(LOCALE_USER_DEFAULT, 0, &c.time, c.picture, text, 64);
        EXPECT_EQ(std::wstring(text), c.expected) << c.picture;
        EXPECT_EQ(written, static_cast<int>(std::wcslen(c.expected) + 1)) << c.picture;
    }
}

// The date with its trailing blank has 11 characters and needs 12 with the terminator, so a buffer
// of 11 fails with 0. The time has 8 and just fits in 9.
TEST(KernelFormatTest, FailsWhenTheBufferIsShortAndSizesWithoutOne) {
    wchar_t text[11] = {};
    EXPECT_EQ(GetDateFormatW(LOCALE_USER_DEFAULT, 0, &kMorning, L"yyyy-MM-dd ", text, 11), 0);
    EXPECT_EQ(GetDateFormatW(LOCALE_USER_DEFAULT, 0, &kMorning, L"yyyy-MM-dd ", nullptr, 0), 12);
    EXPECT_EQ(GetTimeFormatW(LOCALE_USER_DEFAULT, 0, &kMorning, L"HH:mm:ss", text, 8), 0);
    EXPECT_EQ(GetTimeFormatW(LOCALE_USER_DEFAULT, 0, &kMorning, L"HH:mm:ss", text, 9), 9);
}

// std::time may read a coarser clock that lags the precise one by a tick.
std::time_t PreciseSeconds() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec;
}

TEST(KernelTimeTest, LocalTimeIsTheCalendarNow) {
    // Whole seconds are read on both sides of the call, so the converted time must lie between
    // them even if a second passes in the middle.
    std::time_t before = PreciseSeconds();
    SYSTEMTIME now{};
    GetLocalTime(&now);
    std::time_t after = PreciseSeconds();

    std::tm fields{};
    fields.tm_year = now.wYear - 1900;
    fields.tm_mon = now.wMonth - 1;
    fields.tm_mday = now.wDay;
    fields.tm_hour = now.wHour;
    fields.tm_min = now.wMinute;
    fields.tm_sec = now.wSecond;
    // A negative value lets mktime work out whether daylight saving applies. The same call fills
    // in tm_wday, which is compared with the reported weekday below.
    fields.tm_isdst = -1;
    std::time_t back = std::mktime(&fields);
    EXPECT_GE(back, before);
    EXPECT_LE(back, after);
    EXPECT_EQ(now.wDayOfWeek, fields.tm_wday);
    EXPECT_LT(now.wMilliseconds, 1000);
}

// ---- Process --------------------------------------------------------------------------------

TEST(KernelProcessTest, CommandLineQuotesArgumentsWithBlanks) {
    // argv points into these strings, so they must outlive it. A tab needs quotes as a blank does,
    // and the empty argument needs them to remain visible as an argument.
    std::vector<std::wstring> args = {L"/opt/carryover", L"Backup Data", L"", L"x\ty", L"plain"};
    std::vector<wchar_t*> argv;
    for (std::wstring& arg : args)
        argv.push_back(arg.data());
    // The closing null follows the convention for argv and is left out of the count passed on.
    argv.push_back(nullptr);
    carryover::posix::SetCommandLine(static_cast<int>(args.size()), argv.data());
    EXPECT_EQ(std::wstring(GetCommandLineW()),
              L"/opt/carryover \"Backup Data\" \"\" \"x\ty\" plain");
}

TEST(KernelProcessTest, ModuleFileNameIsTheRunningExecutable) {
    std::wstring exe = FromUtf8(fs::read_symlink("/proc/self/exe").string());
    wchar_t name[MAX_PATH] = {};
    EXPECT_EQ(GetModuleFileNameW(nullptr, name, MAX_PATH), exe.size());
    EXPECT_EQ(std::wstring(name), exe);

    // As on Windows: a cut path fills the buffer, and its size comes back.
    wchar_t cut[5] = {};
    EXPECT_EQ(GetModuleFileNameW(nullptr, cut, 5), 5u);
    EXPECT_EQ(std::wstring(cut), exe.substr(0, 4));
}

// ---- _wfsopen -------------------------------------------------------------------------------

using Stream = std::unique_ptr<FILE, int (*)(FILE*)>;

// A failed open gives an empty Stream, for which unique_ptr does not call fclose; tests can
// compare it with nullptr.
Stream Open(const wchar_t* path, const wchar_t* mode) {
    return Stream(_wfsopen(path, mode, _SH_DENYRW), std::fclose);
}

// Another holder of the file, as a second process would hold it.
class LockHolder {
  public:
    // flock ties the lock to this open of the file, so another open conflicts with it even within
    // one process. The file must already exist, as nothing here creates it.
    explicit LockHolder(const fs::path& path) : fd_(open(path.c_str(), O_RDWR)) {
        flock(fd_, LOCK_EX);
    }
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;
    ~LockHolder() { close(fd_); }

  private:
    int fd_;
};

class CrtFsopenTest : public MachineTest {};

// Mode w empties a file, so the sharing check has to come before the truncation; otherwise the
// refused open would already have lost the text.
TEST_F(CrtFsopenTest, RefusesAFileHeldByAnotherWithoutEmptyingIt) {
    WriteFile(OnC("log.txt"), "keep");
    {
        LockHolder holder(OnC("log.txt"));
        errno = 0;
        EXPECT_EQ(Open(L"C:\\log.txt", L"w"), nullptr);
        EXPECT_EQ(errno, EACCES);
    }
    EXPECT_EQ(ReadFile(OnC("log.txt")), "keep");
}

TEST_F(CrtFsopenTest, KeepsOthersOutWhileOpen) {
    Stream first = Open(L"C:\\log.txt", L"w");
    ASSERT_NE(first, nullptr);
    errno = 0;
    EXPECT_EQ(Open(L"C:\\log.txt", L"a"), nullptr);
    EXPECT_EQ(errno, EACCES);
    // Closing the stream gives up the hold, so the same append open that was just refused now
    // succeeds.
    first.reset();
    EXPECT_NE(Open(L"C:\\log.txt", L"a"), nullptr);
}

// Each inner block closes its stream, which flushes the buffered text before ReadFile looks at the
// file.
TEST_F(CrtFsopenTest, WriteEmptiesAndAppendAppends) {
    WriteFile(OnC("log.txt"), "old content");
    {
        Stream log = Open(L"C:\\log.txt", L"w");
        ASSERT_NE(log, nullptr);
        std::fputs("one", log.get());
    }
    EXPECT_EQ(ReadFile(OnC("log.txt")), "one");
    {
        Stream log = Open(L"C:\\log.txt", L"a");
        ASSERT_NE(log, nullptr);
        std::fputs("two", log.get());
    }
    EXPECT_EQ(ReadFile(OnC("log.txt")), "onetwo");
}

TEST_F(CrtFsopenTest, FailsWithTheCrtsErrno) {
    const struct {
        const wchar_t* path;
        const wchar_t* mode;
        int error;
    } cases[] = {
        {L"C:\\missing\\log.txt", L"w", ENOENT},
        {L"C:\\missing.txt", L"r", ENOENT},
        {L"", L"w", EINVAL},
        {L"C:\\log.txt", L"q", EINVAL},
    };
    for (const auto& c : cases) {
        errno = 0;
        EXPECT_EQ(Open(c.path, c.mode), nullptr) << c.path;
        EXPECT_EQ(errno, c.error) << c.path;
    }
    // The unknown mode q must be refused before the file is created, so no log.txt may be left
    // behind.
    EXPECT_FALSE(fs::exists(OnC("log.txt")));
}

// ---- _wsplitpath_s and _wmakepath_s ---------------------------------------------------------

TEST(CrtPathTest, SplitsAndJoinsBack) {
    // The drive keeps its colon, the folder its last separator and the extension its dot, so
    // joining the parts gives the path back exactly. Only the last dot after the last separator
    // starts an extension: a.tar.gz gives .gz, and \dir.d\name has none.
    const struct {
        const wchar_t* path;
        const wchar_t* drive;
        const wchar_t* dir;
        const wchar_t* fname;
        const wchar_t* ext;
    } cases[] = {
        {L"C:\\a\\b\\x.exe", L"C:", L"\\a\\b\\", L"x", L".exe"},
        {L"/host/dir/file.exe", L"", L"/host/dir/", L"file", L".exe"},
        {L"file", L"", L"", L"file", L""},
        {L"C:\\dir.d\\name", L"C:", L"\\dir.d\\", L"name", L""},
        {L"a.tar.gz", L"", L"", L"a.tar", L".gz"},
    };
    for (const auto& c : cases) {
        // Left unset on purpose of the checks: a part the path lacks must still be written, as an
        // empty string.
        wchar_t drive[8], dir[64], fname[64], ext[16];
        ASSERT_EQ(_wsplitpath_s(c.path, drive, 8, dir, 64, fname, 64, ext, 16), 0) << c.path;
        EXPECT_EQ(std::wstring(drive), c.drive) << c.path;
        EXPECT_EQ(std::wstring(dir), c.dir) << c.path;
        EXPECT_EQ(std::wstring(fname), c.fname) << c.path;
        EXPECT_EQ(std::wstring(ext), c.ext) << c.path;

        wchar_t joined[MAX_PATH];
        ASSERT_EQ(_wmakepath_s(joined, MAX_PATH, drive, dir, fname, ext), 0) << c.path;
        EXPECT_EQ(std::wstring(joined), c.path);
    }
}

TEST(CrtPathTest, SplitFillsOnlyTheWantedParts) {
    wchar_t dir[64] = {};
    EXPECT_EQ(_wsplitpath_s(L"C:\\a\\x.exe", nullptr, 0, dir, 64, nullptr, 0, nullptr, 0), 0);
    EXPECT_EQ(std::wstring(dir), L"\\a\\");
}

TEST(CrtPathTest, SplitEmptiesEverythingWhenAPartDoesNotFit) {
    wchar_t drive[8] = L"Z", dir[3] = L"Z", fname[8] = L"Z", ext[8] = L"Z";
    EXPECT_EQ(_wsplitpath_s(L"C:\\a\\b\\x.exe", drive, 8, dir, 3, fname, 8, ext, 8), ERANGE);
    for (const wchar_t* part : {drive, dir, fname, ext})
        EXPECT_EQ(part[0], L'\0');
}

// A colon, a backslash and a dot are added where the parts lack them. A null part adds nothing,
// and a folder ending in / already counts as closed.
TEST(CrtPathTest, MakeAddsTheMissingSeparators) {
    wchar_t path[MAX_PATH];
    ASSERT_EQ(_wmakepath_s(path, MAX_PATH, L"C", L"\\dir", L"name", L"txt"), 0);
    EXPECT_EQ(std::wstring(path), L"C:\\dir\\name.txt");
    ASSERT_EQ(_wmakepath_s(path, MAX_PATH, nullptr, L"/host/", L"DbgLog.ini", nullptr), 0);
    EXPECT_EQ(std::wstring(path), L"/host/DbgLog.ini");

    wchar_t small[8] = L"Z";
    // The joined path has 15 characters and cannot fit in 8; the buffer is emptied instead of
    // holding a cut path.
    EXPECT_EQ(_wmakepath_s(small, 8, L"C:", L"\\dir\\", L"name", L".txt"), ERANGE);
    EXPECT_EQ(small[0], L'\0');
}

// ---- _wmkdir --------------------------------------------------------------------------------

class CrtMkdirTest : public MachineTest {};

// A trailing backslash is accepted. An existing folder is an error, not a success, and a missing
// parent is reported without being made, so deeper paths have to be created level by level.
TEST_F(CrtMkdirTest, MakesOneLevelOnly) {
    EXPECT_EQ(_wmkdir(L"C:\\one"), 0);
    EXPECT_TRUE(fs::is_directory(OnC("one")));
    EXPECT_EQ(_wmkdir(L"C:\\two\\"), 0);
    EXPECT_TRUE(fs::is_directory(OnC("two")));

    errno = 0;
    EXPECT_EQ(_wmkdir(L"C:\\one"), -1);
    EXPECT_EQ(errno, EEXIST);
    errno = 0;
    EXPECT_EQ(_wmkdir(L"C:\\x\\y"), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(fs::exists(OnC("x")));
}

} // namespace
