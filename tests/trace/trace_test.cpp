/*
 * Runs a real TraceLog against a settings file and a log file in a temporary folder, with clock
 * and tick count replaced by values the tests set. A test writes its settings, then lets the
 * fixture make the log on first use, and compares composed lines, setting values or the bytes in
 * the log file. Settings are kept once read, so a test that changes them drops the log to start
 * over, as a new run of the program would.
 */
#include <gtest/gtest.h>

#include <string>

#include "support/temp_dir.h"
#include "trace/trace.h"

using namespace carryover;

namespace {

std::wstring iniPath; // where the TraceLog under test finds its settings

std::wstring LocateTestIni() {
    return iniPath;
}

// The third field is the day of the week, so this is the 15th, at 04:05:06.007.
constexpr SYSTEMTIME kFixedTime{2026, 12, 2, 15, 4, 5, 6, 7};
// The clock hooks are plain functions that carry no state of their own, so what they return lives
// in these globals.
SYSTEMTIME fixedTime;
DWORD fixedTick = 0;
void FixedLocalTime(SYSTEMTIME* now) {
    *now = fixedTime;
}
DWORD FixedTick() {
    return fixedTick;
}

constexpr TraceRecord kSite{L"src\\entry\\main.cpp", 42, L" (wmain)", L"", TRC};

// Gives each test its own folder, settings path and log; GoogleTest builds a new fixture object
// for every test.
class TraceLogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        iniPath = (dir / "DbgLog.ini").wstring();
        fixedTime = kFixedTime;
    }

    // Replaces the whole file, so keys from an earlier call are gone. A log that has already read
    // a key keeps the old value until log.reset().
    void Settings(const std::string& keys) { WriteFile(dir / "DbgLog.ini", "[LOG]\n" + keys); }

    // Makes the log on first use and again after each reset, so settings can be written
    // beforehand. The fixed clock is in place before a line can be composed.
    TraceLog& Log() {
        if (!log) {
            log = std::make_unique<TraceLog>(LocateTestIni);
            log->clock = {FixedLocalTime, FixedTick};
        }
        return *log;
    }

    // Also checks that the returned length counts the characters before the terminator, newline
    // included.
    std::wstring Compose(const TraceRecord& record, const wchar_t* format,
                         std::initializer_list<TraceArg> args) {
        wchar_t line[kTraceLineRoom];
        std::size_t n = Log().ComposeTraceLine(line, record, format, args);
        EXPECT_EQ(n, std::wcslen(line));
        return line;
    }

    void Write(TraceLevel level, const wchar_t* format, std::initializer_list<TraceArg> args) {
        TraceRecord record = kSite;
        record.nLevel = level;
        // Asks the filter first, so a line that is not admitted never reaches the log's own Write.
        if (Log().Admits(level))
            Log().Write(record, format, args);
    }

    // The log file's text with each line end turned back into a bare newline; the line end
    // must be the C library's own for text streams.
    std::string LogText() {
        log.reset(); // closes a kept-open file
        std::string raw = ReadFile(dir / "log.txt"), text;
        const std::string eol = kTextLineEnd;
        for (std::size_t i = 0; i < raw.size();) {
            // With a line end of "\r\n", the bytes "a\r\nb" become "a\nb". Near the end of the
            // text compare sees fewer characters and simply finds no match.
            if (raw.compare(i, eol.size(), eol) == 0) {
                text += '\n';
                i += eol.size();
            } else {
                EXPECT_NE(raw[i], '\n') << "a bare newline in a CR LF file";
                text += raw[i++];
            }
        }
        return text;
    }

    // Members are destroyed in reverse order, so the log closes its file before the folder is
    // removed; Windows would normally refuse to delete a file still open.
    TempDir dir;
    std::unique_ptr<TraceLog> log;
};

} // namespace

TEST_F(TraceLogTest, LineLayoutForEachStampAndSourceFormat) {
    struct Case {
        const char* keys;
        const wchar_t* expected;
    } const cases[] = {
        {"TimeDateFormat=0\n", L"main.cpp(42):  [TRC] (wmain): strArgv = x\n"},
        {"TimeDateFormat=0\nSourceFileFormat=1\n",
         L"src\\entry\\main.cpp(42):  [TRC] (wmain): strArgv = x\n"},
        {"TimeDateFormat=1\n", L"04:05:06.007: main.cpp(42):  [TRC] (wmain): strArgv = x\n"},
        {"TimeDateFormat=2\n",
         L"2026-12-15 04:05:06.007: main.cpp(42):  [TRC] (wmain): strArgv = x\n"},
        {"TimeDateFormat=9\n", L"04:05:06.007: main.cpp(42):  [TRC] (wmain): strArgv = x\n"},
    };
    // Without the reset the second case would still use the format read for the first. The last
    // case shows that 9 is treated as 1.
    for (const auto& c : cases) {
        Settings(c.keys);
        log.reset();
        EXPECT_EQ(Compose(kSite, L"strArgv = %s", {L"x"}), c.expected) << c.keys;
    }
}

TEST_F(TraceLogTest, BareSourceNameWithoutBackslashIsWrittenWhole) {
    Settings("TimeDateFormat=0\n");
    TraceRecord record{L"main.cpp", 7, L" (FileOp)", L"", ERR};
    EXPECT_EQ(Compose(record, L"Error Code: 0x%x", {1}),
              L"main.cpp(7):  [ERR] (FileOp): Error Code: 0x1\n");
}

// One log reads the clock in this order: a date or time of day kept from an earlier line shows
// as a stale stamp.
TEST_F(TraceLogTest, StampFollowsTheClockAcrossSecondsAndDays) {
    // The order matters: each reading changes the part of the time that a stamp kept from the
    // reading before would get wrong, including steps backwards and days with the same time.
    struct Reading {
        SYSTEMTIME time;
        const wchar_t* stamp;
    } const readings[] = {
        {{2026, 12, 2, 15, 23, 59, 58, 998}, L"2026-12-15 23:59:58.998: "},
        {{2026, 12, 2, 15, 23, 59, 58, 999}, L"2026-12-15 23:59:58.999: "},
        {{2026, 12, 2, 15, 23, 59, 59, 0}, L"2026-12-15 23:59:59.000: "},
        {{2026, 12, 3, 16, 0, 0, 0, 1}, L"2026-12-16 00:00:00.001: "},
        {{2026, 12, 2, 15, 23, 59, 59, 500}, L"2026-12-15 23:59:59.500: "}, // set back
        {{2026, 12, 3, 16, 23, 59, 59, 500}, L"2026-12-16 23:59:59.500: "}, // a day on
        {{2026, 12, 3, 16, 23, 58, 59, 500}, L"2026-12-16 23:58:59.500: "}, // a minute back
        {{2026, 12, 3, 16, 22, 58, 59, 500}, L"2026-12-16 22:58:59.500: "}, // an hour back
        {{2027, 1, 5, 1, 22, 58, 59, 500}, L"2027-01-01 22:58:59.500: "},
    };
    constexpr std::size_t kDate = 11; // "yyyy-MM-dd "
    for (int format : {2, 1}) {
        Settings("TimeDateFormat=" + std::to_string(format) + "\n");
        log.reset();
        for (const auto& r : readings) {
            fixedTime = r.time;
            // Format 1 is the same stamp without its date: skipping 11 characters of "2026-12-15
            // 23:59:58.998: " leaves "23:59:58.998: ".
            std::wstring stamp = format == 2 ? r.stamp : r.stamp + kDate;
            EXPECT_EQ(Compose(kSite, L"x", {}), stamp + L"main.cpp(42):  [TRC] (wmain): x\n")
                << "TimeDateFormat " << format;
        }
    }
}

TEST_F(TraceLogTest, ElapsedStampCountsFromTheFirstStampedLine) {
    Settings("TimeDateFormat=3\n");
    fixedTick = 0xFFFFFF00; // the tick count wraps between the two lines
    EXPECT_EQ(Compose(kSite, L"a", {}).substr(0, 7), L"0.000: ");
    // The sum wraps to 60978, below the first reading, yet the unsigned difference is still 61234
    // ms. Seconds are not split into minutes, hence 61.234.
    fixedTick = 0xFFFFFF00 + 61234;
    EXPECT_EQ(Compose(kSite, L"b", {}).substr(0, 8), L"61.234: ");
}

TEST_F(TraceLogTest, LongCompositionIsCutTo510CharactersAndANewline) {
    Settings("TimeDateFormat=0\n");
    const std::wstring prefix = L"main.cpp(42):  [TRC] (wmain): ";
    for (std::size_t composed : {509u, 510u, 511u, 512u, 2000u}) {
        // The prefix has 30 characters, so a composed length of 510 takes a message of 480.
        std::wstring message(composed - prefix.size(), L'm');
        // The closing '$' shows whether the last character survived: at 510 it is kept, at 511 it
        // is the one cut off.
        message.back() = L'$';
        std::wstring line = Compose(kSite, L"%s", {message.c_str()});
        std::wstring whole = prefix + message;
        if (composed <= 510) {
            EXPECT_EQ(line, whole + L"\n") << composed;
        } else {
            EXPECT_EQ(line.size(), 511u) << composed;
            EXPECT_EQ(line, whole.substr(0, 510) + L"\n") << composed;
        }
    }
}

// No settings file is written here, so each value is the built-in default; the variable in the log
// path comes back unexpanded.
TEST_F(TraceLogTest, SettingsDefaultsWithoutAFile) {
    LogSettings& s = Log().settings;
    EXPECT_EQ(s.Level(), 0);
    EXPECT_EQ(s.Destination(), 2);
    EXPECT_EQ(s.LogFile(), L"%LocalAppData%\\NORVAKE\\GlintBoard\\Brightness.txt");
    EXPECT_EQ(s.SourceFileFormat(), 0);
    EXPECT_EQ(s.TimeDateFormat(), 1);
    EXPECT_FALSE(s.Flush());
}

// A bad value gives the default, not the nearest bound: Level=5 becomes 0, although 3 is accepted.
TEST_F(TraceLogTest, OutOfRangeValuesTakeTheirFallback) {
    struct Case {
        const char* keys;
        int level, destination, sourceFileFormat, timeDateFormat;
        bool flush;
    } const cases[] = {
        {"Level=5\nDestination=7\nSourceFileFormat=2\nTimeDateFormat=9\nFlush=2\n", 0, 2, 0, 1,
         false},
        {"Level=-1\nDestination=-1\nSourceFileFormat=-1\nTimeDateFormat=-1\nFlush=-1\n", 0, 2, 0, 1,
         false},
        {"Level=3\nDestination=4\nSourceFileFormat=1\nTimeDateFormat=3\nFlush=1\n", 3, 4, 1, 3,
         true},
        {"Level=0\nDestination=0\nSourceFileFormat=0\nTimeDateFormat=0\nFlush=0\n", 0, 0, 0, 0,
         false},
    };
    for (const auto& c : cases) {
        Settings(c.keys);
        log.reset();
        LogSettings& s = Log().settings;
        EXPECT_EQ(s.Level(), c.level) << c.keys;
        EXPECT_EQ(s.Destination(), c.destination) << c.keys;
        EXPECT_EQ(s.SourceFileFormat(), c.sourceFileFormat) << c.keys;
        EXPECT_EQ(s.TimeDateFormat(), c.timeDateFormat) << c.keys;
        EXPECT_EQ(s.Flush(), c.flush) << c.keys;
    }
}

// A key that is present but empty differs from a missing one, which would give the default path.
TEST_F(TraceLogTest, EmptyLogFileIsKeptEmptyNotDefaulted) {
    Settings("LogFile=\n");
    EXPECT_EQ(Log().settings.LogFile(), L"");
}

TEST_F(TraceLogTest, EachKeyIsReadOnceAndOnlyWhenNeeded) {
    Settings("Destination=0\nLevel=3\n");
    // Destination 0 refuses even an error, and does so before Level is looked at. That is why
    // Level is still unread when the file is edited, and gives 1 below instead of 3.
    EXPECT_FALSE(Log().Admits(ERR));
    Settings("Destination=1\nLevel=1\n"); // edits while the process runs
    EXPECT_EQ(Log().settings.Destination(), 0) << "kept from its first read";
    EXPECT_EQ(Log().settings.Level(), 1) << "Destination 0 must not have read Level";
    // Level has been read by now, so this second edit must leave it at 1.
    Settings("Destination=1\nLevel=2\n");
    EXPECT_EQ(Log().settings.Level(), 1);
}

// The setters run before any getter, and each value set differs from the one in the file, so a
// file value winning would show.
TEST_F(TraceLogTest, ValuesSetBeforeTheirFirstRequestOverrideTheFile) {
    Settings("Level=1\nDestination=3\nTimeDateFormat=2\nLogFile=file.log\nFlush=1\n");
    LogSettings& s = Log().settings;
    s.SetLevel(3);
    s.SetDestination(4);
    s.SetTimeDateFormat(0);
    s.SetLogFile(L"switch.log");
    EXPECT_EQ(s.Level(), 3);
    EXPECT_EQ(s.Destination(), 4);
    EXPECT_EQ(s.TimeDateFormat(), 0);
    EXPECT_EQ(s.LogFile(), L"switch.log");
    EXPECT_TRUE(s.Flush()) << "a key no switch gave is still read from the file";
}

TEST_F(TraceLogTest, LevelFilter) {
    // With a destination that writes, the refusals below come from the level alone.
    Settings("Destination=2\nLevel=1\n");
    EXPECT_TRUE(Log().Admits(ERR));
    EXPECT_TRUE(Log().Admits(WRN));
    EXPECT_FALSE(Log().Admits(INF));
    EXPECT_FALSE(Log().Admits(TRC));
}

TEST_F(TraceLogTest, SharedFileIsEmptiedOnceAndKeptOpen) {
    // This old text must be gone afterwards, while both new lines remain: emptying the file for
    // each line would lose the first.
    WriteFile(dir / "log.txt", "older run\n");
    Settings("Destination=2\nLevel=3\nTimeDateFormat=0\nLogFile=" + (dir / "log.txt").string() +
             "\n");
    Write(TRC, L"one %s", {L"50%"});
    Write(ERR, L"two", {});
    EXPECT_EQ(LogText(), "main.cpp(42):  [TRC] (wmain): one 50%\n"
                         "main.cpp(42):  [ERR] (wmain): two\n");
}

TEST_F(TraceLogTest, AppendedFileAccumulatesAcrossRuns) {
    Settings("Destination=3\nLevel=0\nTimeDateFormat=0\nLogFile=" + (dir / "log.txt").string() +
             "\n");
    for (int run = 0; run < 2; ++run) {
        // Dropping the log stands for the end of a run; the line of run 0 must outlive the next
        // opening.
        log.reset();
        Write(ERR, L"run %d", {run});
        Write(TRC, L"filtered", {});
    }
    EXPECT_EQ(LogText(), "main.cpp(42):  [ERR] (wmain): run 0\n"
                         "main.cpp(42):  [ERR] (wmain): run 1\n");
}

TEST_F(TraceLogTest, MissingLogFolderIsMadeOneLevelDeepOnly) {
    // The first path lacks one folder, which is made. The second lacks two, and then not even the
    // outer one is made.
    for (const char* name : {"one/log.txt", "two/levels/log.txt"}) {
        Settings("Destination=3\nTimeDateFormat=0\nLogFile=" + (dir / name).string() + "\n");
        log.reset();
        Write(ERR, L"x", {});
    }
    EXPECT_TRUE(std::filesystem::exists(dir / "one/log.txt"));
    EXPECT_FALSE(std::filesystem::exists(dir / "two"));
}

TEST_F(TraceLogTest, CharactersAboveLatin1AreWrittenAsQuestionMarks) {
    Settings("Destination=2\nTimeDateFormat=0\nLogFile=" + (dir / "log.txt").string() + "\n");
    // U+00E9 fits in one byte and is written as E9; U+2713 lies above 255 and becomes a question
    // mark.
    Write(ERR, L"%s", {L"caf\u00e9 \u2713"});
    EXPECT_EQ(LogText(), "main.cpp(42):  [ERR] (wmain): caf\xe9 ?\n");
}

// The header tells where each setting came from: a key the file gives, even at its default
// value, is the file's; a value out of range, or a key the file lacks, is the default's.
TEST_F(TraceLogTest, DescribeNamesWhereEachSettingCameFrom) {
    Settings("Level=0\nDestination=9\nTimeDateFormat=2\nUtf8=1\n");
    LogSettings& s = Log().settings;
    s.SetLogFile(L"C:\\x.log");
    // No getter has run yet, so Describe has to settle the values itself. A value given through a
    // setter is reported as coming from the command line.
    EXPECT_EQ(s.Describe(), L"Destination=2 (default), Level=0 (settings file), "
                            L"LogFile=C:\\x.log (command line), TimeDateFormat=2 (settings file), "
                            L"SourceFileFormat=0 (default), Flush=0 (default), "
                            L"Utf8=1 (settings file)");
}
