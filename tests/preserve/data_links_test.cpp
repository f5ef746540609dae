#include "preserve/data_links.h"

#include <gtest/gtest.h>

namespace carryover {
namespace {

// The restore makes links from these texts alone: each must read back exactly as written, and a
// text no run wrote must not pass for a link.
TEST(LinkText, ReadsBackWhatWasWritten) {
    const FoundLink cases[] = {
        {L"\\settings.ini", {LinkKind::File, L"D:\\Shared\\settings.ini"}},
        {L"\\a b\\cache", {LinkKind::Folder, L"..\\cache store"}}, // spaces, a relative target
        {L"\\media", {LinkKind::Junction, L"\\\\?\\Volume{0a1b}\\"}},
        {L"\\odd -name", {LinkKind::File, L"x -> y"}}, // the separator's look-alikes
    };
    for (const FoundLink& link : cases) {
        std::optional<FoundLink> read = ParseLinkText(LinkText(link));
        ASSERT_TRUE(read) << LinkText(link);
        EXPECT_EQ(read->relative, link.relative);
        EXPECT_EQ(read->link, link.link);
    }
    EXPECT_EQ(LinkText(cases[1]), L"folder \\a b\\cache -> ..\\cache store");
}

TEST(LinkText, RefusesWhatNoRunWrote) {
    const wchar_t* cases[] = {
        L"",
        L"folder \\cache",            // no target
        L"folder \\cache -> ",        // an empty target
        L"hardlink \\cache -> D:\\x", // no kind the tool makes
        L"folder cache -> D:\\x",     // not below the data folder
        L"folder  -> D:\\x",          // no path at all
        L"\\cache -> D:\\x",          // no kind
    };
    for (const wchar_t* text : cases)
        EXPECT_FALSE(ParseLinkText(text)) << text;
}

} // namespace
} // namespace carryover
