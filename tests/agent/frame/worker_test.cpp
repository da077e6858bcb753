// The worker's schedule, observed through the durations it asks the clock for and the
// requests that reach the fake bus.
#include "frame/worker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>

#include "buslink/alert_queue.h"
#include "buslink/bus_link.h"
#include "frame_fixture.h"
#include "list_builder.h"

namespace frametest {
namespace {

constexpr WORD kOwnAddress = 0x20;
constexpr BYTE kOwnBusAddress = 0x11;

// A rack of one enclosure: every poll asks for its attribute 6 again.
class WorkerTest : public AgentFixture {
 protected:
  void SetUp() override {
    AgentFixture::SetUp();
    fakebus_set_whoami(kOwnAddress, kOwnBusAddress, 0);
    EnclosureList list = polltest::MakeList({{kOwnAddress, 0x0101, 4, "own"}});
    fakebus_set_data(DK_ENCLOSURE_LIST, FAKEBUS_ANY, FAKEBUS_ANY, &list, sizeof(list));
  }

  static uint32_t Polls() { return CountGets(DK_ATTRIBUTE, 6); }

  // The worker is back in its wait once it has asked for one more wait than before.
  void WaitForNextWait(size_t before) {
    ASSERT_TRUE(
        WaitFor([&] { return Durations(WorkerId(), rackplat::ClockKind::Wait).size() > before; }));
  }

  size_t WaitCount() { return Durations(WorkerId(), rackplat::ClockKind::Wait).size(); }
  size_t SleepCount() { return Durations(WorkerId(), rackplat::ClockKind::Sleep).size(); }

  // Runs until the first poll is over and the worker waits with the interval, asked for at
  // `scale`; exactly one poll comes whatever the random delay and the scheduling.
  void RunToFirstPoll(double scale = kTimeScale) {
    fakebus_hold(FAKEBUS_OP_WHOAMI, 1);
    EXPECT_EQ(0u, SubServiceControl(CONTROL_RUN, nullptr));
    EXPECT_TRUE(WakeIntoHeldPoll(TheAgentContext(), FAKEBUS_OP_WHOAMI));
    rackplat::ClockSetScale(scale);
    fakebus_hold(FAKEBUS_OP_WHOAMI, 0);
    EXPECT_TRUE(WaitFor([&] { return FiniteWaits(WorkerId()).size() >= 2; }));
  }
};

// The first delay as the worker draws it: rand after srand(seconds + own addresses).
bool DrawnAtSomeSecond(DWORD delay, time_t from, time_t to, unsigned addresses) {
  for (time_t t = from; t <= to; ++t) {
    std::srand(static_cast<unsigned>(t) + addresses);
    if (static_cast<DWORD>(std::rand() % 600) * 100 == delay) return true;
  }
  return false;
}

struct IntervalCase {
  DWORD timeoutMs;
  DWORD interval;
};

class ScheduleTest : public WorkerTest, public ::testing::WithParamInterface<IntervalCase> {};

TEST_P(ScheduleTest, FirstRunWaitsARandomDelayThenTheInterval) {
  ASSERT_EQ(0u, Start(GetParam().timeoutMs));
  // The acknowledgement of the run is waited for at the real pace and the random delay
  // after it runs out at the fast one: the worker is held in the opening of the link until
  // the poster sleeps in its wait. The poll is held at its first request until the
  // interval after it is to be asked for at the real pace again.
  fakebus_hold(FAKEBUS_OP_START, 1);
  fakebus_hold(FAKEBUS_OP_WHOAMI, 1);
  time_t before = std::time(nullptr);
  {
    Poster run(CONTROL_RUN);
    ASSERT_TRUE(HeldAt(FAKEBUS_OP_START));
    ASSERT_TRUE(run.WaitUntilWaiting());
    rackplat::ClockSetScale(kFastScale);
    fakebus_hold(FAKEBUS_OP_START, 0);
    ASSERT_EQ(0u, run.Join());
  }
  time_t after = std::time(nullptr);
  // Acknowledged without a poll.
  EXPECT_EQ(0u, fakebus_request_count(FAKEBUS_OP_WHOAMI));
  EXPECT_EQ(0u, fakebus_request_count(FAKEBUS_OP_GET));
  EXPECT_EQ(1u, fakebus_request_count(FAKEBUS_OP_START));

  // Nothing but the end of the delay wakes the worker for its first poll.
  ASSERT_TRUE(HeldAt(FAKEBUS_OP_WHOAMI));
  rackplat::ClockSetScale(kTimeScale);
  fakebus_hold(FAKEBUS_OP_WHOAMI, 0);
  ASSERT_TRUE(WaitFor([&] { return FiniteWaits(WorkerId()).size() >= 2; }));
  // The first full poll is over when the worker waits again.
  EXPECT_EQ(1u, fakebus_request_count(FAKEBUS_OP_WHOAMI));
  EXPECT_EQ(1u, Polls());
  ASSERT_EQ(0u, SubServiceControl(CONTROL_STOP, nullptr));

  std::vector<DWORD> all = Durations(WorkerId(), rackplat::ClockKind::Wait);
  std::vector<DWORD> finite = FiniteWaits(WorkerId());
  ASSERT_EQ(2u, finite.size());
  // Before the first CMD_RUN every wait is infinite.
  EXPECT_EQ(INFINITE, all.front());
  DWORD first = finite[0];
  EXPECT_EQ(0u, first % 100);
  EXPECT_LT(first, 60000u);
  // No address is known before the first poll, so the seed is the time alone.
  EXPECT_TRUE(DrawnAtSomeSecond(first, before, after, 0)) << first;
  EXPECT_EQ(GetParam().interval, finite[1]);
}

INSTANTIATE_TEST_SUITE_P(Intervals, ScheduleTest,
                         ::testing::Values(IntervalCase{5000, 60000}, IntervalCase{60000, 60000},
                                           IntervalCase{90000, 90000}),
                         [](const ::testing::TestParamInfo<IntervalCase>& info) {
                           return "Timeout" + std::to_string(info.param.timeoutMs);
                         });

TEST_F(WorkerTest, PollsFollowTheIntervalOnTheirOwn) {
  ASSERT_EQ(0u, Start(5000));
  RunToFirstPoll(kFastScale);
  // The time-out of 60000 ms (at the fast pace) fires and polls again, with the same
  // interval.
  ASSERT_TRUE(WaitFor([&] { return Polls() >= 3; }));
  std::vector<DWORD> finite = FiniteWaits(WorkerId());
  for (size_t i = 1; i < finite.size(); ++i) EXPECT_EQ(60000u, finite[i]);
  // Only the first poll is full.
  EXPECT_EQ(1u, fakebus_request_count(FAKEBUS_OP_WHOAMI));
}

TEST_F(WorkerTest, RefreshAfterTheFirstPollPollsBeforeTheAcknowledgement) {
  ASSERT_EQ(0u, Start());
  RunToFirstPoll();
  uint32_t polls = Polls();
  EXPECT_EQ(0u, SubServiceControl(CONTROL_REFRESH, nullptr));
  EXPECT_EQ(polls + 1, Polls());
  EXPECT_EQ(0u, SubServiceControl(CONTROL_RUN, nullptr));
  EXPECT_EQ(polls + 2, Polls());
  // The link was open: CMD_RUN does not start the dispatch client a second time.
  EXPECT_EQ(1u, fakebus_request_count(FAKEBUS_OP_START));
}

TEST_F(WorkerTest, PauseWaitsForEverAndRunReopensWithAPoll) {
  ASSERT_EQ(0u, Start());
  RunToFirstPoll();
  size_t waits = WaitCount();
  ASSERT_EQ(0u, SubServiceControl(CONTROL_PAUSE, nullptr));
  EXPECT_EQ(AGENT_IDLE, GetAgentState());
  EXPECT_EQ(0u, fakebus_dispatch_running());
  EXPECT_EQ(0u, fakebus_handler_registered());
  WaitForNextWait(waits);
  EXPECT_EQ(INFINITE, Durations(WorkerId(), rackplat::ClockKind::Wait).back());
  size_t finiteBefore = FiniteWaits(WorkerId()).size();

  // Refresh while idle: acknowledged, no poll, still no time-out.
  uint32_t polls = Polls();
  waits = WaitCount();
  EXPECT_EQ(0u, SubServiceControl(CONTROL_REFRESH, nullptr));
  WaitForNextWait(waits);
  EXPECT_EQ(polls, Polls());
  EXPECT_EQ(1u, fakebus_request_count(FAKEBUS_OP_WHOAMI));
  EXPECT_EQ(finiteBefore, FiniteWaits(WorkerId()).size());

  // Run again: the link opens and the poll comes before the acknowledgement.
  EXPECT_EQ(0u, SubServiceControl(CONTROL_RUN, nullptr));
  EXPECT_EQ(polls + 1, Polls());
  EXPECT_EQ(2u, fakebus_request_count(FAKEBUS_OP_START));
  EXPECT_EQ(1u, fakebus_dispatch_running());
}

TEST_F(WorkerTest, InitWhileRunningKeepsTheLinkAndTheTimeOutButDoesNotPoll) {
  ASSERT_EQ(0u, Start());
  RunToFirstPoll();
  AgentContext* context = TheAgentContext();
  uint32_t polls = Polls();
  size_t finite = FiniteWaits(WorkerId()).size();
  EXPECT_EQ(0u, PostCommand(context, CMD_INIT));
  EXPECT_EQ(AGENT_IDLE, GetAgentState());
  EXPECT_EQ(1u, fakebus_dispatch_running());
  // The time-out still fires (the worker waits again with the interval), without a poll.
  // The wait after the acknowledgement may have been asked for at the real pace: one
  // alert wake-up ends it, and the worker's next waits run out at the fast pace. Three
  // more waits take two wake-ups, at least one of them a time-out.
  rackplat::ClockSetScale(kFastScale);
  ASSERT_TRUE(SetEvent(context->alertEvent));
  ASSERT_TRUE(WaitFor([&] { return FiniteWaits(WorkerId()).size() >= finite + 3; }));
  EXPECT_EQ(60000u, FiniteWaits(WorkerId()).back());
  EXPECT_EQ(polls, Polls());
}

TEST_F(WorkerTest, ExitEndsWithoutAnotherWait) {
  ASSERT_EQ(0u, Start());
  RunToFirstPoll();
  HANDLE thread = TheAgentContext()->workerThread;
  size_t waits = WaitCount();
  // The worker is in its wait; the exit command ends that wait and the thread.
  EXPECT_EQ(0u, SubServiceControl(CONTROL_STOP, nullptr));
  EXPECT_EQ(AGENT_EXITING, GetAgentState());
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, 0));
  EXPECT_EQ(waits, WaitCount());
  // CMD_EXIT leaves an open link open.
  EXPECT_EQ(1u, fakebus_dispatch_running());
  EXPECT_TRUE(Reports().empty());
}

TEST_F(WorkerTest, UnknownCommandIsReportedAndActsAsRefresh) {
  ASSERT_EQ(0u, Start());
  RunToFirstPoll();
  uint32_t polls = Polls();
  EXPECT_EQ(0x8435160Cu, PostCommand(TheAgentContext(), 9));
  EXPECT_EQ(polls + 1, Polls());
  std::vector<Report> reports = Reports();
  ASSERT_EQ(1u, reports.size());
  EXPECT_EQ(0x8435160Cu, reports[0].id);
  EXPECT_EQ(9u, reports[0].code);
  EXPECT_EQ(0u, PostCommand(TheAgentContext(), CMD_REFRESH));
}

TEST_F(WorkerTest, StoppedDispatchClientIsReopenedByAFullPoll) {
  ASSERT_EQ(0u, Start());
  RunToFirstPoll();
  ASSERT_EQ(0u, fakebus_fire_stop());
  EXPECT_EQ(0u, fakebus_handler_registered());
  uint32_t polls = Polls();
  EXPECT_EQ(0u, SubServiceControl(CONTROL_REFRESH, nullptr));
  EXPECT_EQ(2u, fakebus_request_count(FAKEBUS_OP_START));
  EXPECT_EQ(2u, fakebus_request_count(FAKEBUS_OP_WHOAMI));  // full: whoami and the list again
  EXPECT_EQ(2u, CountGets(DK_ENCLOSURE_LIST, 0));
  EXPECT_EQ(polls + 1, Polls());
  EXPECT_EQ(1u, fakebus_handler_registered());
}

TEST_F(WorkerTest, LinkThatCannotOpenStillPublishesTheCondition) {
  fakebus_set_start_result(5, 0);
  ASSERT_EQ(0u, Start());
  AgentContext* context = TheAgentContext();
  // The run's own attempt goes through; the poll's is held, so that one poll comes, after
  // the random delay or after an alert wake-up, whichever ends the wait first.
  fakebus_hold(FAKEBUS_OP_START, 1);
  {
    Poster run(CONTROL_RUN);
    ASSERT_TRUE(HeldAt(FAKEBUS_OP_START));
    fakebus_pass_waiting(FAKEBUS_OP_START);
    ASSERT_EQ(0u, run.Join());
  }
  ASSERT_TRUE(WakeIntoHeldPoll(context, FAKEBUS_OP_START));
  fakebus_hold(FAKEBUS_OP_START, 0);
  ASSERT_TRUE(WaitFor([&] { return FiniteWaits(WorkerId()).size() >= 2; }));
  // Each poll tries the link again and polls nothing.
  EXPECT_EQ(2u, fakebus_request_count(FAKEBUS_OP_START));
  EXPECT_EQ(0u, fakebus_request_count(FAKEBUS_OP_GET));
  EXPECT_EQ(60000u, FiniteWaits(WorkerId())[1]);
  std::vector<BYTE> mibStats = {22, 2, 60, 0, 0, 0};
  EXPECT_EQ(mibStats, racktest::ReadRegistryValue("SYSTEM\\OrvaneServer\\Rack", "MibStats"));
}

TEST_F(WorkerTest, EmptyListLeavesNoListStatus) {
  EnclosureList empty = polltest::MakeList({});
  fakebus_set_data(DK_ENCLOSURE_LIST, FAKEBUS_ANY, FAKEBUS_ANY, &empty, sizeof(empty));
  ASSERT_EQ(0u, Start());
  RunToFirstPoll();
  ASSERT_EQ(0u, SubServiceControl(CONTROL_STOP, nullptr));
  EXPECT_EQ(0u, TheAgentContext()->pollImage.listStatus);
  // Nothing was marked for refresh from an empty list.
  EXPECT_EQ(0u, TheAgentContext()->pollImage.enclosure.attribute6.status & READ_REFRESH);
}

// A poll's tables and the overall condition drawn from them land in the store as one
// unit: when its commit fails, neither is there; the next poll brings both.
TEST_F(WorkerTest, APollsTablesAndConditionLandTogether) {
  const char* const rack = "SYSTEM\\OrvaneServer\\Rack";
  const char* const area = "SYSTEM\\OrvaneServer\\Rack\\CommonEnclosure";
  // A blown fuse: the poll changes the overall condition as well as the tables.
  BYTE status[DK_ENCLOSURE_STATUS_SIZE] = {};
  status[15] = 0x01;
  fakebus_set_data(DK_ENCLOSURE_STATUS, FAKEBUS_ANY, FAKEBUS_ANY, status, sizeof status);
  ASSERT_EQ(0u, Start());
  const auto conditionBefore = racktest::ReadRegistryValue(rack, "MibStats");
  fakebus_hold(FAKEBUS_OP_WHOAMI, 1);
  ASSERT_EQ(0u, SubServiceControl(CONTROL_RUN, nullptr));
  ASSERT_TRUE(WakeIntoHeldPoll(TheAgentContext(), FAKEBUS_OP_WHOAMI));
  // The poll's own commit is the next one that holds changes.
  ASSERT_TRUE(rackplat::FailPointsSet("StoreCommit=1016x1"));
  fakebus_hold(FAKEBUS_OP_WHOAMI, 0);
  ASSERT_TRUE(WaitFor([&] { return FiniteWaits(WorkerId()).size() >= 2; }));
  EXPECT_EQ(1u, rackplat::FailPointFired("StoreCommit"));
  rackplat::FailPointsClear();
  EXPECT_EQ(std::nullopt, racktest::ReadRegistryValue(area, "CommonEnclosure000"));
  EXPECT_EQ(conditionBefore, racktest::ReadRegistryValue(rack, "MibStats"));

  EXPECT_EQ(0u, SubServiceControl(CONTROL_REFRESH, nullptr));
  const auto record = racktest::ReadRegistryValue(area, "CommonEnclosure000");
  const auto condition = racktest::ReadRegistryValue(rack, "MibStats");
  ASSERT_TRUE(record.has_value());
  ASSERT_TRUE(condition.has_value());
  EXPECT_NE(conditionBefore, condition);
}

TEST_F(WorkerTest, AttributeSixIsMarkedBeforeEveryPoll) {
  ASSERT_EQ(0u, Start());
  RunToFirstPoll();
  AgentContext* context = TheAgentContext();
  // Slot 1 holds no power enclosure; it is marked all the same.
  EXPECT_EQ(0u, SubServiceControl(CONTROL_REFRESH, nullptr));
  ASSERT_EQ(0u, SubServiceControl(CONTROL_STOP, nullptr));
  EXPECT_EQ(READ_REFRESH,
            context->pollImage.powerEnclosures[1].attribute6.status & (READ_REFRESH | READ_VALID));
  EXPECT_EQ(READ_REFRESH,
            context->pollImage.powerEnclosures[0].attribute6.status & (READ_REFRESH | READ_VALID));
}

TEST_F(WorkerTest, AlertBurstIsPacedThenPolled) {
  ASSERT_EQ(0u, Start());
  RunToFirstPoll();
  size_t finite = FiniteWaits(WorkerId()).size();
  // Both alerts arrive while the worker is inside a poll (held at the end of its requests),
  // so that one wake-up finds both queued whatever the scheduling. The pacing runs at the
  // fast pace; the poll after the burst is held too, until the interval after it is to be
  // asked for at the real pace again.
  fakebus_hold(FAKEBUS_OP_IS_SERVER, 1);
  rackplat::ClockSetScale(kFastScale);
  ASSERT_TRUE(SetEvent(TheAgentContext()->alertEvent));
  ASSERT_TRUE(HeldAt(FAKEBUS_OP_IS_SERVER));
  const BYTE alert[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  ASSERT_EQ(0u, fakebus_inject_alert(alert, sizeof(alert)));
  ASSERT_EQ(0u, fakebus_inject_alert(alert, sizeof(alert)));
  uint32_t polls = Polls();  // with the poll held now
  fakebus_pass_waiting(FAKEBUS_OP_IS_SERVER);
  // The poll after the burst comes after the held poll's wait and the three delays of
  // the drain, which are waits that a command would cut short.
  ASSERT_TRUE(WaitFor([&] {
    return FiniteWaits(WorkerId()).size() == finite + 4 &&
           fakebus_waiting(FAKEBUS_OP_IS_SERVER) > 0;
  }));
  rackplat::ClockSetScale(kTimeScale);
  fakebus_hold(FAKEBUS_OP_IS_SERVER, 0);
  // And the wait after the burst's poll.
  ASSERT_TRUE(WaitFor([&] { return FiniteWaits(WorkerId()).size() >= finite + 5; }));

  EXPECT_TRUE(Durations(WorkerId(), rackplat::ClockKind::Sleep).empty());
  std::vector<DWORD> waits = FiniteWaits(WorkerId());
  ASSERT_EQ(finite + 5, waits.size());
  EXPECT_EQ(60000u, waits[finite]);  // the held poll's, ended at once by the alerts
  EXPECT_EQ(1000u, waits[finite + 1]);
  EXPECT_EQ(1000u, waits[finite + 2]);
  // The pause: the base (raised to 2000 by the alerts) plus a random 0 to 14900 ms in
  // steps of 100.
  DWORD pause = waits[finite + 3];
  EXPECT_GE(pause, 2000u);
  EXPECT_LE(pause, 2000u + 14900u);
  EXPECT_EQ(0u, (pause - 2000u) % 100);
  EXPECT_EQ(60000u, waits[finite + 4]);
  EXPECT_EQ(polls + 1, Polls());
  EXPECT_EQ(DEQUEUE_EMPTY, DequeueAlert(nullptr));
}

// A raw alert of a kind that is not decoded: each costs the drain its one second.
constexpr BYTE kIgnoredAlert[10] = {1, 2, 3, 4, 5, 2, 7, 8, 9, 10};

TEST_F(WorkerTest, AFloodOfAlertsIsBoundedAndLetsCommandsThrough) {
  ASSERT_EQ(0u, Start());
  RunToFirstPoll();
  size_t finite = FiniteWaits(WorkerId()).size();
  // The alerts arrive while the worker is held in a poll: the queue keeps the newest 128.
  fakebus_hold(FAKEBUS_OP_IS_SERVER, 1);
  ASSERT_TRUE(SetEvent(TheAgentContext()->alertEvent));
  ASSERT_TRUE(HeldAt(FAKEBUS_OP_IS_SERVER));
  constexpr DWORD kFlood = ALERT_QUEUE_LIMIT + 72;
  for (DWORD i = 0; i < kFlood; ++i)
    ASSERT_EQ(0u, fakebus_inject_alert(kIgnoredAlert, sizeof(kIgnoredAlert)));
  fakebus_hold(FAKEBUS_OP_IS_SERVER, 0);
  // 128 alerts are 128 s of drain at the real pace; the command is served between two of
  // them, well within its 10 s, and so is the stop. The drain has begun once the wait
  // after the held poll and the first spacing were asked for.
  ASSERT_TRUE(WaitFor([&] { return FiniteWaits(WorkerId()).size() >= finite + 2; }));
  EXPECT_EQ(0u, SubServiceControl(CONTROL_REFRESH, nullptr));
  std::vector<Report> reports = Reports();
  ASSERT_EQ(1u, reports.size());
  EXPECT_EQ(0x84351640u, reports[0].id);
  EXPECT_EQ(72u, reports[0].code);
  EXPECT_EQ(0u, SubServiceControl(CONTROL_PAUSE, nullptr));
  EXPECT_EQ(0u, SubServiceControl(CONTROL_STOP, nullptr));
  // The drain asked for no pause: the command ended it between two alerts.
  std::vector<DWORD> waits = FiniteWaits(WorkerId());
  for (size_t i = finite + 1; i < waits.size(); ++i)
    EXPECT_TRUE(waits[i] == 1000u || waits[i] == 60000u) << i << ": " << waits[i];
  EXPECT_TRUE(Durations(WorkerId(), rackplat::ClockKind::Sleep).empty());
}

TEST_F(WorkerTest, ACommandEndsTheLongPauseOfABurstAndIsServedInsteadOfItsPoll) {
  ASSERT_EQ(0u, Start());
  RunToFirstPoll();
  size_t finite = FiniteWaits(WorkerId()).size();
  uint32_t polls = Polls();
  // Enclosure event 21 of the own enclosure raises the pause base to 30 s.
  BYTE reset[15] = {15, 0, 0, 0, 0, 34, 21, 1, 0, 2, 0, 0, (BYTE)kOwnAddress, 0, 0};
  ASSERT_EQ(0u, fakebus_inject_alert(reset, sizeof(reset)));
  // In the pause: the spacing and the pause were asked for.
  ASSERT_TRUE(WaitFor([&] { return FiniteWaits(WorkerId()).size() >= finite + 2; }));
  std::vector<DWORD> waits = FiniteWaits(WorkerId());
  EXPECT_EQ(1000u, waits[finite]);
  EXPECT_GE(waits[finite + 1], 30000u);
  EXPECT_EQ(0u, SubServiceControl(CONTROL_REFRESH, nullptr));
  // One poll, the command's; the burst's own poll does not follow it.
  EXPECT_EQ(polls + 1, Polls());
  ASSERT_TRUE(WaitFor([&] { return FiniteWaits(WorkerId()).size() >= finite + 4; }));
  waits = FiniteWaits(WorkerId());
  ASSERT_EQ(finite + 4, waits.size());
  EXPECT_EQ(60000u, waits[finite + 2]);  // the wait that the command ended at once
  EXPECT_EQ(60000u, waits[finite + 3]);
}

TEST_F(WorkerTest, AlertWakeUpWithAnEmptyQueuePollsWithoutAPause) {
  ASSERT_EQ(0u, Start());
  RunToFirstPoll();
  uint32_t polls = Polls();
  ASSERT_TRUE(SetEvent(TheAgentContext()->alertEvent));
  ASSERT_TRUE(WaitFor([&] { return Polls() > polls; }));
  EXPECT_TRUE(Durations(WorkerId(), rackplat::ClockKind::Sleep).empty());
}

TEST_F(WorkerTest, SetRequestWakeUpWithoutARequestPollsAndCompletesNothing) {
  ASSERT_EQ(0u, Start());
  RunToFirstPoll();
  uint32_t polls = Polls();
  // The wake-up of a request its requester withdrew: the slot is empty.
  HANDLE request = OpenEventA(EVENT_MODIFY_STATE, FALSE, SET_REQUEST_EVENT_NAME);
  HANDLE complete = OpenEventA(SYNCHRONIZE, FALSE, SET_COMPLETE_EVENT_NAME);
  ASSERT_NE(nullptr, request);
  ASSERT_NE(nullptr, complete);
  ASSERT_TRUE(SetEvent(request));
  ASSERT_TRUE(WaitFor([&] { return Polls() > polls; }));
  EXPECT_EQ(0u, fakebus_request_count(FAKEBUS_OP_SET));
  EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(complete, 0));
  CloseHandle(request);
  CloseHandle(complete);
}

TEST_F(WorkerTest, WithoutTheNamedEventsTheWorkerRunsWithoutSets) {
  ASSERT_TRUE(rackplat::FailPointsSet("CreateEvent:OrvRackSnmpSetComplete4321=8"));
  ASSERT_EQ(0u, Start());
  std::vector<Report> reports = Reports();
  ASSERT_EQ(1u, reports.size());
  EXPECT_EQ(0x84351606u, reports[0].id);
  EXPECT_EQ(8u, reports[0].code);
  // No request event is left for a requester to set.
  EXPECT_EQ(nullptr, OpenEventA(EVENT_MODIFY_STATE, FALSE, SET_REQUEST_EVENT_NAME));
  // Commands, the schedule and polls go on.
  RunToFirstPoll();
  EXPECT_EQ(1u, Polls());
  EXPECT_EQ(0u, SubServiceControl(CONTROL_REFRESH, nullptr));
  EXPECT_EQ(2u, Polls());
}

TEST_F(WorkerTest, RunReseedsWithTheOwnAddressesOnceKnown) {
  ASSERT_EQ(0u, Start());
  RunToFirstPoll();
  ASSERT_EQ(0u, SubServiceControl(CONTROL_PAUSE, nullptr));
  // The next alert pause is the first draw after the reseed of CMD_RUN.
  time_t before = std::time(nullptr);
  ASSERT_EQ(0u, SubServiceControl(CONTROL_RUN, nullptr));
  time_t after = std::time(nullptr);
  // The burst is paced at the fast pace; its poll is held until the interval after it is
  // to be asked for at the real pace again.
  fakebus_hold(FAKEBUS_OP_IS_SERVER, 1);
  rackplat::ClockSetScale(kFastScale);
  const BYTE alert[4] = {1, 2, 3, 4};
  ASSERT_EQ(0u, fakebus_inject_alert(alert, sizeof(alert)));
  ASSERT_TRUE(HeldAt(FAKEBUS_OP_IS_SERVER));
  size_t finite = FiniteWaits(WorkerId()).size();
  rackplat::ClockSetScale(kTimeScale);
  fakebus_hold(FAKEBUS_OP_IS_SERVER, 0);
  // The poll after the burst is over when the worker waits with the interval again.
  ASSERT_TRUE(WaitFor([&] { return FiniteWaits(WorkerId()).size() > finite; }));
  ASSERT_EQ(0u, SleepCount());
  ASSERT_EQ(0u, SubServiceControl(CONTROL_STOP, nullptr));
  // The spacing and the pause are the two waits before the burst's poll; every alert
  // raises the pause base to 2000 ms.
  std::vector<DWORD> waits = FiniteWaits(WorkerId());
  ASSERT_GE(finite, 2u);
  EXPECT_EQ(1000u, waits[finite - 2]);
  DWORD pause = waits[finite - 1] - 2000u;
  bool matched = false;
  for (time_t t = before; t <= after && !matched; ++t) {
    std::srand(static_cast<unsigned>(t) + kOwnBusAddress + kOwnAddress);
    matched = static_cast<DWORD>(std::rand() % 150) * 100 == pause;
  }
  EXPECT_TRUE(matched) << pause;
}

}  // namespace
}  // namespace frametest
