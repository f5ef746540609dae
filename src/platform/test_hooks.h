// Points where the stand-in lets a test act as another user would while the tool works: on
// Windows they do nothing.
#pragma once

#include <string>

namespace carryover {

// Right after the walk that finds the links of `dataFolder` and holds its folders, before the
// copy.
void AfterWalkForTest(const std::wstring& dataFolder);

// While the restore puts the saved access back on its copy in place at `dataFolder`, once every
// folder of it is held and before the first entry's access is set.
void DuringPutBackForTest(const std::wstring& dataFolder);

// A test build of the tool hands in a step of its own for that point, on either platform: under
// Wine it pauses the run so that the test can change the data folder from outside.
using AfterWalkStep = void (*)(const std::wstring& dataFolder);
void SetAfterWalkStepForTest(AfterWalkStep step);
// Runs the step handed in, if any: each platform's AfterWalkForTest does so first.
void RunAfterWalkStepForTest(const std::wstring& dataFolder);

// The longest a run waits for another run's lock, in milliseconds: `normal`, unless a test
// shortened it (the stand-in: CARRYOVER_LOCK_WAIT=<milliseconds>; a test build of the tool, on
// either platform: SetLockWaitForTest).
unsigned LockWaitForTest(unsigned normal);
void SetLockWaitForTest(unsigned milliseconds);
// What SetLockWaitForTest set, else `normal`: each platform's LockWaitForTest falls back to it.
unsigned LockWaitSetForTest(unsigned normal);

} // namespace carryover
