#include "platform/app_framework.h"

#include <gtest/gtest.h>

namespace {

// The installer waits for the tool with nobody there to close a box: every kind of error box
// must be off once the framework is up.
TEST(AppFramework, InitTurnsOffEveryErrorBox) {
    UINT inherited = GetErrorMode();
    CWinApp app(L"test");
    wchar_t commandLine[] = L"carryover BackupData";
    ASSERT_TRUE(AfxWinInit(GetModuleHandleW(nullptr), nullptr, commandLine, 0));
    UINT mode = GetErrorMode();
    SetErrorMode(inherited);
    for (UINT box : {SEM_FAILCRITICALERRORS, SEM_NOGPFAULTERRORBOX, SEM_NOOPENFILEERRORBOX})
        EXPECT_EQ(mode & box, box) << "error mode " << mode;
    EXPECT_EQ(app.m_lpCmdLine, commandLine);
}

TEST(AppFramework, InitFailsWithoutAnApplicationObject) {
    wchar_t commandLine[] = L"carryover";
    EXPECT_FALSE(AfxWinInit(GetModuleHandleW(nullptr), nullptr, commandLine, 0));
}

} // namespace
