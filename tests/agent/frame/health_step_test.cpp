// The worker's health step: after the poll that follows an alert burst, and after every
// later poll until an alert wake-up finds the queue empty, one exchange with the health
// driver (a device server of the test's own).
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

  rackdev::DeviceServer device_;
  std::mutex mutex_;
  std::vector<DWORD> functions_;
};

TEST_F(HealthStepTest, ExchangeFollowsPollsWhileAlertsWereSeen) {
  ASSERT_EQ(0u, Start());
  fakebus_hold(FAKEBUS_OP_WHOAMI, 1);
  ASSERT_EQ(0u, SubServiceControl(CONTROL_RUN, nullptr));
  ASSERT_TRUE(WakeIntoHeldPoll(TheAgentContext(), FAKEBUS_OP_WHOAMI));
  fakebus_hold(FAKEBUS_OP_WHOAMI, 0);
  ASSERT_TRUE(WaitFor([&] { return WaitCount() >= 2; }));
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

}  // namespace
}  // namespace frametest
