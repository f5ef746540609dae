#include "platform/volume_name.h"

#include <gtest/gtest.h>

namespace carryover {
namespace {

// The volume that is flushed must be the one the handle's final path names; any form the code
// cannot read names no volume, and the caller falls back or fails.
TEST(VolumeInFinalPath, TakesOnlyTheVolumeGuidForm) {
    const struct {
        const wchar_t* finalPath;
        const wchar_t* volume;
    } cases[] = {
        {L"\\\\?\\Volume{1b3f0c2a-0000-0000-0000-100000000000}\\ProgramData\\X7Y8",
         L"\\\\?\\Volume{1b3f0c2a-0000-0000-0000-100000000000}"},
        {L"\\\\?\\Volume{1b3f0c2a-0000-0000-0000-100000000000}\\",
         L"\\\\?\\Volume{1b3f0c2a-0000-0000-0000-100000000000}"},
        {L"\\\\?\\Volume{1b3f0c2a-0000-0000-0000-100000000000}",
         L"\\\\?\\Volume{1b3f0c2a-0000-0000-0000-100000000000}"},
        {L"\\\\?\\C:\\ProgramData\\X7Y8", L""},           // the DOS form
        {L"\\Device\\HarddiskVolume3\\ProgramData", L""}, // the NT form
        {L"\\\\?\\Volume{}\\ProgramData", L""},           // no GUID
        {L"\\\\?\\Volume{1b3f0c2a\\ProgramData", L""},    // never closed
        {L"\\\\?\\Volume{1b3f0c2a}x\\ProgramData", L""},  // more than the GUID
        {L"", L""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(VolumeInFinalPath(c.finalPath), c.volume) << c.finalPath;
}

} // namespace
} // namespace carryover
