/*
 * Checks a named lock that needs the folder in CARRYOVER_ROOT and tells apart being free, held,
 * and left behind by a holder that died. Rival takes come from a second thread or a forked child
 * while the test itself holds or awaits the lock.
 */
#include "platform/run_lock.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include "support/temp_dir.h"

namespace {

using carryover::LockState;
using carryover::RunLock;

constexpr const wchar_t* kName = L"Global\\carryover.X7Y8";

class RunLockTest : public testing::Test {
  protected:
    void SetUp() override { setenv("CARRYOVER_ROOT", machine.path().c_str(), 1); }
    void TearDown() override { unsetenv("CARRYOVER_ROOT"); }
    TempDir machine;
};

LockState TakeElsewhere(const wchar_t* name, unsigned milliseconds) {
    LockState state = LockState::kFailed;
    // The lock is a temporary, so if taken it is given up again before join returns.
    std::thread([&] { state = RunLock(name).Take(milliseconds); }).join();
    return state;
}

TEST_F(RunLockTest, HeldUntilItsHolderGoes) {
    {
        RunLock first(kName);
        ASSERT_EQ(first.Take(0), LockState::kTaken);
        EXPECT_EQ(TakeElsewhere(kName, 0), LockState::kBusy);
        EXPECT_EQ(TakeElsewhere(kName, 50), LockState::kBusy) << "waited, and still held";
        EXPECT_EQ(TakeElsewhere(L"Global\\carryover.OTHER", 0), LockState::kTaken);
    }
    EXPECT_EQ(TakeElsewhere(kName, 0), LockState::kTaken) << "given up, not abandoned";
}

// A holder that ends without giving it up: killed, or a power cut.
TEST_F(RunLockTest, AHolderThatDiedLeavesItAbandoned) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        RunLock lock(kName);
        // Leaves through _exit, which runs no destructors, so the lock is never given up properly.
        _exit(lock.Take(0) == LockState::kTaken ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(TakeElsewhere(kName, 0), LockState::kAbandoned);
    // The take above ended normally, so the abandoned state is reported just once.
    EXPECT_EQ(TakeElsewhere(kName, 0), LockState::kTaken);
}

TEST_F(RunLockTest, NoMachineFolderFailsWithTheSystemsReason) {
    setenv("CARRYOVER_ROOT", (machine / "missing").c_str(), 1);
    RunLock lock(kName);
    EXPECT_EQ(lock.Take(0), LockState::kFailed);
    EXPECT_NE(lock.error(), static_cast<DWORD>(ERROR_SUCCESS));
}

} // namespace
