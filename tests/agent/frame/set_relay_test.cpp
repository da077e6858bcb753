// The set relay: SubServiceSetData's checks and results, ExecuteSet's answers, and the
// hand-over between requesters in other processes (rackctl set, which loads
// librackagent.so) and the worker of this process on the fake bus.
#include "frame/set_relay.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "frame/set_relay_block.h"
#include "frame/worker.h"
#include "frame_fixture.h"
#include "list_builder.h"

namespace frametest {
namespace {

constexpr WORD kOwnAddress = 0x20;
constexpr WORD kPowerAddress = 0x30;
constexpr WORD kPowerType = 0x0303;

SetRelayBlock BlockNow() {
  SetRelayBlock copy;
  std::memcpy(&copy, TheSetRelayBlock(), sizeof(copy));
  return copy;
}

bool SameBlock(const SetRelayBlock& a, const SetRelayBlock& b) {
  return std::memcmp(&a, &b, sizeof(a)) == 0;
}

std::vector<FakebusRequest> Writes() {
  uint32_t total = fakebus_request_count(0);
  std::vector<FakebusRequest> log(total);
  uint32_t held = fakebus_request_log(log.data(), 0, total);
  std::vector<FakebusRequest> writes;
  for (uint32_t i = 0; i < held && i < total; ++i) {
    if (log[i].op == FAKEBUS_OP_SET) writes.push_back(log[i]);
  }
  return writes;
}

DWORD Request(DWORD code, std::vector<UINT> ids, BYTE type, AsnInteger32 number) {
  AsnObjectIdentifier object{static_cast<UINT>(ids.size()), ids.empty() ? nullptr : ids.data()};
  AsnAny value{};
  value.asnType = type;
  value.asnValue.number = number;
  return SubServiceSetData(code, &object, &value);
}

// ---- the requester's checks, without a worker ----------------------------------------

// The named events as a worker would make them, so that a request that sets one shows.
class RequesterTest : public AgentFixture {
 protected:
  void SetUp() override {
    AgentFixture::SetUp();
    request_ = CreateEventA(nullptr, FALSE, FALSE, SET_REQUEST_EVENT_NAME);
    complete_ = CreateEventA(nullptr, FALSE, FALSE, SET_COMPLETE_EVENT_NAME);
    turn_ = CreateEventA(nullptr, FALSE, FALSE, SET_TURN_EVENT_NAME);
    ASSERT_NE(nullptr, request_);
    ASSERT_NE(nullptr, complete_);
    ASSERT_NE(nullptr, turn_);
  }
  void TearDown() override {
    CloseHandle(request_);
    CloseHandle(complete_);
    CloseHandle(turn_);
    SetAgentState(0);
    AgentFixture::TearDown();
  }
  HANDLE request_ = nullptr;
  HANDLE complete_ = nullptr;
  HANDLE turn_ = nullptr;
};

TEST_F(RequesterTest, RefusalsAreAnsweredInTheCallersProcess) {
  struct Case {
    const char* name;
    DWORD state;
    DWORD code;
    std::vector<UINT> ids;
    BYTE type;
    AsnInteger32 number;
    DWORD result;
    DWORD report;
    bool blockWritten;
  };
  const Case cases[] = {
      {"agent idle", AGENT_IDLE, 2206, {23, 1, 1}, ASN_INTEGER, 3, 3, 0x84351634u, false},
      {"before the first command", 0, 2206, {23, 1, 1}, ASN_INTEGER, 3, 3, 0x84351634u, false},
      {"agent exiting", AGENT_EXITING, 2207, {23, 1, 1}, ASN_INTEGER, 4, 3, 0x84351634u, false},
      {"request code 2205", AGENT_RUNNING, 2205, {23, 1, 1}, ASN_INTEGER, 3, 2, 0x84351633u, false},
      {"two sub-identifiers", AGENT_RUNNING, 2206, {23, 1}, ASN_INTEGER, 3, 2, 0x84351633u, false},
      {"no sub-identifiers", AGENT_RUNNING, 2206, {}, ASN_INTEGER, 3, 2, 0x84351633u, false},
      {"not the settable object",
       AGENT_RUNNING,
       2206,
       {24, 1, 1},
       ASN_INTEGER,
       3,
       1,
       0x84351632u,
       true},
      {"an octet string",
       AGENT_RUNNING,
       2206,
       {23, 1, 1},
       ASN_OCTETSTRING,
       3,
       2,
       0x84351633u,
       true},
      {"the integer 5", AGENT_RUNNING, 2207, {23, 1, 1}, ASN_INTEGER, 5, 2, 0x84351633u, true},
  };
  std::vector<Report> reportsBefore = Reports();
  size_t reported = reportsBefore.size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::memset(TheSetRelayBlock(), 0x5A, offsetof(SetRelayBlock, agentState));
    SetAgentState(c.state);
    SetRelayBlock before = BlockNow();
    EXPECT_EQ(c.result, Request(c.code, c.ids, c.type, c.number));
    SetRelayBlock after = BlockNow();
    if (c.blockWritten) {
      EXPECT_EQ(c.ids[0], after.setOid0);
      EXPECT_EQ(c.ids[1], after.setOid1);
      EXPECT_EQ(c.ids[2], after.setTarget);
      EXPECT_EQ(static_cast<DWORD>(c.number), after.setValue);
      EXPECT_EQ(before.setResult, after.setResult);
    } else {
      EXPECT_TRUE(SameBlock(before, after));
    }
    // No request reached the worker's event.
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(request_, 0));
    std::vector<Report> reports = Reports();
    ASSERT_EQ(reported + 1, reports.size());
    EXPECT_EQ(c.report, reports.back().id);
    EXPECT_EQ(c.code, reports.back().code);
    EXPECT_FALSE(reports.back().text.has_value());
    reported = reports.size();
  }
}

TEST_F(RequesterTest, NullArgumentsAreRefused) {
  SetAgentState(AGENT_RUNNING);
  AsnAny value{};
  value.asnType = ASN_INTEGER;
  value.asnValue.number = 3;
  UINT ids[3] = {23, 1, 1};
  AsnObjectIdentifier object{3, ids};
  EXPECT_EQ(2u, SubServiceSetData(2206, nullptr, &value));
  EXPECT_EQ(2u, SubServiceSetData(2206, &object, nullptr));
  AsnObjectIdentifier noArray{3, nullptr};
  EXPECT_EQ(2u, SubServiceSetData(2206, &noArray, &value));
  EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(request_, 0));
}

TEST(SetRelayNoWorker, RequestWithoutAWorkerFailsAtOnce) {
  racktest::TempRoot root;
  rackplat::ClockStartRecording();
  // The state word says running, but no process serves the named events.
  SetAgentState(AGENT_RUNNING);
  EXPECT_EQ(2u, Request(2206, {23, 1, 1}, ASN_INTEGER, 3));
  SetAgentState(0);
  // Nothing was waited for.
  for (const rackplat::ClockEntry& entry : rackplat::ClockRecord())
    EXPECT_NE(GetCurrentThreadId(), entry.threadId) << entry.milliseconds;
  std::vector<Report> reports = ReportsWithId(0x84351633u);
  ASSERT_EQ(1u, reports.size());
  EXPECT_EQ(2206u, reports[0].code);
}

// ---- ExecuteSet on a poll image made by hand ------------------------------------------

class ExecuteSetTest : public AgentFixture {
 protected:
  void SetUp() override {
    AgentFixture::SetUp();
    std::memset(&context_, 0, sizeof(context_));
    PollImage* image = &context_.pollImage;
    image->ownEnclosureAddress = kOwnAddress;
    image->enclosure.address = kOwnAddress;
    image->enclosure.attribute6.status = READ_VALID;
    FillAttribute(image->enclosure.attribute6.data, 0x11);
    image->powerEnclosureCount = 1;
    image->powerEnclosures[0].address = kPowerAddress;
    image->powerEnclosures[0].attribute6.status = READ_VALID;
    FillAttribute(image->powerEnclosures[0].attribute6.data, 0x22);
    image->powerEnclosures[1].address = 0x32;
    image->powerEnclosures[1].attribute6.status = READ_VALID;
  }
  static void FillAttribute(BYTE* data, BYTE seed) {
    for (int i = 0; i < DK_ATTRIBUTE_SIZE; ++i) data[i] = static_cast<BYTE>(seed + i);
  }
  AgentContext context_;
};

TEST_F(ExecuteSetTest, AnswersByTargetAndReadAndWrite) {
  struct Case {
    const char* name;
    DWORD target;
    DWORD value;
    DWORD ownStatus;  // of the own enclosure's 11/6 read
    DWORD writeResult;
    DWORD result;
    DWORD writtenTo;  // 0: no write
    BYTE byte12;
  };
  const Case cases[] = {
      {"own enclosure on", 1, 3, READ_VALID, 0, 0, kOwnAddress, 1},
      {"own enclosure off", 1, 4, READ_VALID, 0, 0, kOwnAddress, 0},
      {"power enclosure 2 off", 2, 4, READ_VALID, 0, 0, kPowerAddress, 0},
      {"target 3 with one power enclosure", 3, 3, READ_VALID, 0, 2, 0, 0},
      {"target 0", 0, 3, READ_VALID, 0, 2, 0, 0},
      {"a target past every slot", 0xFFFF, 3, READ_VALID, 0, 2, 0, 0},
      {"attribute 6 never read", 1, 3, 0, 0, 2, 0, 0},
      {"attribute 6 read failed", 1, 3, READ_VALID | READ_FAILED, 0, 2, 0, 0},
      {"attribute 6 due again", 1, 3, READ_REFRESH, 0, 2, 0, 0},
      {"the enclosure refuses the write", 1, 3, READ_VALID, 1460, 2, kOwnAddress, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakebus_reset();
    SetUp();
    context_.pollImage.enclosure.attribute6.status = c.ownStatus;
    fakebus_set_default_set_result(c.writeResult);
    __atomic_store_n(&TheSetRelayBlock()->setResult, 0x77u, __ATOMIC_RELAXED);
    BYTE before[DK_ATTRIBUTE_SIZE];
    const BYTE* own = context_.pollImage.enclosure.attribute6.data;
    std::memcpy(before, c.target == 2 ? context_.pollImage.powerEnclosures[0].attribute6.data : own,
                sizeof(before));

    SetRequest request{7, c.target, c.value};
    EXPECT_EQ(c.result, ExecuteSet(&context_, &request));
    EXPECT_EQ(c.result, TheSetRelayBlock()->setResult);
    std::vector<FakebusRequest> writes = Writes();
    if (c.writtenTo == 0) {
      EXPECT_TRUE(writes.empty());
      continue;
    }
    ASSERT_EQ(1u, writes.size());
    EXPECT_EQ(0x53u, writes[0].command);
    EXPECT_EQ(c.writtenTo, writes[0].address);
    EXPECT_EQ(6u, writes[0].index);
    EXPECT_EQ(0x0Bu, writes[0].kind);
    BYTE written[DK_ATTRIBUTE_SIZE];
    ASSERT_EQ(static_cast<uint32_t>(DK_ATTRIBUTE_SIZE),
              fakebus_last_set_data(written, sizeof(written)));
    // The whole read goes back with byte 12 changed, and the change stays in the image.
    std::memcpy(before + 12, &c.byte12, 1);
    EXPECT_EQ(0, std::memcmp(before, written, sizeof(written)));
    const BYTE* image = c.target == 2 ? context_.pollImage.powerEnclosures[0].attribute6.data : own;
    EXPECT_EQ(c.byte12, image[12]);
  }
}

// ---- the worker and requesters in other processes -------------------------------------

// A rack of the own enclosure and one power enclosure of its group; the worker runs on it.
class SetRelayTest : public AgentFixture {
 protected:
  void SetUp() override {
    AgentFixture::SetUp();
    fakebus_set_whoami(kOwnAddress, 0x11, 0);
    fakebus_set_server_enclosure(kPowerType, 0);
    EnclosureList list = polltest::MakeList(
        {{kOwnAddress, 0x0101, 4, "own"}, {kPowerAddress, kPowerType, 4, "power"}});
    fakebus_set_data(DK_ENCLOSURE_LIST, FAKEBUS_ANY, FAKEBUS_ANY, &list, sizeof(list));
  }

  static uint32_t Polls() { return CountGets(DK_ATTRIBUTE, 6); }

  void RunToFirstPoll() {
    fakebus_hold(FAKEBUS_OP_WHOAMI, 1);
    ASSERT_EQ(0u, SubServiceControl(CONTROL_RUN, nullptr));
    ASSERT_TRUE(WakeIntoHeldPoll(TheAgentContext(), FAKEBUS_OP_WHOAMI));
    fakebus_hold(FAKEBUS_OP_WHOAMI, 0);
    ASSERT_TRUE(WaitFor([&] { return FiniteWaits(WorkerId()).size() >= 2; }));
  }

  // `rackctl set TARGET on|off` in a process of its own, with the agent library of the
  // build; extra environment entries in `env`.
  static int RackctlSet(const std::string& target, const std::string& state,
                        std::vector<std::string> env = {}, std::string* output = nullptr) {
    env.push_back("RACKAGENT_LIBRARY_PATH=" + racktest::LibDir());
    return racktest::RunProcess({racktest::BinDir() + "/rackctl", "set", target, state}, env, 60000,
                                output);
  }

  static uint32_t WritesTo(WORD address) {
    uint32_t count = 0;
    for (const FakebusRequest& w : Writes()) count += w.address == address ? 1 : 0;
    return count;
  }
};

TEST_F(SetRelayTest, SetInThisProcessIsCarriedOutAndPolled) {
  ASSERT_EQ(0u, Start());
  RunToFirstPoll();
  uint32_t polls = Polls();
  EXPECT_EQ(0u, Request(2206, {23, 1, 1}, ASN_INTEGER, 4));
  ASSERT_TRUE(WaitFor([&] { return Polls() > polls; }));
  EXPECT_EQ(1u, WritesTo(kOwnAddress));
  EXPECT_EQ(0u, TheSetRelayBlock()->setResult);
  EXPECT_TRUE(ReportsWithId(0x84351633u).empty());
  // Attribute 6 comes back from the bus with the next poll.
  EXPECT_EQ(0u, TheAgentContext()->pollImage.enclosure.attribute6.data[12]);
}

TEST_F(SetRelayTest, RequestersInSeveralProcessesEachGetTheirOwnAnswer) {
  ASSERT_EQ(0u, Start());
  RunToFirstPoll();
  for (int requesters : {2, 8}) {
    SCOPED_TRACE(requesters);
    uint32_t ownBefore = WritesTo(kOwnAddress);
    uint32_t powerBefore = WritesTo(kPowerAddress);
    // Targets 1 and 2 exist and answer 0; target 3 does not (one power enclosure) and
    // answers 2, so an answer that reached the wrong requester shows in its status.
    std::vector<std::string> targets;
    for (int i = 0; i < requesters; ++i) targets.push_back(std::to_string(1 + i % 3));
    std::vector<int> statuses(requesters, -1);
    std::vector<std::string> outputs(requesters);
    std::vector<std::thread> threads;
    for (int i = 0; i < requesters; ++i) {
      threads.emplace_back([&, i] {
        statuses[i] = RackctlSet(targets[i], i % 2 == 0 ? "on" : "off", {}, &outputs[i]);
      });
    }
    for (std::thread& t : threads) t.join();
    uint32_t own = 0;
    uint32_t power = 0;
    for (int i = 0; i < requesters; ++i) {
      SCOPED_TRACE(targets[i]);
      EXPECT_EQ(targets[i] == "3" ? 2 : 0, statuses[i]) << outputs[i];
      own += targets[i] == "1" ? 1 : 0;
      power += targets[i] == "2" ? 1 : 0;
    }
    EXPECT_EQ(ownBefore + own, WritesTo(kOwnAddress));
    EXPECT_EQ(powerBefore + power, WritesTo(kPowerAddress));
  }
}

TEST_F(SetRelayTest, WithdrawnRequestIsNeverCarriedOut) {
  ASSERT_EQ(0u, Start());
  RunToFirstPoll();
  // The worker is held in a poll; the requester gives up after its 3 s (at a hundredth of
  // the pace) and withdraws its request.
  fakebus_hold(FAKEBUS_OP_IS_SERVER, 1);
  ASSERT_TRUE(WakeIntoHeldPoll(TheAgentContext(), FAKEBUS_OP_IS_SERVER));
  std::string output;
  EXPECT_EQ(2, RackctlSet("1", "off", {"RACKAGENT_TIME_SCALE=0.01"}, &output)) << output;
  fakebus_hold(FAKEBUS_OP_IS_SERVER, 0);
  // The next request is answered for itself, and only its own write reaches the bus.
  EXPECT_EQ(0, RackctlSet("2", "on", {}, &output)) << output;
  EXPECT_EQ(0u, WritesTo(kOwnAddress));
  EXPECT_EQ(1u, WritesTo(kPowerAddress));
}

TEST_F(SetRelayTest, LateCompletionDoesNotAnswerTheNextRequest) {
  ASSERT_EQ(0u, Start());
  RunToFirstPoll();
  // The worker took the first request and is held in its bus write past the requester's
  // 3 s; the write then succeeds, so its late completion says "done".
  fakebus_hold(FAKEBUS_OP_SET, 1);
  std::string output;
  EXPECT_EQ(2, RackctlSet("1", "off", {"RACKAGENT_TIME_SCALE=0.01"}, &output)) << output;
  ASSERT_TRUE(HeldAt(FAKEBUS_OP_SET));
  // The second request (target 3: nothing to write, answer 2) waits for the slot until
  // the first is answered, then meets the first one's completion before its own.
  int second = -1;
  std::thread requester([&] { second = RackctlSet("3", "on", {}, &output); });
  fakebus_hold(FAKEBUS_OP_SET, 0);
  requester.join();
  EXPECT_EQ(2, second) << output;
  EXPECT_EQ(1u, WritesTo(kOwnAddress));
}

// The id of a process that has ended (reaped, so nobody has it now).
DWORD EndedProcessId() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return static_cast<DWORD>(pid);
}

// Another process's damage is written as that process would: word by word, atomically.
template <typename Word, typename Value>
void Put(Word* word, Value value) {
  __atomic_store_n(word, static_cast<Word>(value), __ATOMIC_SEQ_CST);
}

// Whatever a process left in the hand-over, or wrote there, is healed by the next
// requester or the worker: the first set after it is done, at once, and the request of
// nobody (a power-enclosure switch) is never carried out.
TEST_F(SetRelayTest, EveryDamagedHandOverIsHealedByTheNextSet) {
  ASSERT_EQ(0u, Start());
  RunToFirstPoll();
  const uint64_t gone = static_cast<uint64_t>(EndedProcessId()) << 32;
  const uint64_t alive = static_cast<uint64_t>(::getpid()) << 32;
  auto word = [](uint64_t owner, uint64_t sequence, uint64_t bits) {
    return owner | sequence << SET_SLOT_TICKET_SHIFT | bits | 2u;  // target 2: the power enclosure
  };
  struct Shape {
    const char* name;
    std::function<void(SetRelayHandOver*, SetRelayBlock*)> write;
  };
  const Shape shapes[] = {
      {"published by an ended process",
       [&](SetRelayHandOver* h, SetRelayBlock*) { Put(&h->slot, word(gone, 5, 0)); }},
      {"published by no process",
       [&](SetRelayHandOver* h, SetRelayBlock*) { Put(&h->slot, word(0, 5, SET_SLOT_ON)); }},
      {"claimed, its owner ended",
       [&](SetRelayHandOver* h, SetRelayBlock*) {
         Put(&h->slot, word(gone, 6, SET_SLOT_CLAIMED));
       }},
      {"claimed by no worker",
       [&](SetRelayHandOver* h, SetRelayBlock*) {
         Put(&h->slot, word(alive, 6, SET_SLOT_CLAIMED));
         Put(&h->serving, 0);
       }},
      {"given up, claimed by no worker",
       [&](SetRelayHandOver* h, SetRelayBlock*) {
         Put(&h->slot, word(alive, 6, SET_SLOT_CLAIMED | SET_SLOT_GAVE_UP));
         Put(&h->serving, 0);
       }},
      {"answered, its owner ended",
       [&](SetRelayHandOver* h, SetRelayBlock*) {
         Put(&h->slot, word(gone, 7, SET_SLOT_CLAIMED | SET_SLOT_ANSWERED));
         Put(&h->answer, word(gone, 7, 0) >> SET_SLOT_TICKET_SHIFT << SET_SLOT_TICKET_SHIFT);
       }},
      {"answered by no worker",
       [&](SetRelayHandOver* h, SetRelayBlock*) {
         Put(&h->slot, word(alive, 7, SET_SLOT_CLAIMED | SET_SLOT_ANSWERED));
         Put(&h->answer, 0);
       }},
      {"answered without a claim",
       [&](SetRelayHandOver* h, SetRelayBlock*) {
         Put(&h->slot, word(alive, 8, SET_SLOT_ANSWERED));
       }},
      {"every bit set", [&](SetRelayHandOver* h, SetRelayBlock*) { Put(&h->slot, ~0ull); }},
      {"a state of 0", [&](SetRelayHandOver*, SetRelayBlock* b) { Put(&b->agentState, 0); }},
      {"a state of 0xff", [&](SetRelayHandOver*, SetRelayBlock* b) { Put(&b->agentState, 0xFF); }},
      {"a wrapped ticket and waiters nobody counted",
       [&](SetRelayHandOver* h, SetRelayBlock*) {
         Put(&h->nextTicket, 0xFFFFFFFFu);
         Put(&h->turnWaiters, 0xFFFFFFFFu);
         Put(&h->answer, 0);
       }},
  };
  int round = 0;
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    uint32_t own = WritesTo(kOwnAddress);
    shape.write(TheSetHandOver(), TheSetRelayBlock());
    std::string output;
    EXPECT_EQ(0, RackctlSet("1", ++round % 2 == 0 ? "on" : "off", {}, &output)) << output;
    EXPECT_EQ(own + 1, WritesTo(kOwnAddress));
    EXPECT_EQ(0u, WritesTo(kPowerAddress)) << "nobody asked for it";
    EXPECT_EQ(static_cast<DWORD>(AGENT_RUNNING), GetAgentState());
  }
}

}  // namespace
}  // namespace frametest
