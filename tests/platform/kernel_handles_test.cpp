// The handle table: values of closed handles never come back, whatever reuses their
// place, and a closed handle reaches no object.
#include <algorithm>
#include <set>
#include <vector>

#include "kernel_test_util.h"

using kerneltest::KernelTest;

namespace {

TEST_F(KernelTest, ClosedHandleValuesAreNeverHandedOutAgain) {
  std::set<HANDLE> seen;
  std::vector<HANDLE> closed;
  for (int round = 0; round < 50; ++round) {
    std::vector<HANDLE> open;
    for (int i = 0; i < 40; ++i) {
      HANDLE h = i % 2 ? CreateMutexA(nullptr, FALSE, nullptr)
                       : CreateEventA(nullptr, FALSE, TRUE, nullptr);
      ASSERT_NE(h, nullptr);
      ASSERT_EQ(reinterpret_cast<uintptr_t>(h) % 4, 0u);
      ASSERT_TRUE(seen.insert(h).second) << "round " << round << ": a value came back";
      open.push_back(h);
    }
    // Close every other one, so later rounds reuse places among live handles.
    for (size_t i = 0; i < open.size(); i += 2) {
      ASSERT_TRUE(CloseHandle(open[i]));
      closed.push_back(open[i]);
    }
  }
  for (HANDLE h : closed) {
    SetLastError(0);
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(SetEvent(h));
    EXPECT_FALSE(ReleaseMutex(h));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(CloseHandle(h));
  }
  // The live ones still reach their own objects: the events kept their initial signal.
  for (HANDLE h : seen) {
    if (std::find(closed.begin(), closed.end(), h) != closed.end()) continue;
    DWORD r = WaitForSingleObject(h, 0);
    EXPECT_EQ(r, WAIT_OBJECT_0);
    ReleaseMutex(h);  // fails harmlessly for the events
    CloseHandle(h);
  }
}

}  // namespace
