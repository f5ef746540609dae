#include "preserve/folder_record.h"

#include <gtest/gtest.h>

namespace carryover {
namespace {

FolderIdentity SomeIdentity() {
    FolderIdentity identity;
    identity.volume = 0x0123456789ABCDEFull;
    for (std::size_t i = 0; i < identity.file.size(); ++i)
        identity.file[i] = static_cast<std::uint8_t>(0xF0 + i);
    return identity;
}

// The text is what an administrator reads and what the next run trusts: a value that does not
// read back exactly as written must not pass for a folder of the tool's own.
TEST(RecordText, ReadsBackWhatWasWritten) {
    const RecordedFolder cases[] = {
        {L"C:\\ProgramData\\X7Y8", SomeIdentity()},
        {L"C:\\ProgramData\\X7Y8.kept.0123456789ABCDEF", SomeIdentity()},
        {L"C:\\Program Files\\NORVAKE\\DAXO\\~7Y8", std::nullopt}, // about to be made
    };
    for (const RecordedFolder& folder : cases) {
        std::optional<RecordedFolder> read = ParseRecordText(RecordText(folder));
        ASSERT_TRUE(read) << RecordText(folder);
        EXPECT_EQ(read->path, folder.path);
        EXPECT_EQ(read->identity, folder.identity);
    }
    EXPECT_EQ(RecordText({L"C:\\X", SomeIdentity()}),
              L"0123456789ABCDEF-F0F1F2F3F4F5F6F7F8F9FAFBFCFDFEFF C:\\X");
}

TEST(RecordText, RefusesWhatNoRunWrote) {
    const wchar_t* cases[] = {
        L"",
        L"C:\\ProgramData\\X7Y8",                                   // no identity at all
        L"0123456789ABCDEF-F0F1F2F3F4F5F6F7F8F9FAFBFCFDFEFF",       // no path
        L"0123456789ABCDEF-F0F1F2F3F4F5F6F7F8F9FAFBFCFDFEF C:\\X",  // a digit short
        L"0123456789ABCDEF-F0F1F2F3F4F5F6F7F8F9FAFBFCFDFEFG C:\\X", // not hexadecimal
        L"0123456789ABCDEF+F0F1F2F3F4F5F6F7F8F9FAFBFCFDFEFF C:\\X", // no separator
    };
    for (const wchar_t* text : cases)
        EXPECT_FALSE(ParseRecordText(text)) << text;
}

// A record written from one form of the volume's serial number must still name the folder when
// the other form is read; two different volumes must never match.
TEST(FolderIdentity, SameVolumeInEitherForm) {
    const struct {
        std::uint64_t recorded, read;
        bool same;
    } cases[] = {
        {0x0123456789ABCDEFull, 0x0123456789ABCDEFull, true},
        {0x0123456789ABCDEFull, 0x89ABCDEFull, true}, // 64 bits recorded, 32 read
        {0x89ABCDEFull, 0x0123456789ABCDEFull, true}, // 32 bits recorded, 64 read
        {0x0123456789ABCDEFull, 0x0123456700000000ull | 0x1BCDEF, false},
        {0x0123456789ABCDEFull, 0x7654321089ABCDEFull, false}, // both whole, other volumes
        {0x89ABCDEFull, 0x89ABCDEEull, false},
    };
    for (const auto& c : cases) {
        FolderIdentity recorded = SomeIdentity(), read = SomeIdentity();
        recorded.volume = c.recorded;
        read.volume = c.read;
        EXPECT_EQ(recorded == read, c.same) << std::hex << c.recorded << " " << c.read;
    }
    FolderIdentity other = SomeIdentity();
    other.file[0] ^= 1;
    EXPECT_FALSE(SomeIdentity() == other);
}

} // namespace
} // namespace carryover
