// Event names resolved as Windows resolves them (named_object_names.h, the table measured
// under Wine): the namespace prefixes, the directories that do not exist, the names that
// are no names.
#include <gtest/gtest.h>

#include "named_object_names.h"
#include "rack_platform.h"
#include "test_support.h"

namespace {

TEST(KernelNames, EachNameResolvesAsOnWindows) {
  racktest::TempRoot root;
  for (const namedcases::Case& c : namedcases::kCases) {
    SCOPED_TRACE(c.name);
    HANDLE plain = CreateEventA(nullptr, TRUE, FALSE, "N");
    ASSERT_NE(nullptr, plain);
    SetLastError(12345);
    HANDLE opened = OpenEventA(SYNCHRONIZE, FALSE, c.name);
    DWORD openError = GetLastError();
    SetLastError(12345);
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, c.name);
    DWORD error = GetLastError();
    if (c.error != 0) {
      EXPECT_EQ(nullptr, event);
      EXPECT_EQ(c.error, error);
      EXPECT_EQ(nullptr, opened);
      EXPECT_EQ(c.error, openError);
    } else {
      ASSERT_NE(nullptr, event);
      // Our layer is a service's: session 0, where "Global\N" is "N".
      bool isN = c.names != namedcases::kNewObject;
      EXPECT_EQ(isN ? DWORD(ERROR_ALREADY_EXISTS) : DWORD(0), error);
      EXPECT_EQ(isN, opened != nullptr) << openError;
      if (isN) {
        // One object: a set through either name is seen through the other.
        ASSERT_TRUE(SetEvent(event));
        EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(plain, 0));
        ASSERT_TRUE(ResetEvent(plain));
        EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(event, 0));
      }
    }
    if (event != nullptr) CloseHandle(event);
    if (opened != nullptr) CloseHandle(opened);
    CloseHandle(plain);
  }
}

}  // namespace
