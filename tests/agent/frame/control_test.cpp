// The control entry: control codes, the start and its failures, the command hand-over
// and the stop.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "frame/worker.h"
#include "frame_fixture.h"
#include "publish/data_area_keys.h"

namespace frametest {
namespace {

using ControlTest = AgentFixture;

// An unknown code must leave no trace at all: no report, no event as a start would make, and no
// step of the post counter as a command would cause.
TEST_F(ControlTest, CodesOutsideOneToFiveDoNothing) {
  // The values sit on the edges of the range: 0 just below, 6 just above, 0xFFFF the largest low
  // word. 0x10000 and 0x7FFF0000 have non-zero high bits but a low word of 0, so they count as
  // code 0.
  for (DWORD code : {0x0u, 0x6u, 0xFFFFu, 0x10000u, 0x7FFF0000u}) {
    EXPECT_EQ(0u, SubServiceControl(code, nullptr)) << std::hex << code;
  }
  EXPECT_TRUE(Reports().empty());
  EXPECT_EQ(nullptr, TheAgentContext()->controlEvent);
  EXPECT_EQ(0u, TheAgentContext()->postSequence);
}

TEST_F(ControlTest, OnlyTheLowSixteenBitsSelectTheCode) {
  ASSERT_EQ(0u, Start());
  EXPECT_EQ(AGENT_IDLE, GetAgentState());
  // 0x10002 & 0xFFFF is 2, which takes the agent from idle to running; 0xABCD0003 below gives 3
  // and takes it back to idle.
  EXPECT_EQ(0u, SubServiceControl(0x10002u, nullptr));
  EXPECT_EQ(AGENT_RUNNING, GetAgentState());
  EXPECT_EQ(0u, SubServiceControl(0xABCD0003u, nullptr));
  EXPECT_EQ(AGENT_IDLE, GetAgentState());
}

// One way for the configuration read to fail, with what the caller gets back and what the report
// says. The two are kept apart because they can differ: a value of the wrong type returns
// 0x84351605 but reports the type that was found.
struct StartFailureCase {
  const char* name;
  // False makes the key without its subkey, so the start fails before it looks for "Timeout"; the
  // report then names "ORVRACK" instead.
  bool withSubkey;
  DWORD type;              // REG_NONE: no "Timeout" value
  std::vector<BYTE> data;  // of "Timeout"
  DWORD expectedStatus;
  DWORD reportId;
  const char* reportText;
  DWORD reportCode;
};

class StartFailureTest : public AgentFixture,
                         public ::testing::WithParamInterface<StartFailureCase> {};

TEST_P(StartFailureTest, ReportsOnceAndStartsNothing) {
  const StartFailureCase& c = GetParam();
  HKEY config = MakeConfigKey(c.withSubkey);
  if (c.type != REG_NONE)
    SetConfigValue(config, c.type, c.data.data(), static_cast<DWORD>(c.data.size()));

  // The start takes the address of the key handle. The test still owns the handle and closes it
  // after the call.
  EXPECT_EQ(c.expectedStatus, SubServiceControl(CONTROL_START, &config));
  RegCloseKey(config);

  std::vector<Report> reports = Reports();
  // ASSERT rather than EXPECT, since the lines below index reports[0] and must not run on an empty
  // list.
  ASSERT_EQ(1u, reports.size());
  EXPECT_EQ(c.reportId, reports[0].id);
  EXPECT_EQ(std::optional<std::string>(c.reportText), reports[0].text);
  EXPECT_EQ(c.reportCode, reports[0].code);
  // Nothing after the configuration read happened.
  EXPECT_FALSE(racktest::RegistryKeyExists("SYSTEM\\OrvaneServer\\Rack"));
  // The configuration is read before any event or thread is made, so a failure there leaves both
  // handles null and nothing to undo.
  EXPECT_EQ(nullptr, TheAgentContext()->controlEvent);
  EXPECT_EQ(nullptr, TheAgentContext()->workerThread);
}

// Little-endian 0x0000EA60, which is 60000: a plausible timeout of the right size, so that only
// the REG_BINARY type can make the start refuse it.
const BYTE kFour[] = {0x60, 0xEA, 0, 0};
// The same 60000 widened to eight bytes. The value would still fit a DWORD, so it is the stored
// size alone that fails.
const BYTE kEight[] = {0x60, 0xEA, 0, 0, 0, 0, 0, 0};

// The two eight-byte cases show that size is judged before type: both REG_BINARY and REG_DWORD end
// in ERROR_MORE_DATA with report 0x84351604, and 0x84351605 appears only when four bytes of the
// wrong type were read.
INSTANTIATE_TEST_SUITE_P(Configuration, StartFailureTest,
                         ::testing::Values(StartFailureCase{"NoSubkey",
                                                            false,
                                                            REG_NONE,
                                                            {},
                                                            ERROR_FILE_NOT_FOUND,
                                                            0x84351603u,
                                                            "ORVRACK",
                                                            ERROR_FILE_NOT_FOUND},
                                           StartFailureCase{"NoTimeout",
                                                            true,
                                                            REG_NONE,
                                                            {},
                                                            ERROR_FILE_NOT_FOUND,
                                                            0x84351604u,
                                                            "Timeout",
                                                            ERROR_FILE_NOT_FOUND},
                                           StartFailureCase{"FourByteBinary",
                                                            true,
                                                            REG_BINARY,
                                                            {kFour, kFour + 4},
                                                            0x84351605u,
                                                            0x84351605u,
                                                            "Timeout",
                                                            REG_BINARY},
                                           StartFailureCase{"EightByteValue",
                                                            true,
                                                            REG_BINARY,
                                                            {kEight, kEight + 8},
                                                            ERROR_MORE_DATA,
                                                            0x84351604u,
                                                            "Timeout",
                                                            ERROR_MORE_DATA},
                                           StartFailureCase{"EightByteDword",
                                                            true,
                                                            REG_DWORD,
                                                            {kEight, kEight + 8},
                                                            ERROR_MORE_DATA,
                                                            0x84351604u,
                                                            "Timeout",
                                                            ERROR_MORE_DATA}),
                         [](const ::testing::TestParamInfo<StartFailureCase>& info) {
                           // GoogleTest builds the test's name from this, so each case name must
                           // be unique and hold only letters, digits and underscores.
                           return std::string(info.param.name);
                         });

// A null pointer must be handled and not dereferenced. It gives the same report id and text as the
// NoSubkey case, only with ERROR_INVALID_HANDLE as the status.
TEST_F(ControlTest, MissingKeyPointerFailsLikeAnUnopenableKey) {
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), SubServiceControl(CONTROL_START, nullptr));
  std::vector<Report> reports = ReportsWithId(0x84351603u);
  ASSERT_EQ(1u, reports.size());
  EXPECT_EQ(std::optional<std::string>("ORVRACK"), reports[0].text);
}

// The seconds are the milliseconds divided by 1000 and rounded down: 1500 gives 1, 999 gives 0,
// and 0xFFFFFFFF gives 4294967.
struct TimeoutCase {
  DWORD timeoutMs;
  DWORD seconds;
};

class StartValuesTest : public AgentFixture, public ::testing::WithParamInterface<TimeoutCase> {};

TEST_P(StartValuesTest, PublishesStatusValuesAndCreatesVolatileKeys) {
  ASSERT_EQ(0u, Start(GetParam().timeoutMs));
  EXPECT_EQ(AGENT_IDLE, GetAgentState());
  EXPECT_EQ(GetParam().timeoutMs, TheAgentContext()->timeoutMs);

  DWORD seconds = GetParam().seconds;
  // Two fixed bytes, then the seconds with the lowest byte first. For 4294967 (0x00418937) the
  // value is 22, 2, 0x37, 0x89, 0x41, 0; for 30 it is 22, 2, 30, 0, 0, 0. The largest timeout is
  // thus the case that shows a wrong byte order or a cut-off value.
  std::vector<BYTE> mibStats = {22,
                                2,
                                static_cast<BYTE>(seconds),
                                static_cast<BYTE>(seconds >> 8),
                                static_cast<BYTE>(seconds >> 16),
                                static_cast<BYTE>(seconds >> 24)};
  DWORD type = 0;
  EXPECT_EQ(mibStats, racktest::ReadRegistryValue("SYSTEM\\OrvaneServer\\Rack", "MibStats", &type));
  EXPECT_EQ(static_cast<DWORD>(REG_BINARY), type);
  // The whole block is compared, so its full length and the zeros after the first two bytes are
  // checked too.
  std::vector<BYTE> revisions(SOFTWARE_REVISIONS_SIZE, 0);
  revisions[0] = 1;
  revisions[1] = 3;
  EXPECT_EQ(revisions,
            racktest::ReadRegistryValue("SYSTEM\\OrvaneServer\\Rack", "SoftwareRevisions"));

  for (DWORD area : {24u, 25u, 26u, 27u, 28u, 29u, 36u, 37u, 41u, 42u, 43u, 131u}) {
    std::string path = std::string("SYSTEM\\") + DataAreaPath(area);
    HKEY key = nullptr;
    // A failed open ends the test here, because the calls below need a valid key handle.
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key))
        << path;
    bool isVolatile = false;
    // A volatile key is not kept across a restart of the system, so data published in an earlier
    // session cannot be taken for current data.
    EXPECT_EQ(ERROR_SUCCESS, rackplat::RegKeyIsVolatile(key, &isVolatile));
    EXPECT_TRUE(isVolatile) << path;
    RegCloseKey(key);
  }
  EXPECT_TRUE(Reports().empty());
}

INSTANTIATE_TEST_SUITE_P(Timeouts, StartValuesTest,
                         ::testing::Values(TimeoutCase{30000, 30}, TimeoutCase{1500, 1},
                                           TimeoutCase{5000, 5}, TimeoutCase{999, 0},
                                           TimeoutCase{0xFFFFFFFFu, 4294967u}),
                         [](const ::testing::TestParamInfo<TimeoutCase>& info) {
                           return "Timeout" + std::to_string(info.param.timeoutMs);
                         });

TEST_F(ControlTest, EventThatCannotBeCreatedFailsTheStart) {
  // The second unnamed event (ackEvent) fails.
  ASSERT_TRUE(rackplat::FailPointsSet("CreateEvent=8@1x1"));
  // The failed start returns the id of its report, while the system's error 8 travels in the
  // report's code. The fail point applies to one creation only, which lets the second start below
  // succeed.
  EXPECT_EQ(0x84351606u, Start());
  std::vector<Report> reports = ReportsWithId(0x84351606u);
  ASSERT_EQ(1u, reports.size());
  EXPECT_EQ(8u, reports[0].code);
  EXPECT_FALSE(reports[0].text.has_value());
  EXPECT_NE(nullptr, TheAgentContext()->controlEvent);
  EXPECT_EQ(nullptr, TheAgentContext()->ackEvent);
  EXPECT_EQ(nullptr, TheAgentContext()->workerThread);

  // A later start completes with the event it made before.
  HANDLE control = TheAgentContext()->controlEvent;
  EXPECT_EQ(0u, Start());
  // The same handle shows that a repeated start makes only what is lacking. Replacing the event
  // would leak the first one.
  EXPECT_EQ(control, TheAgentContext()->controlEvent);
  EXPECT_EQ(AGENT_IDLE, GetAgentState());
}

TEST_F(ControlTest, ThreadThatCannotBeCreatedFailsTheStart) {
  ASSERT_TRUE(rackplat::FailPointsSet("CreateThread=8"));
  // The thread is made after the events, so this start gets further than the one above; the worker
  // handle must stay null so that nothing later waits on it or posts to it as a live worker.
  EXPECT_EQ(0x84351608u, Start());
  std::vector<Report> reports = ReportsWithId(0x84351608u);
  ASSERT_EQ(1u, reports.size());
  EXPECT_EQ(8u, reports[0].code);
  EXPECT_EQ(nullptr, TheAgentContext()->workerThread);
}

// A context with its events but without a worker.
void MakeEvents(AgentContext* context) {
  // Both events are auto-reset and start unsignalled: one signal releases one wait and is then
  // used up.
  context->controlEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  context->ackEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  // A failed ASSERT in a helper returns from the helper only; the calling test goes on.
  ASSERT_NE(nullptr, context->controlEvent);
  ASSERT_NE(nullptr, context->ackEvent);
}

TEST_F(ControlTest, PostWithoutAcknowledgementTimesOut) {
  AgentContext* context = TheAgentContext();
  MakeEvents(context);
  // The post waits 10 s of the agent's clock. The fast pace shortens that in real time, while the
  // recorded duration is still the 10000 ms asked for.
  rackplat::ClockSetScale(kFastScale);
  EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), PostCommand(context, CMD_REFRESH));
  std::vector<Report> reports = Reports();
  ASSERT_EQ(1u, reports.size());
  EXPECT_EQ(0x8435160Bu, reports[0].id);
  EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), reports[0].code);
  EXPECT_FALSE(reports[0].text.has_value());
  EXPECT_EQ(std::vector<DWORD>{10000}, Durations(GetCurrentThreadId(), rackplat::ClockKind::Wait));
}

TEST_F(ControlTest, PostThatCannotSignalReportsTheError) {
  // No start: there is no command event to set.
  EXPECT_EQ(0x84351607u, SubServiceControl(CONTROL_REFRESH, nullptr));
  std::vector<Report> reports = Reports();
  ASSERT_EQ(1u, reports.size());
  EXPECT_EQ(0x84351607u, reports[0].id);
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), reports[0].code);

  AgentContext* context = TheAgentContext();
  MakeEvents(context);
  // Now the event exists but setting it fails with 5, so the second report carries that error and
  // not ERROR_INVALID_HANDLE. The first report is still in the list, hence two.
  ASSERT_TRUE(rackplat::FailPointsSet("SetEvent=5"));
  EXPECT_EQ(0x84351607u, PostCommand(context, CMD_RUN));
  ASSERT_EQ(2u, Reports().size());
  EXPECT_EQ(5u, Reports()[1].code);
}

// A stand-in worker that answers one command when told to, with a result of its choice.
struct ScriptedWorker {
  AgentContext* context;
  // Waits for a command and acknowledges it with `result`. With a poster (its kernel
  // thread id), the answer waits until the poster sleeps in its wait for it, and the clock
  // runs at the fast pace from then on.
  DWORD Answer(DWORD result, pid_t poster = 0) {
    // EXPECT is used in here because ASSERT needs a function that returns void.
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(context->controlEvent, 10000));
    if (poster != 0) {
      // If the clock went fast before the poster slept, its 10 s could run out before the answer
      // came.
      EXPECT_TRUE(WaitFor([&] { return SleepsInAWait(poster); }));
      rackplat::ClockSetScale(kFastScale);
    }
    DWORD sequence = 0;
    DWORD command = TakeCommand(context, &sequence);
    // The result must be in place before the acknowledgement, which wakes the poster to read it.
    // The sequence number says which post is being answered.
    context->commandResult = result;
    AcknowledgeCommand(context, sequence);
    return command;
  }
};

TEST_F(ControlTest, LateAcknowledgementDoesNotSatisfyTheNextPost) {
  AgentContext* context = TheAgentContext();
  MakeEvents(context);
  // The first post gives up (at the fast pace); its command is still there for the worker.
  rackplat::ClockSetScale(kFastScale);
  ASSERT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), PostCommand(context, CMD_RUN));
  rackplat::ClockSetScale(kTimeScale);
  ScriptedWorker worker{context};
  // The late acknowledgement of CMD_RUN comes, then the next post.
  DWORD command = 0;
  std::thread late([&] { command = worker.Answer(0); });
  // Joining here makes the late answer complete before the next post begins, so whatever it leaves
  // behind is already there when PostCommand starts to wait.
  late.join();
  EXPECT_EQ(CMD_RUN, command);

  std::atomic<bool> answered{false};
  DWORD second = 0;
  std::thread next([&] {
    // The late answer was 0, so a PostCommand that took it for its own would return 0 instead of
    // 0x8435160C.
    second = worker.Answer(0x8435160Cu);
    answered = true;
  });
  // PostCommand must return this worker's answer to CMD_REFRESH, not the late one.
  DWORD result = PostCommand(context, CMD_REFRESH);
  next.join();
  EXPECT_TRUE(answered);
  EXPECT_EQ(CMD_REFRESH, second);
  EXPECT_EQ(0x8435160Cu, result);
}

TEST_F(ControlTest, LateAcknowledgementDoesNotExtendTheWaitOfTheNextPost) {
  AgentContext* context = TheAgentContext();
  MakeEvents(context);
  rackplat::ClockSetScale(kFastScale);
  ASSERT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), PostCommand(context, CMD_RUN));
  // The number of the post that gave up, kept so that the other thread can acknowledge exactly
  // that one after a newer post has raised the counter.
  DWORD abandoned = context->postSequence;
  // The next post waits at the real pace, so that nothing but the stale wake-up ends its
  // first wait. Once it sleeps, the clock runs fast, 2 s of it pass, and only the
  // abandoned command is acknowledged.
  rackplat::ClockSetScale(kTimeScale);
  pid_t poster = ::gettid();
  std::thread late([&] {
    // The abandoned post may have left this event set, so the wait alone does not prove that the
    // second post has begun. The check that the poster sleeps does.
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(context->controlEvent, 10000));
    ASSERT_TRUE(WaitFor([&] { return SleepsInAWait(poster); }));
    rackplat::ClockSetScale(kFastScale);
    Sleep(2000);
    AcknowledgeCommand(context, abandoned);
  });
  EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), PostCommand(context, CMD_REFRESH));
  late.join();

  // The poster's waits: the first post's, then the second post's 10 s split by the stale
  // wake-up at least 2 s in; the rest is what was left of them, not a fresh 10 s.
  std::vector<DWORD> waits = Durations(GetCurrentThreadId(), rackplat::ClockKind::Wait);
  ASSERT_EQ(3u, waits.size());
  EXPECT_EQ(10000u, waits[0]);
  EXPECT_EQ(10000u, waits[1]);
  // 10000 ms less the 2000 ms slept before the stale wake-up leaves at most 8000. A wait restarted
  // in full would show 10000 here.
  EXPECT_LE(waits[2], 8000u);
  std::vector<Report> reports = ReportsWithId(0x8435160Bu);
  ASSERT_EQ(2u, reports.size());
  EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), reports[1].code);
}

TEST_F(ControlTest, SecondStartKeepsTheOneWorker) {
  ASSERT_EQ(0u, Start());
  AgentContext* context = TheAgentContext();
  HANDLE thread = context->workerThread;
  DWORD threadId = context->workerThreadId;
  // The worker does not touch the poll image while idle; a second start must not either.
  context->pollImage.listStatus = 0x1234;
  DWORD posts = context->postSequence;

  EXPECT_EQ(0u, Start(30000));
  EXPECT_EQ(thread, context->workerThread);
  EXPECT_EQ(threadId, context->workerThreadId);
  EXPECT_EQ(posts, context->postSequence);
  EXPECT_EQ(0x1234u, context->pollImage.listStatus);
  // The first start's timeout stays in force; the 30000 given to the second start is not taken
  // over while a worker exists.
  EXPECT_EQ(60000u, context->timeoutMs);

  EXPECT_EQ(0u, SubServiceControl(CONTROL_STOP, nullptr));
  // Preset to a value other than the expected 0, so that a call which fills nothing in cannot
  // pass. The handle saved before the stop is used to ask for the code.
  DWORD exitCode = STILL_ACTIVE;
  EXPECT_TRUE(GetExitCodeThread(thread, &exitCode));
  EXPECT_EQ(0u, exitCode);
  // One worker only ever waited.
  for (const rackplat::ClockEntry& entry : rackplat::ClockRecord()) {
    EXPECT_TRUE(entry.threadId == threadId || entry.threadId == GetCurrentThreadId())
        << entry.threadId;
  }
}

TEST_F(ControlTest, StartAfterStopRunsANewWorker) {
  ASSERT_EQ(0u, Start());
  ASSERT_EQ(0u, SubServiceControl(CONTROL_STOP, nullptr));
  EXPECT_EQ(AGENT_EXITING, GetAgentState());
  // Read before the next start, which replaces the worker and its id.
  DWORD firstWorker = WorkerId();

  ASSERT_EQ(0u, Start());
  EXPECT_NE(firstWorker, WorkerId());
  EXPECT_EQ(AGENT_IDLE, GetAgentState());
  EXPECT_EQ(0u, SubServiceControl(CONTROL_RUN, nullptr));
  EXPECT_EQ(AGENT_RUNNING, GetAgentState());
  EXPECT_EQ(0u, SubServiceControl(CONTROL_REFRESH, nullptr));
  // Running and refreshing after the restart ask the bus for its address once between them, not
  // once per command.
  EXPECT_EQ(1u, fakebus_request_count(FAKEBUS_OP_WHOAMI));
  EXPECT_TRUE(Reports().empty());
}

TEST_F(ControlTest, StopTerminatesAWorkerThatDoesNotEnd) {
  AgentContext* context = TheAgentContext();
  MakeEvents(context);
  // Manual-reset and never set, so the thread can only end by being terminated.
  HANDLE never = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  struct Stubborn {
    AgentContext* context;
    HANDLE never;
    pid_t stopper;
  } stubborn{context, never, ::gettid()};
  // Acknowledges CMD_EXIT and then waits for ever. The acknowledgement is waited for at
  // the real pace, the end of the thread at the fast one (it is meant to run out).
  context->workerThread = CreateThread(
      nullptr, 0,
      [](LPVOID parameter) -> DWORD {
        // A lambda passed as a thread function cannot capture, so its state comes through the
        // parameter. That state lives on the test's stack, which is why the test waits for the
        // thread's end before it returns.
        auto* s = static_cast<Stubborn*>(parameter);
        ScriptedWorker{s->context}.Answer(0, s->stopper);
        WaitForSingleObject(s->never, INFINITE);
        // Never reached while the event stays unset. An exit code of 7 would mean that the thread
        // ended by itself, whereas the 0 checked below comes from the termination.
        return 7;
      },
      &stubborn, 0, nullptr);
  ASSERT_NE(nullptr, context->workerThread);

  EXPECT_EQ(0u, StopAgent(context));
  rackplat::ClockSetScale(kTimeScale);
  // Termination takes effect asynchronously, so the exit code is read only after the handle is
  // signalled.
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(context->workerThread, 10000));
  DWORD exitCode = STILL_ACTIVE;
  EXPECT_TRUE(GetExitCodeThread(context->workerThread, &exitCode));
  EXPECT_EQ(0u, exitCode);
  std::vector<DWORD> waits = Durations(GetCurrentThreadId(), rackplat::ClockKind::Wait);
  // At least two, not exactly two: the test's own wait just above is made on the same thread and
  // is recorded as well.
  ASSERT_GE(waits.size(), 2u);
  EXPECT_EQ(10000u, waits[0]);  // the acknowledgement
  EXPECT_EQ(10000u, waits[1]);  // the end of the thread
  EXPECT_TRUE(Reports().empty());
}

TEST_F(ControlTest, StopWithoutAWorkerReportsTheFailedPost) {
  EXPECT_EQ(0x84351607u, SubServiceControl(CONTROL_STOP, nullptr));
  std::vector<Report> reports = Reports();
  // One failure gives two reports in order: the post's own, then the stop's 0x84351609, which
  // carries the post's status 0x84351607 as its code. The caller gets the post's status too.
  ASSERT_EQ(2u, reports.size());
  EXPECT_EQ(0x84351607u, reports[0].id);
  EXPECT_EQ(0x84351609u, reports[1].id);
  EXPECT_EQ(0x84351607u, reports[1].code);
}

}  // namespace
}  // namespace frametest
