// A whole poll of the simulator's built-in rack: the requests in the order of the fixed
// request sets and exactly as many as a full poll costs, then a later poll that sends
// only the reads that are due.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "expected_requests.h"
#include "orvipmb_sim.h"
#include "poll/enclosure_poll.h"
#include "rack_platform_test.h"
#include "test_support.h"

namespace {

using polltest::Req;

// The built-in rack: the own enclosure 0x20 links 0x30 and 0x32; power enclosure 0x30
// (links 0x20, 0x32) has supplies in bays 1, 2, 3 and 5, power enclosure 0x32 (link
// 0x30) in bays 1, 2 and 4; 0x40 belongs to another group.
const DWORD kOwn = 0x20, kPowerA = 0x30, kPowerB = 0x32;

class SimPoll : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("RACKAGENT_LIBRARY_PATH", SIM_LIB_DIR, 1);
    unsetenv("RACKAGENT_RACK");
    rackplat::ClockSetScale(0.01);
    ASSERT_EQ(0u, sim_load(nullptr));
    sim_clear_faults();
    sim_clear_requests();
    image_ = new PollImage();
    memset(image_, 0, sizeof(*image_));
  }
  void TearDown() override { delete image_; }

  static std::vector<Req> Gets() {
    std::vector<SimRequest> log(SIM_LOG_CAPACITY);
    log.resize(sim_request_log(log.data(), (uint32_t)log.size()));
    std::vector<Req> gets;
    for (const SimRequest& r : log) {
      if (r.op == SIM_OP_GET) gets.push_back({r.command, r.address, r.index, r.kind});
    }
    return gets;
  }

  racktest::TempRoot root_;
  PollImage* image_ = nullptr;
};

TEST_F(SimPoll, FullPollSendsEveryReadInOrder) {
  EXPECT_EQ(0u, PollEnclosures(image_, 1, 0));

  std::vector<Req> expected = polltest::HeadRequests(kOwn);
  polltest::Append(&expected, polltest::AreaRequests(kOwn, kPowerA, kPowerB));
  polltest::Append(&expected, polltest::PowerRequests(kPowerA, kOwn, kPowerB, {1, 2, 3, 5}));
  polltest::Append(&expected, polltest::PowerRequests(kPowerB, kPowerA, 0, {1, 2, 4}));
  std::vector<Req> gets = Gets();
  EXPECT_EQ(expected, gets);
  EXPECT_EQ(polltest::FullPollRequestCount(2, {{2, 4}, {1, 3}}), gets.size());
  EXPECT_EQ(1u, sim_request_count(SIM_OP_WHOAMI));

  ASSERT_EQ(2u, image_->powerEnclosureCount);
  EXPECT_EQ(kPowerA, image_->powerEnclosures[0].address);
  EXPECT_EQ(kPowerB, image_->powerEnclosures[1].address);
  EXPECT_EQ(6u, image_->powerEnclosures[0].bayCount);
  for (const PowerEnclosureSlot& slot : image_->powerEnclosures) {
    EXPECT_TRUE(IsReadUsable(slot.status.status));
    EXPECT_TRUE(IsReadUsable(slot.summary.status));
  }
  EXPECT_STREQ("BLENC-01", image_->enclosure.name);
  // Power enclosure B has an empty attribute 3 and takes its 16-character list name.
  const char* text =
      (const char*)image_->powerEnclosures[1].attribute3.data + ATTRIBUTE_TEXT_OFFSET;
  EXPECT_STREQ("PWR-ENCLOSURE-B2", text);
}

TEST_F(SimPoll, LaterPollSendsOnlyMarkedReads) {
  ASSERT_EQ(0u, PollEnclosures(image_, 1, 0));
  sim_clear_requests();

  // What the worker marks before every poll, and one read an alert marked.
  for (DWORD* s :
       {&image_->enclosure.attribute6.status, &image_->powerEnclosures[0].attribute6.status,
        &image_->powerEnclosures[1].attribute6.status}) {
    *s = (*s & ~READ_VALID) | READ_REFRESH;
  }
  image_->powerEnclosures[1].supplies[1].supplyStatus.status |= READ_REFRESH;

  EXPECT_EQ(0u, PollEnclosures(image_, 0, 0));
  std::vector<Req> expected = {polltest::Attr(kOwn, 6), polltest::Attr(kPowerA, 6),
                               polltest::Attr(kPowerB, 6), Req{0x48, kPowerB, 2, 3}};
  EXPECT_EQ(expected, Gets());
  EXPECT_EQ(0u, sim_request_count(SIM_OP_WHOAMI));
  EXPECT_TRUE(IsReadUsable(image_->enclosure.attribute6.status));
  EXPECT_EQ(0u, image_->enclosure.attribute6.status & READ_REFRESH);
}

TEST_F(SimPoll, FailedReadIsNotRetriedUntilTheNextFullPoll) {
  SimFault fault = {SIM_FAULT_READ, DK_FRU, 3, kOwn, SIM_STATUS_TIMEOUT, 0, 0};
  ASSERT_EQ(0u, sim_add_fault(&fault));
  rackplat::ClockStartRecording();
  EXPECT_EQ(0u, PollEnclosures(image_, 1, 0));  // the area's failure is not the poll's
  std::vector<DWORD> sleeps;
  for (const rackplat::ClockEntry& e : rackplat::ClockRecord()) {
    if (e.kind == rackplat::ClockKind::Sleep) sleeps.push_back(e.milliseconds);
  }
  EXPECT_EQ(std::vector<DWORD>{500}, sleeps);
  DWORD status = image_->enclosure.powerBackplaneAFru.status;
  EXPECT_EQ(READ_FAILED | READ_FAIL_MARK_ONE, status);

  sim_clear_faults();
  sim_clear_requests();
  EXPECT_EQ(0u, PollEnclosures(image_, 0, 0));
  EXPECT_TRUE(Gets().empty());
  EXPECT_EQ(0u, PollEnclosures(image_, 1, 0));
  EXPECT_EQ(READ_VALID, image_->enclosure.powerBackplaneAFru.status);
}

}  // namespace
