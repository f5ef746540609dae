#include "preserve/tree_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>

#include "platform/platform.h"
#include "support/temp_dir.h"

namespace {

using carryover::CopyVisits;
using carryover::FirstMissingPath;
using carryover::TreeEntry;

// The folder as the code names paths: with backslashes, which the stand-in turns back into the
// host's separators.
std::wstring WindowsPath(const std::filesystem::path& folder) {
    std::wstring path = folder.wstring();
    std::replace(path.begin(), path.end(), L'/', L'\\');
    return path;
}

struct AttributeCase {
    DWORD source;
    DWORD copy;
    bool complete;
};

class CopyCheckOfFileAttributes : public testing::TestWithParam<AttributeCase> {};

// A file's flush clears read-only for a moment: a copy left without it is not complete.
TEST_P(CopyCheckOfFileAttributes, ComparesReadOnlyHiddenAndSystem) {
    const AttributeCase& row = GetParam();
    TempDir dir;
    for (const char* side : {"source", "copy"}) {
        std::filesystem::create_directory(dir / side);
        WriteFile(dir / side / "f.txt", "same");
    }
    std::wstring source = WindowsPath(dir / "source"), copy = WindowsPath(dir / "copy");
    ASSERT_TRUE(SetFileAttributesW((source + L"\\f.txt").c_str(), row.source));
    ASSERT_TRUE(SetFileAttributesW((copy + L"\\f.txt").c_str(), row.copy));

    auto missing = FirstMissingPath(source, copy);
    if (row.complete)
        EXPECT_EQ(missing, std::nullopt);
    else
        EXPECT_EQ(missing, source + L"\\f.txt");
    for (const std::wstring& side : {source, copy})
        SetFileAttributesW((side + L"\\f.txt").c_str(), FILE_ATTRIBUTE_NORMAL);
}

INSTANTIATE_TEST_SUITE_P(
    CopyCheck, CopyCheckOfFileAttributes,
    testing::Values(AttributeCase{FILE_ATTRIBUTE_READONLY, FILE_ATTRIBUTE_READONLY, true},
                    AttributeCase{FILE_ATTRIBUTE_READONLY, FILE_ATTRIBUTE_NORMAL, false},
                    AttributeCase{FILE_ATTRIBUTE_NORMAL, FILE_ATTRIBUTE_READONLY, false},
                    AttributeCase{FILE_ATTRIBUTE_HIDDEN, FILE_ATTRIBUTE_NORMAL, false},
                    AttributeCase{FILE_ATTRIBUTE_SYSTEM, FILE_ATTRIBUTE_NORMAL, false},
                    // the archive mark is the system's own, and a copy may set it
                    AttributeCase{FILE_ATTRIBUTE_NORMAL, FILE_ATTRIBUTE_ARCHIVE, true}));

// What left the source while it was copied stays in the copy: the check does not miss it, but
// whatever the copy needs of each of its entries (its owner) must reach that one too, at any depth.
TEST(CopyCheck, ShowsEveryEntryOfTheCopyIncludingThoseTheSourceLacks) {
    TempDir dir;
    for (const char* side : {"source", "copy"}) {
        std::filesystem::create_directories(dir / side / "kept");
        WriteFile(dir / side / "kept" / "f.txt", "same");
    }
    std::filesystem::create_directories(dir / "copy" / "kept" / "gone" / "deeper");
    WriteFile(dir / "copy" / "kept" / "gone" / "deeper" / "g.txt", "left the source");
    WriteFile(dir / "copy" / "h.txt", "left the source");
    std::wstring source = WindowsPath(dir / "source"), copy = WindowsPath(dir / "copy");

    std::set<std::wstring> whole, copied;
    auto missing = FirstMissingPath(
        source, copy,
        CopyVisits{[&](const TreeEntry& entry) { whole.insert(entry.relative); },
                   [&](const TreeEntry& entry) { return !copied.insert(entry.path).second; }});

    EXPECT_EQ(missing, std::nullopt);
    EXPECT_EQ(whole, (std::set<std::wstring>{L"\\kept", L"\\kept\\f.txt"}));
    EXPECT_EQ(copied,
              (std::set<std::wstring>{copy + L"\\kept", copy + L"\\kept\\f.txt",
                                      copy + L"\\kept\\gone", copy + L"\\kept\\gone\\deeper",
                                      copy + L"\\kept\\gone\\deeper\\g.txt", copy + L"\\h.txt"}));
}

// An entry of the copy that refuses what the copy needs of it stops the check there.
TEST(CopyCheck, StopsAtAnEntryOfTheCopyThatIsRefused) {
    TempDir dir;
    for (const char* side : {"source", "copy"}) {
        std::filesystem::create_directory(dir / side);
        WriteFile(dir / side / "f.txt", "same");
    }
    std::wstring source = WindowsPath(dir / "source"), copy = WindowsPath(dir / "copy");
    bool wholeSeen = false;
    auto stopped = FirstMissingPath(source, copy,
                                    CopyVisits{[&](const TreeEntry&) { wholeSeen = true; },
                                               [](const TreeEntry&) { return true; }});
    EXPECT_EQ(stopped, source + L"\\f.txt");
    EXPECT_FALSE(wholeSeen);
}

} // namespace
