// A private instance root, the scripted fake bus library bound in place of orvipmb.dll,
// and the clock scaled down and recording.
#ifndef RACK_TEST_FAKEBUS_FIXTURE_H
#define RACK_TEST_FAKEBUS_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "fakebus.h"
#include "rack_platform_test.h"
#include "test_support.h"

namespace polltest {

// Gives each test a reset fake bus and a recording clock running at a hundredth of its scale, then
// offers the two logs in filtered form: the reads sent and the sleeps taken. A derived fixture
// must call this set-up before scripting answers, since it resets the fake.
class FakeBusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("RACKAGENT_LIBRARY_PATH", FAKEBUS_DIR, 1);
    fakebus_reset();
    rackplat::ClockSetScale(0.01);
    rackplat::ClockStartRecording();
  }
  void TearDown() override { rackplat::ClockStopRecording(); }

  static std::vector<FakebusRequest> Gets() {
    // The first call passes no buffer and just returns the entry count, which sizes the vector for
    // the second.
    std::vector<FakebusRequest> all(fakebus_request_log(nullptr, 0, 0));
    if (!all.empty()) fakebus_request_log(all.data(), 0, (uint32_t)all.size());
    std::vector<FakebusRequest> gets;
    for (const FakebusRequest& r : all) {
      if (r.op == FAKEBUS_OP_GET) gets.push_back(r);
    }
    return gets;
  }

  static std::vector<DWORD> Sleeps() {
    std::vector<DWORD> sleeps;
    for (const rackplat::ClockEntry& e : rackplat::ClockRecord()) {
      if (e.kind == rackplat::ClockKind::Sleep) sleeps.push_back(e.milliseconds);
    }
    return sleeps;
  }

  racktest::TempRoot root_;
};

}  // namespace polltest

#endif
