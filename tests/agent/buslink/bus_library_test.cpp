// The bus library binding: unbound values, retrying the load, an incomplete library, and
// the arguments and results that a bound library sees.
#include "buslink/bus_library.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "fakebus.h"
#include "rack_platform_test.h"
#include "test_support.h"

namespace {

DWORD NoStop(void) {
  return 0;
}
DWORD NoAlert(DWORD, const BYTE*) {
  return 0;
}

struct WrapperCase {
  const char* name;
  std::function<DWORD()> call;
  DWORD unbound;
};

// One call of each wrapper with harmless arguments.
std::vector<WrapperCase> EveryWrapper() {
  static BYTE buffer[400];
  static char out[256];
  static char* strings[7];
  static BYTE text[256];
  static BYTE descriptor[40];
  return {
      {"IpmbIsServerEnclosure", [] { return IpmbIsServerEnclosure(0x1234); }, 0xFFFFFFFFu},
      {"IpmbGetDataEx", [] { return IpmbGetDataEx(0x44, 0, 0, 1, buffer, 0); }, 0xFFFFFFFFu},
      {"IpmbSetData", [] { return IpmbSetData(0x53, 0x20, 6, 0x0B, buffer); }, 0xFFFFFFFFu},
      {"IpmbStartDispatchClient", [] { return IpmbStartDispatchClient(NoStop); }, 0xFFFFFFFFu},
      {"IpmbStopDispatchClient", [] { return IpmbStopDispatchClient(); }, 0xFFFFFFFFu},
      {"IpmbSetupAlertHandler", [] { return IpmbSetupAlertHandler(NoAlert); }, 0u},
      {"IpmbRemoveAlertHandler", [] { return IpmbRemoveAlertHandler(0x101); }, 0xFFFFFFFFu},
      {"IpmbExtractStrings",
       [] { return IpmbExtractStrings(7, descriptor, text, 256, out, strings); }, 0xFFFFFFFFu},
  };
}

class BusLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The binding is the process's: each case begins unbound, whatever ran before it.
    UnloadBusLibrary();
    fakebus_reset();
    rackplat::FailPointsClear();
  }
  void TearDown() override { rackplat::FailPointsClear(); }
  void UseLibraryPath(const std::string& dir) {
    ::setenv("RACKAGENT_LIBRARY_PATH", dir.c_str(), 1);
  }
  racktest::TempRoot root_;
};

// With no library to load, each wrapper returns its unbound value, calls nothing, and
// every call tries the whole load again.
TEST_F(BusLibraryTest, MissingLibraryGivesUnboundValuesAndRetriesEveryCall) {
  UseLibraryPath(root_.path());  // a directory without the library
  ASSERT_TRUE(rackplat::FailPointsSet("LoadLibrary=126"));
  for (const WrapperCase& c : EveryWrapper()) {
    SCOPED_TRACE(c.name);
    unsigned before = rackplat::FailPointFired("LoadLibrary");
    EXPECT_EQ(c.call(), c.unbound);
    EXPECT_EQ(c.call(), c.unbound);
    EXPECT_EQ(rackplat::FailPointFired("LoadLibrary"), before + 2);
  }
  WORD enclosure = 0xBEEF;
  BYTE bus = 0x5A;
  unsigned before = rackplat::FailPointFired("LoadLibrary");
  IpmbWhoAmI(&enclosure, &bus);
  EXPECT_EQ(rackplat::FailPointFired("LoadLibrary"), before + 1);
  EXPECT_EQ(enclosure, 0xBEEF);
  EXPECT_EQ(bus, 0x5A);
  EXPECT_EQ(IsBusLibraryBound(), 0u);
  EXPECT_EQ(fakebus_request_count(0), 0u);
}

// A library that appears later is bound by the next call, and then stays bound: later
// calls load nothing.
TEST_F(BusLibraryTest, LibraryInstalledLaterIsBoundAtTheNextCallAndKept) {
  UseLibraryPath(root_.path());
  EXPECT_EQ(IpmbGetDataEx(0x44, 0, 0, 1, nullptr, 0), 0xFFFFFFFFu);
  EXPECT_EQ(LoadBusLibrary(), (DWORD)ERROR_MOD_NOT_FOUND);

  UseLibraryPath(FAKEBUS_DIR);
  fakebus_set_default_get_result(0);
  BYTE buffer[400] = {};
  EXPECT_EQ(IpmbGetDataEx(0x44, 0, 0, 1, buffer, 0), 0u);
  EXPECT_EQ(IsBusLibraryBound(), 1u);

  ASSERT_TRUE(rackplat::FailPointsSet("LoadLibrary=126"));
  for (const WrapperCase& c : EveryWrapper()) c.call();
  EXPECT_EQ(rackplat::FailPointFired("LoadLibrary"), 0u);
  EXPECT_EQ(LoadBusLibrary(), 0u);
  EXPECT_EQ(rackplat::FailPointFired("LoadLibrary"), 0u);
}

// The nine-name variant lacks extract_multi_strings: each call loads it, finds it
// incomplete and frees it again, and returns the unbound value.
TEST_F(BusLibraryTest, LibraryWithoutTheTenthNameIsLoadedAndFreedAgain) {
  UseLibraryPath(FAKEBUS9_DIR);
  const std::string path = std::string(FAKEBUS9_DIR) + "/liborvipmb.so";
  EXPECT_EQ(LoadBusLibrary(), (DWORD)ERROR_PROC_NOT_FOUND);
  for (const WrapperCase& c : EveryWrapper()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(), c.unbound);
    EXPECT_EQ(IsBusLibraryBound(), 0u);
    void* still = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    EXPECT_EQ(still, nullptr) << "the incomplete library is still loaded";
    if (still != nullptr) ::dlclose(still);
  }
  // Each call loads again: the second of two calls meets the fail point.
  ASSERT_TRUE(rackplat::FailPointsSet("LoadLibrary=126@1x1"));
  EXPECT_EQ(IpmbIsServerEnclosure(1), 0xFFFFFFFFu);
  EXPECT_EQ(IpmbIsServerEnclosure(1), 0xFFFFFFFFu);
  EXPECT_EQ(rackplat::FailPointFired("LoadLibrary"), 1u);
  // The linked ten-name fake was never called.
  EXPECT_EQ(fakebus_request_count(0), 0u);
}

// A bound library receives the wrappers' arguments in order and its results come back
// unchanged.
TEST_F(BusLibraryTest, BoundWrappersPassArgumentsAndResultsThrough) {
  UseLibraryPath(FAKEBUS_DIR);

  fakebus_set_whoami(0x1A2B, 0x3C, 0);
  WORD enclosure = 0;
  BYTE bus = 0;
  EXPECT_EQ(IpmbWhoAmI(&enclosure, &bus), 0u);
  EXPECT_EQ(enclosure, 0x1A2B);
  EXPECT_EQ(bus, 0x3C);

  fakebus_set_server_enclosure(0x0203, 0);
  EXPECT_EQ(IpmbIsServerEnclosure(0x0203), 0u);
  EXPECT_EQ(IpmbIsServerEnclosure(0x0204), 1u);

  BYTE summary[96];
  for (int i = 0; i < 96; ++i) summary[i] = (BYTE)(i + 1);
  fakebus_set_data(2, 0, 0x20, summary, sizeof summary);
  fakebus_add_get_result(3, 4, 0x22, 1460, 0, 1);
  BYTE got[96] = {};
  EXPECT_EQ(IpmbGetDataEx(0x44, 0x20, 0, 2, got, 0), 0u);
  EXPECT_EQ(0, memcmp(got, summary, sizeof got));
  BYTE supply[36] = {};
  EXPECT_EQ(IpmbGetDataEx(0x48, 0x22, 4, 3, supply, 0), 1460u);

  BYTE attribute[112] = {};
  attribute[12] = 1;
  fakebus_set_set_result(1, 31);
  EXPECT_EQ(IpmbSetData(0x53, 0x22, 6, 0x0B, attribute), 31u);
  BYTE written[112] = {};
  EXPECT_EQ(fakebus_last_set_data(written, sizeof written), 112u);
  EXPECT_EQ(written[12], 1);

  fakebus_set_remove_result(6, 1);
  EXPECT_EQ(IpmbRemoveAlertHandler(0x777), 6u);
  fakebus_set_stop_result(1062, 1);
  EXPECT_EQ(IpmbStopDispatchClient(), 1062u);

  const char text[256] = "one\0two\0three\0four\0five";
  char out[256];
  char* strings[5] = {};
  EXPECT_EQ(IpmbExtractStrings(5, text + 0, text, 256, out, strings), 5u);
  EXPECT_STREQ(strings[2], "three");
  fakebus_set_extract_result(-1);
  EXPECT_EQ((LONG)IpmbExtractStrings(5, text, text, 256, out, strings), -1);

  std::vector<FakebusRequest> log(fakebus_request_count(0));
  fakebus_request_log(log.data(), 0, (uint32_t)log.size());
  struct Want {
    uint32_t op, command, address, index, kind, result;
  };
  const Want want[] = {
      {FAKEBUS_OP_WHOAMI, 0, 0, 0, 0, 0},         {FAKEBUS_OP_IS_SERVER, 0, 0x0203, 0, 0, 0},
      {FAKEBUS_OP_IS_SERVER, 0, 0x0204, 0, 0, 1}, {FAKEBUS_OP_GET, 0x44, 0x20, 0, 2, 0},
      {FAKEBUS_OP_GET, 0x48, 0x22, 4, 3, 1460},   {FAKEBUS_OP_SET, 0x53, 0x22, 6, 0x0B, 31},
      {FAKEBUS_OP_REMOVE, 0, 0, 0x777, 0, 6},     {FAKEBUS_OP_STOP, 0, 0, 0, 0, 1062},
      {FAKEBUS_OP_EXTRACT, 0, 256, 5, 0, 5},      {FAKEBUS_OP_EXTRACT, 0, 256, 5, 0, 0xFFFFFFFFu},
  };
  ASSERT_EQ(log.size(), std::size(want));
  for (size_t i = 0; i < log.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(log[i].op, want[i].op);
    EXPECT_EQ(log[i].command, want[i].command);
    EXPECT_EQ(log[i].address, want[i].address);
    EXPECT_EQ(log[i].index, want[i].index);
    EXPECT_EQ(log[i].kind, want[i].kind);
    EXPECT_EQ(log[i].result, want[i].result);
  }
}

}  // namespace
