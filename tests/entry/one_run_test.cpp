#include "entry/one_run.h"

#include <gtest/gtest.h>

namespace {

using carryover::RunLockName;

// The file system folds a folder's name; the object namespace does not.
TEST(RunLockName, OneNameForOneDataFolder) {
    EXPECT_EQ(RunLockName(L"x7y8"), L"Global\\carryover.X7Y8");
    EXPECT_EQ(RunLockName(L"X7Y8"), RunLockName(L"x7Y8"));
    EXPECT_NE(RunLockName(L"X7Y8"), RunLockName(L"X7Y9"));
}

TEST(RunLockName, ALongSerialNumberIsCutAndTold) {
    const std::wstring a(511, L'A'), b = std::wstring(510, L'A') + L"B";
    EXPECT_LT(RunLockName(a).size(), 260u);
    EXPECT_NE(RunLockName(a), RunLockName(b));
    EXPECT_EQ(RunLockName(a).substr(0, 217), RunLockName(b).substr(0, 217));
}

} // namespace
