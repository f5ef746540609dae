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

} // namespace
} // namespace carryover
