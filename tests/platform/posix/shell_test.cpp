/*
 * Tests file operations, a folder check and text formatting that carry Windows names but work on a
 * POSIX file system. Each file test gets a fresh root whose folder C stands for drive C:, holding
 * a sample tree and a folder outside it that the tree links to. A test passes Windows paths to an
 * operation and then looks at the host's files directly. Snapshot turns a tree into a comparable
 * map, which shows both that a copy is complete and that the source and the outside folder were
 * left alone.
 */
#include "platform/posix/winapi.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <map>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// ---- Building and describing trees ----

void WriteFile(const fs::path& path, const std::string& contents) {
    std::ofstream(path, std::ios::binary) << contents;
}

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string RandomBytes(size_t count) {
    // The fixed seed gives the same bytes on each run, so a failure can be repeated.
    std::mt19937 generator(20240611);
    std::string bytes(count, '\0');
    for (char& byte : bytes)
        byte = static_cast<char>(generator());
    return bytes;
}

// Distinct, old times with nanoseconds, children before their folders, so that a copy that
// keeps no time or sets a folder's time before filling it shows.
void SetDistinctTimes(const fs::path& root) {
    std::vector<fs::path> entries;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        entries.push_back(entry.path());
    // A path inside a folder is longer than the folder's own path, so sorting by falling length
    // puts children first. The root, shortest of all, is added after the sort.
    std::sort(entries.begin(), entries.end(), [](const fs::path& a, const fs::path& b) {
        return a.native().size() > b.native().size();
    });
    entries.push_back(root);
    long second = 1000000000;
    for (const fs::path& entry : entries) {
        // Access time first, then modification time. The first entry is modified at 1000000005 s
        // and each further one a day later, so swapped or shared times cannot compare equal.
        const timespec times[2] = {{second, 111}, {second + 5, 123456789}};
        // AT_SYMLINK_NOFOLLOW stamps the link itself. Without it the links would change the times
        // of what they lead to, one of them outside the tree.
        ASSERT_EQ(utimensat(AT_FDCWD, entry.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << entry;
        second += 86400;
    }
}

// A folder holding what a data folder may hold: nesting, an empty folder, a non-ASCII name, an
// empty file, a file of some MiB, an executable, a read-only folder and links, one of them
// leading out of the tree to `outside`.
void BuildSampleTree(const fs::path& root, const fs::path& outside) {
    fs::create_directories(root / "empty");
    fs::create_directories(root / "docs" / "deep" / "a" / "b");
    fs::create_directories(root / "docs" / "locked");
    WriteFile(root / "docs" / "Résumé ✓.txt", "caf\xc3\xa9 \xe2\x9c\x93\n");
    WriteFile(root / "docs" / "empty.txt", "");
    WriteFile(root / "docs" / "deep" / "a" / "b" / "c.bin", std::string("\0\1\2\xff", 4));
    WriteFile(root / "docs" / "locked" / "readonly.txt", "keep");
    // 3145735 bytes: the odd 7 leaves a partial last block for a copy that works in blocks of a
    // round size.
    WriteFile(root / "big.bin", RandomBytes((3 << 20) + 7));
    WriteFile(root / "run.sh", "#!/bin/sh\n");
    fs::permissions(root / "run.sh", fs::perms::owner_exec, fs::perm_options::add);
    fs::permissions(root / "docs" / "locked" / "readonly.txt", fs::perms(0444));
    fs::create_symlink(outside, root / "outside-link");
    fs::create_symlink("docs/Résumé ✓.txt", root / "relative-link");
    // Comes after the file inside was written, because a folder with mode 0555 accepts no new
    // entries from an ordinary user.
    fs::permissions(root / "docs" / "locked", fs::perms(0555));
    // Has to be last, since creating an entry updates the modification time of its folder.
    SetDistinctTimes(root);
}

// What two trees must agree on, entry by entry. The link target is set only for links and the hash
// only for kind 'f'; elsewhere they stay empty and 0, so they do not disturb the comparison.
struct Entry {
    char kind;
    unsigned mode;
    long long size;
    long long mtimeNs;
    std::string linkTarget;
    size_t contentsHash;
    bool operator==(const Entry&) const = default;
};

void PrintTo(const Entry& e, std::ostream* os) {
    *os << e.kind << " mode=" << std::oct << e.mode << std::dec << " size=" << e.size
        << " mtime=" << e.mtimeNs << " link=" << e.linkTarget << " hash=" << e.contentsHash;
}

// Links as links, or as what they lead to: what Windows' shell copies of a tree.
enum class Links { AsLinks, Followed };

Entry Describe(const fs::path& path, Links links = Links::AsLinks) {
    struct stat st {};
    // Picks the call by mode: stat reports what a link leads to, lstat the link itself. With
    // Followed, an entry therefore never has kind 'l'.
    EXPECT_EQ((links == Links::Followed ? stat : lstat)(path.c_str(), &st), 0) << path;
    // The mode keeps the permission bits without the file type, and the time is one number in
    // nanoseconds: 1000000005 s and 123456789 ns give 1000000005123456789.
    Entry entry{S_ISDIR(st.st_mode)   ? 'd'
                : S_ISLNK(st.st_mode) ? 'l'
                                      : 'f',
                static_cast<unsigned>(st.st_mode & 07777),
                static_cast<long long>(st.st_size),
                st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec,
                "",
                0};
    if (entry.kind == 'l')
        entry.linkTarget = fs::read_symlink(path);
    if (entry.kind == 'f')
        entry.contentsHash = std::hash<std::string>()(ReadFile(path));
    return entry;
}

// Every entry by its path inside `root`, the root itself as ".".
std::map<std::string, Entry> Snapshot(const fs::path& root, Links links = Links::AsLinks) {
    std::map<std::string, Entry> entries{{".", Describe(root, links)}};
    // Following links here as well makes the walk enter linked folders, so their contents are
    // listed as if they were part of the tree.
    const auto options = links == Links::Followed ? fs::directory_options::follow_directory_symlink
                                                  : fs::directory_options::none;
    for (const auto& entry : fs::recursive_directory_iterator(root, options))
        entries[entry.path().lexically_relative(root)] = Describe(entry.path(), links);
    return entries;
}

// Uses lstat so that a link counts even when its target is gone, which matters when checking that
// a link was really deleted.
bool Exists(const fs::path& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// ---- Calling the operations ----

// Paths one after another, each ended by a zero; c_str() adds the zero that ends the list.
std::wstring List(std::initializer_list<std::wstring> paths) {
    std::wstring list;
    for (const std::wstring& path : paths)
        list += path + L'\0';
    return list;
}

// Runs one operation and returns its code. An empty `to` is passed as a null pointer, and the
// aborted flag must stay FALSE even when the operation fails.
int Operate(UINT function, const std::wstring& from, const std::wstring& to = {}) {
    SHFILEOPSTRUCTW op{};
    op.wFunc = function;
    op.pFrom = from.c_str();
    op.pTo = to.empty() ? nullptr : to.c_str();
    op.fFlags = FOF_NO_UI;
    int result = SHFileOperationW(&op);
    EXPECT_EQ(op.fAnyOperationsAborted, FALSE);
    return result;
}

int Copy(const std::wstring& from, const std::wstring& to) {
    return Operate(FO_COPY, List({from}), List({to}));
}

int Delete(const std::wstring& path) {
    return Operate(FO_DELETE, List({path}));
}

// ---- Fixture: a fresh machine per test ----

class ShellFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = ::testing::TempDir() + "shell-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        if (const char* old = std::getenv("CARRYOVER_ROOT"))
            savedRoot_ = old;
        setenv("CARRYOVER_ROOT", root_.c_str(), 1);
        // Made before the sample tree, which gets a link to this folder.
        fs::create_directories(Drive() / "Outside" / "inner");
        WriteFile(Drive() / "Outside" / "inner" / "kept.txt", "outside the tree");
        BuildSampleTree(Source(), Drive() / "Outside");
    }

    void TearDown() override {
        // Read-only folders, in the sample and in copies of it, would keep an ordinary user from
        // removing what they hold, so their owner gets full rights first.
        for (const auto& entry : fs::recursive_directory_iterator(root_))
            if (entry.is_directory() && !entry.is_symlink())
                fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add);
        fs::remove_all(root_);
        if (savedRoot_)
            setenv("CARRYOVER_ROOT", savedRoot_->c_str(), 1);
        else
            unsetenv("CARRYOVER_ROOT");
    }

    fs::path Drive() const { return root_ / "C"; }
    // C:\ProgramData\Src
    fs::path Source() const { return Drive() / "ProgramData" / "Src"; }

    fs::path root_;
    std::optional<std::string> savedRoot_;
};

// ---- Copy ----

using ShellCopyTest = ShellFixture;

TEST_F(ShellCopyTest, CopiesWholeTreeToMissingDestinationWithMissingParents) {
    const auto before = Snapshot(Source());
    const auto outside = Snapshot(Drive() / "Outside");

    EXPECT_EQ(Copy(L"C:\\ProgramData\\Src", L"C:\\Sauvegarde\\Été\\Copy"), ERROR_SUCCESS);

    // The copy is described with links as links and the source with links followed, so a link left
    // in the copy shows as kind 'l' and fails. Modes and times are compared too.
    EXPECT_EQ(Snapshot(Drive() / "Sauvegarde" / "Été" / "Copy"),
              Snapshot(Source(), Links::Followed));
    EXPECT_EQ(Snapshot(Source()), before);
    EXPECT_EQ(Snapshot(Drive() / "Outside"), outside);
}

// When the destination exists as a folder, the source goes inside it under its own name, instead
// of its contents being merged into Backup.
TEST_F(ShellCopyTest, CopiesIntoAnExistingFolderUnderTheSourceName) {
    fs::create_directories(Drive() / "Backup");

    EXPECT_EQ(Copy(L"C:\\ProgramData\\Src", L"C:\\Backup"), ERROR_SUCCESS);

    EXPECT_EQ(Snapshot(Drive() / "Backup" / "Src"), Snapshot(Source(), Links::Followed));
    // Exactly one entry, so nothing was also placed beside Src.
    EXPECT_EQ(std::distance(fs::directory_iterator(Drive() / "Backup"), {}), 1);
}

// Windows' shell copies what a link leads to, whether it is named or lies inside the tree: a
// link to a folder outside the tree brings that folder's contents along.
TEST_F(ShellCopyTest, CopiesWhatALinkLeadsTo) {
    fs::create_symlink(Source(), Drive() / "SrcLink");

    EXPECT_EQ(Copy(L"C:\\SrcLink", L"C:\\Copy"), ERROR_SUCCESS);

    EXPECT_EQ(Snapshot(Drive() / "Copy"), Snapshot(Source(), Links::Followed));
    EXPECT_EQ(ReadFile(Drive() / "Copy" / "outside-link" / "inner" / "kept.txt"),
              "outside the tree");
}

// The cases share one machine and their preparations add up, so each uses names of its own. None
// of them changes the source while preparing, which keeps the one snapshot valid for all.
TEST_F(ShellCopyTest, FailuresReportAnErrorAndLeaveTheSourceUntouched) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& drive)> prepare;
        const wchar_t* from;
        const wchar_t* to;
        int expected;
    };
    const auto nothing = [](const fs::path&) {};
    const Case cases[] = {
        {"missing source", nothing, L"C:\\Nothing", L"C:\\Out", ERROR_FILE_NOT_FOUND},
        {"destination parent is a file",
         [](const fs::path& drive) { WriteFile(drive / "Blocker", "x"); }, L"C:\\ProgramData\\Src",
         L"C:\\Blocker\\Copy", ERROR_CANNOT_MAKE},
        {"destination is a file", [](const fs::path& drive) { WriteFile(drive / "Target", "x"); },
         L"C:\\ProgramData\\Src", L"C:\\Target", ERROR_CANNOT_MAKE},
        {"a pipe in the source, which has no Windows counterpart",
         [](const fs::path& drive) {
             fs::create_directories(drive / "WithPipe");
             ASSERT_EQ(mkfifo((drive / "WithPipe" / "pipe").c_str(), 0644), 0);
         },
         L"C:\\WithPipe", L"C:\\PipeCopy", ERROR_ACCESS_DENIED},
        {"destination inside the source", nothing, L"C:\\ProgramData\\Src",
         L"C:\\ProgramData\\Src\\docs\\Copy", 0x76},
        {"destination is the source", nothing, L"C:\\ProgramData\\Src", L"C:\\ProgramData\\Src",
         0x76},
    };
    const auto before = Snapshot(Source());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare(Drive());
        EXPECT_EQ(Copy(c.from, c.to), c.expected);
        EXPECT_EQ(Snapshot(Source()), before);
    }
}

// The copy runs in a child so that the lowered limit (and a SIGXFSZ that would kill) stays there.
TEST_F(ShellCopyTest, FileBeyondTheSizeLimitFailsWithoutKillingTheProcess) {
    const auto before = Snapshot(Source());
    // Must differ from the expected result, so that a handler left in place is not taken for the
    // right error.
    constexpr int kHandlerNotRestored = 250;
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        rlimit limit{};
        getrlimit(RLIMIT_FSIZE, &limit);
        // 1048576 bytes against the 3145735 of big.bin. Only the soft limit is lowered.
        limit.rlim_cur = 1 << 20; // below big.bin
        setrlimit(RLIMIT_FSIZE, &limit);
        int result = Copy(L"C:\\ProgramData\\Src", L"C:\\Copy");
        struct sigaction now {};
        sigaction(SIGXFSZ, nullptr, &now);
        // An exit status keeps only the low 8 bits, so codes must stay below 256 to be told apart.
        // _exit also keeps the child from running TearDown, which would delete the files the
        // parent is still to check.
        _exit(now.sa_handler == SIG_DFL ? result : kHandlerNotRestored);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), ERROR_DISK_FULL);
    EXPECT_EQ(Snapshot(Source()), before);
}

// ---- Delete ----

using ShellDeleteTest = ShellFixture;

// The tree has links to a folder and to a file, and both targets must survive. It also holds
// docs/locked with mode 0555, so the delete has to cope with a folder that forbids removing its
// entries.
TEST_F(ShellDeleteTest, RemovesTheTreeButNotWhatItsLinksLeadTo) {
    fs::create_symlink(Drive() / "Outside" / "inner" / "kept.txt", Source() / "docs" / "file-link");
    const auto outside = Snapshot(Drive() / "Outside");

    EXPECT_EQ(Delete(L"C:\\ProgramData\\Src"), ERROR_SUCCESS);

    EXPECT_FALSE(Exists(Source()));
    EXPECT_TRUE(fs::is_directory(Drive() / "ProgramData"));
    EXPECT_EQ(Snapshot(Drive() / "Outside"), outside);
}

// A link is removed itself, not the folder behind it. A missing last part gives
// ERROR_FILE_NOT_FOUND, while a missing folder on the way gives ERROR_PATH_NOT_FOUND. The trailing
// backslash case removes the sample tree, so cases after it cannot rely on that tree.
TEST_F(ShellDeleteTest, RemovesJustTheNamedEntry) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& drive)> prepare;
        const wchar_t* path;
        fs::path hostPath;
        int expected;
    };
    const auto nothing = [](const fs::path&) {};
    const Case cases[] = {
        {"a file", [](const fs::path& drive) { WriteFile(drive / "file.txt", "x"); },
         L"C:\\file.txt", "file.txt", ERROR_SUCCESS},
        {"a link to a folder",
         [](const fs::path& drive) {
             fs::create_directory_symlink(drive / "Outside", drive / "L");
         },
         L"C:\\L", "L", ERROR_SUCCESS},
        {"a folder named with a trailing backslash", nothing, L"C:\\ProgramData\\Src\\",
         "ProgramData/Src", ERROR_SUCCESS},
        {"a missing path", nothing, L"C:\\Missing", "Missing", ERROR_FILE_NOT_FOUND},
        {"a path in a missing folder", nothing, L"C:\\Missing\\x", "Missing/x",
         ERROR_PATH_NOT_FOUND},
    };
    const auto outside = Snapshot(Drive() / "Outside");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare(Drive());
        EXPECT_EQ(Delete(c.path), c.expected);
        EXPECT_FALSE(Exists(Drive() / c.hostPath));
        EXPECT_EQ(Snapshot(Drive() / "Outside"), outside);
    }
}

// ---- Requests in general ----

using ShellOperationTest = ShellFixture;

// With two sources the missing destination becomes a folder that holds each under its own name.
// With one source the copy itself takes the destination's name.
TEST_F(ShellOperationTest, ListsOfSeveralPathsAreAllServed) {
    fs::create_directories(Drive() / "Second" / "sub");

    EXPECT_EQ(Operate(FO_COPY, List({L"C:\\ProgramData\\Src", L"C:\\Second"}), List({L"C:\\Both"})),
              ERROR_SUCCESS);
    EXPECT_EQ(Snapshot(Drive() / "Both" / "Src"), Snapshot(Source(), Links::Followed));
    EXPECT_EQ(Snapshot(Drive() / "Both" / "Second"), Snapshot(Drive() / "Second"));

    EXPECT_EQ(Operate(FO_DELETE, List({L"C:\\Both", L"C:\\Second"})), ERROR_SUCCESS);
    EXPECT_FALSE(Exists(Drive() / "Both"));
    EXPECT_FALSE(Exists(Drive() / "Second"));
}

TEST_F(ShellOperationTest, RejectsRequestsItCannotServe) {
    // Covers the whole drive, so an unexpected target or a changed source is noticed after all the
    // refusals.
    const auto before = Snapshot(Drive());
    const std::wstring source = List({L"C:\\ProgramData\\Src"});
    const std::wstring target = List({L"C:\\Elsewhere"});
    // The paths are valid here, so the refusal can only be due to the function asked for.
    EXPECT_EQ(Operate(FO_MOVE, source, target), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(Operate(FO_RENAME, source, target), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(Operate(0, source, target), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(Operate(FO_COPY, source), ERROR_INVALID_PARAMETER);
    // An empty list is a lone zero, so there is no path to work on. It must be an error, not a
    // success that did nothing.
    EXPECT_EQ(Operate(FO_DELETE, List({})), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(SHFileOperationW(nullptr), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(Snapshot(Drive()), before);
}

// ---- PathIsDirectoryW ----

using ShellPathIsDirectoryTest = ShellFixture;

// A match returns FILE_ATTRIBUTE_DIRECTORY, not TRUE, so callers may test for non-zero but not
// compare with TRUE. Links count by what they lead to: SrcLink is a folder, Dangling is nothing.
TEST_F(ShellPathIsDirectoryTest, ReportsFoldersOnly) {
    fs::create_directory_symlink(Source(), Drive() / "SrcLink");
    fs::create_symlink(Drive() / "Gone", Drive() / "Dangling");
    // A host path with forward slashes and no drive letter must be understood as well.
    const std::wstring hostFolder = fs::path(Source()).wstring();
    struct Case {
        std::wstring path;
        BOOL expected;
    };
    const Case cases[] = {
        {L"C:\\ProgramData\\Src", FILE_ATTRIBUTE_DIRECTORY},
        {L"c:\\ProgramData\\Src\\", FILE_ATTRIBUTE_DIRECTORY},
        {L"C:\\ProgramData\\Src\\empty", FILE_ATTRIBUTE_DIRECTORY},
        {L"C:\\SrcLink", FILE_ATTRIBUTE_DIRECTORY},
        {hostFolder, FILE_ATTRIBUTE_DIRECTORY},
        {L"C:\\ProgramData\\Src\\run.sh", 0},
        {L"C:\\ProgramData\\Src\\Missing", 0},
        {L"C:\\Dangling", 0},
        {L"", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PathIsDirectoryW(c.path.c_str()), c.expected) << fs::path(c.path);
}

// ---- wsprintfW ----

TEST(ShellFormatTest, WritesStringsAndPercents) {
    struct Case {
        const wchar_t* format;
        const wchar_t* argument;
        std::wstring expected;
    };
    const Case cases[] = {
        {L"%s", L"C:\\ProgramData\\Données", L"C:\\ProgramData\\Données"},
        {L"%s", L"", L""},
        {L"%s", nullptr, L"(null)"},
        {L"[%s] 100%%", L"x", L"[x] 100%"},
    };
    for (const Case& c : cases) {
        wchar_t buffer[64];
        // Filled with a visible character so that a terminator that was not written cannot be
        // mistaken for a zero already there.
        std::wmemset(buffer, L'#', 64);
        // The result counts characters without the terminator: "[x] 100%" gives 8.
        EXPECT_EQ(wsprintfW(buffer, c.format, c.argument), static_cast<int>(c.expected.size()));
        EXPECT_EQ(std::wstring(buffer), c.expected);
    }
}

TEST(ShellFormatTest, StopsAt1023CharactersAndTheTerminator) {
    const std::wstring longText(1500, L'a');
    std::vector<wchar_t> buffer(1500, L'#');

    EXPECT_EQ(wsprintfW(buffer.data(), L"%s", longText.c_str()), 1023);

    EXPECT_EQ(std::wstring(buffer.data()), longText.substr(0, 1023));
    // The text takes units 0 to 1022 and the terminator unit 1023, so unit 1024 must still hold
    // its filler.
    EXPECT_EQ(buffer[1024], L'#');
}

} // namespace
