// The worker's health step: after the poll that follows an alert burst, and after every
// later poll until an alert wake-up finds the queue empty, one exchange with the health
// driver (a device server of the test's own). And the wake-up that an alert queued during
// a drain leaves behind, which ends that run of exchanges.
#include <gtest/gtest.h>

#include <mutex>

#include "frame/worker.h"
#include "frame_fixture.h"
#include "healthdriver/health_driver.h"
#include "list_builder.h"
#include "rack_device_server.h"

namespace frametest {
namespace {

class HealthStepTest : public AgentFixture {
 protected:
  void SetUp() override {
    AgentFixture::SetUp();
    fakebus_set_whoami(0x20, 0x11, 0);
    EnclosureList list = polltest::MakeList({{0x20, 0x0101, 4, "own"}});
    fakebus_set_data(DK_ENCLOSURE_LIST, FAKEBUS_ANY, FAKEBUS_ANY, &list, sizeof(list));
    rackdev::Handlers h;
    h.ioctl = [this](const rackdev::IoctlRequest& r) {
      std::lock_guard<std::mutex> lock(mutex_);
      functions_.push_back(r.input.size() >= 4 ? r.input[0] | r.input[1] << 8 : 0);
      rackdev::IoctlReply reply;
      reply.output.assign(HEALTH_BLOCK_SIZE, 0);
      reply.output[8] = 40;
      return reply;
    };
    ASSERT_EQ(ERROR_SUCCESS, device_.Start("OrvHlth", h));
  }
  void TearDown() override {
    AgentFixture::TearDown();
    device_.Stop();
  }

  std::vector<DWORD> Functions() {
    std::lock_guard<std::mutex> lock(mutex_);
    return functions_;
  }
  size_t WaitCount() { return FiniteWaits(WorkerId()).size(); }
  static uint32_t Polls() { return CountGets(DK_ATTRIBUTE, 6); }

  // Runs until the first poll is over and the worker waits with the interval.
  void RunToFirstPoll() {
    fakebus_hold(FAKEBUS_OP_WHOAMI, 1);
    ASSERT_EQ(0u, SubServiceControl(CONTROL_RUN, nullptr));
    ASSERT_TRUE(WakeIntoHeldPoll(TheAgentContext(), FAKEBUS_OP_WHOAMI));
    fakebus_hold(FAKEBUS_OP_WHOAMI, 0);
    ASSERT_TRUE(WaitFor([&] { return WaitCount() >= 2; }));
  }

  rackdev::DeviceServer device_;
  std::mutex mutex_;
  std::vector<DWORD> functions_;
};

TEST_F(HealthStepTest, ExchangeFollowsPollsWhileAlertsWereSeen) {
  ASSERT_EQ(0u, Start());
  RunToFirstPoll();
  // A poll without alerts: no exchange.
  ASSERT_EQ(0u, SubServiceControl(CONTROL_REFRESH, nullptr));
  EXPECT_TRUE(Functions().empty());

  // One alert, queued while a poll is held, drained at the fast pace; the poll after the
  // burst is held until the real pace is back for the interval after it.
  fakebus_hold(FAKEBUS_OP_IS_SERVER, 1);
  rackplat::ClockSetScale(kFastScale);
  ASSERT_TRUE(SetEvent(TheAgentContext()->alertEvent));
  ASSERT_TRUE(HeldAt(FAKEBUS_OP_IS_SERVER));
  const BYTE alert[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_EQ(0u, fakebus_inject_alert(alert, sizeof(alert)));
  const size_t held = WaitCount();
  fakebus_pass_waiting(FAKEBUS_OP_IS_SERVER);
  // The poll after the burst comes after the interval's wait that the alert ends and the
  // burst's two delays (the spacing and the pause), which are waits too.
  ASSERT_TRUE(WaitFor(
      [&] { return WaitCount() >= held + 3 && fakebus_waiting(FAKEBUS_OP_IS_SERVER) > 0; }));
  size_t waits = WaitCount();
  rackplat::ClockSetScale(kTimeScale);
  fakebus_hold(FAKEBUS_OP_IS_SERVER, 0);
  ASSERT_TRUE(WaitFor([&] { return WaitCount() > waits; }));
  // The read, then the write-back.
  EXPECT_EQ((std::vector<DWORD>{0xE801, 0xE802}), Functions());

  // A later command's poll: the flag is still set.
  ASSERT_EQ(0u, SubServiceControl(CONTROL_REFRESH, nullptr));
  EXPECT_EQ(4u, Functions().size());

  // An alert wake-up that finds the queue empty clears it: its poll has no exchange.
  uint32_t polls = Polls();
  waits = WaitCount();
  ASSERT_TRUE(SetEvent(TheAgentContext()->alertEvent));
  ASSERT_TRUE(WaitFor([&] { return Polls() > polls && WaitCount() > waits; }));
  ASSERT_EQ(0u, SubServiceControl(CONTROL_REFRESH, nullptr));
  EXPECT_EQ(4u, Functions().size());
}

// An alert that comes while the worker drains is taken by that drain, and the event it set
// wakes the worker once more: that wake-up finds the queue empty, so it pauses nothing,
// clears the alerts seen and polls, and neither its poll nor a later one talks to the
// health driver again.
TEST_F(HealthStepTest, AnAlertQueuedDuringADrainLeavesAnEmptyWakeUpThatEndsTheExchanges) {
  ASSERT_EQ(0u, Start());
  RunToFirstPoll();
  const uint32_t polls = Polls();
  const size_t before = WaitCount();
  // The rack's text changed: its decoding reads the rack's attribute 2 again, and is held
  // there while the second alert (of a kind not decoded) is queued. The drain runs at the
  // fast pace; its poll is held until the real pace is back for the waits after it.
  const BYTE textChanged[15] = {15, 0, 0, 0, 0, 34, 11, 1, 0, 0, 0, 0, 0x20, 1, 0};
  const BYTE ignored[10] = {1, 2, 3, 4, 5, 2, 7, 8, 9, 10};
  fakebus_hold(FAKEBUS_OP_GET, 1);
  fakebus_hold(FAKEBUS_OP_IS_SERVER, 1);
  rackplat::ClockSetScale(kFastScale);
  ASSERT_EQ(0u, fakebus_inject_alert(textChanged, sizeof(textChanged)));
  ASSERT_TRUE(HeldAt(FAKEBUS_OP_GET));
  ASSERT_EQ(0u, fakebus_inject_alert(ignored, sizeof(ignored)));
  fakebus_hold(FAKEBUS_OP_GET, 0);
  ASSERT_TRUE(HeldAt(FAKEBUS_OP_IS_SERVER));
  const size_t held = WaitCount();
  rackplat::ClockSetScale(kTimeScale);
  fakebus_hold(FAKEBUS_OP_IS_SERVER, 0);
  // The burst's poll, the wait that the second alert's event ends at once, the empty
  // wake-up's poll and the interval after it.
  ASSERT_TRUE(WaitFor([&] { return Polls() >= polls + 2 && WaitCount() >= held + 2; }));
  ASSERT_EQ(0u, SubServiceControl(CONTROL_REFRESH, nullptr));
  ASSERT_EQ(0u, SubServiceControl(CONTROL_STOP, nullptr));

  // One exchange, after the burst's poll.
  EXPECT_EQ((std::vector<DWORD>{0xE801, 0xE802}), Functions());
  EXPECT_EQ(polls + 3, Polls());
  std::vector<DWORD> waits = FiniteWaits(WorkerId());
  ASSERT_GE(waits.size(), held + 2);
  // The reread, then both alerts spaced in the one drain, which then paused once.
  std::vector<DWORD> drain(waits.begin() + before, waits.begin() + held);
  ASSERT_EQ(4u, drain.size());
  EXPECT_GE(drain[0], 2000u);
  EXPECT_EQ(1000u, drain[1]);
  EXPECT_EQ(1000u, drain[2]);
  EXPECT_GE(drain[3], 2000u);
  // No pause between the burst's poll and the empty wake-up's.
  EXPECT_EQ(60000u, waits[held]);
  EXPECT_EQ(60000u, waits[held + 1]);
  EXPECT_TRUE(Durations(WorkerId(), rackplat::ClockKind::Sleep).empty());
}

}  // namespace
}  // namespace frametest
