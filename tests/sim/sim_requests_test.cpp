// The request side: the attribute-6 write, the request log, injected faults, the failure
// rate and the latency (asserted through the platform clock's record, never slept).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "rack_platform_test.h"
#include "sim_test_util.h"
#include "test_support.h"

using namespace simtest;

// The tests drive the simulator through its interface functions and compare returned statuses with
// what later reads show. Read picks the command that belongs to a data kind, and byte 12 of the
// attribute-6 record is the switch whose value tells whether a write took effect. Faults, failure
// rate, latency and the request log are state the simulator keeps between calls, so the order of
// calls within a test matters.
TEST(SimRequests, AttributeSixSwitchesTheEnclosure) {
  for (uint32_t address : {0x20u, 0x30u}) {
    SCOPED_TRACE(address);
    uint32_t status = 1;
    auto attr = Read(kAttr, 6, address, &status);
    ASSERT_EQ(status, 0u);
    ASSERT_EQ(attr[12], 1);
    // Only byte 12 changes; the rest goes back as read, because a write with an altered header is
    // refused.
    attr[12] = 0;  // what the set relay does with a read it holds
    ASSERT_EQ(ipmb_set_data(0x53, address, 6, kAttr, attr.data()), 0u);
    EXPECT_EQ(Read(kAttr, 6, address)[12], 0);
    // The switch shows at byte 6 of the status record for 0x20 and of the power record for 0x30.
    EXPECT_EQ(Read(address == 0x20 ? kStatus : kPower, 0, address)[6],
              0);  // shown in the status too
    // The buffer of the first read is accepted again although the enclosure is now off, so one
    // read can serve several writes.
    attr[12] = 1;
    ASSERT_EQ(ipmb_set_data(0x53, address, 6, kAttr, attr.data()), 0u);
    EXPECT_EQ(Read(kAttr, 6, address)[12], 1);
  }
}

TEST(SimRequests, RefusedWritesChangeNothing) {
  auto good = Read(kAttr, 6, 0x30);
  struct Case {
    const char* what;
    uint32_t command, address, index, kind;
    std::function<void(std::vector<uint8_t>&)> spoil;
    uint32_t status;
  };
  // Each row departs from the valid write (0x53, 0x30, 6, kAttr) in one respect, except "another
  // kind", which changes command, index and kind together.
  const std::vector<Case> cases = {
      {"header not the read's", 0x53, 0x30, 6, kAttr, [](auto& d) { d[2] ^= 1; },
       SIM_STATUS_INVALID_DATA},
      {"another enclosure's read", 0x53, 0x20, 6, kAttr, [](auto&) {}, SIM_STATUS_INVALID_DATA},
      {"attribute 5", 0x53, 0x30, 5, kAttr, [](auto&) {}, SIM_STATUS_NOT_SUPPORTED},
      {"another kind", 0x44, 0x30, 0, kSummary, [](auto&) {}, SIM_STATUS_NOT_SUPPORTED},
      {"unknown enclosure", 0x53, 0x99, 6, kAttr, [](auto&) {}, SIM_STATUS_NO_DEVICE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto data = good;
    // Asks for off, so a write that got through would turn byte 12 from 1 to 0 in the reads below.
    data[12] = 0;
    c.spoil(data);
    EXPECT_EQ(ipmb_set_data(c.command, c.address, c.index, c.kind, data.data()), c.status);
    EXPECT_EQ(Read(kAttr, 6, 0x30)[12], 1);
    EXPECT_EQ(Read(kAttr, 6, 0x20)[12], 1);
  }
  EXPECT_EQ(ipmb_set_data(0x53, 0x30, 6, kAttr, nullptr), SIM_STATUS_INVALID_PARAMETER);
}

TEST(SimRequests, LogRecordsEveryCallInOrder) {
  sim_clear_requests();
  uint16_t e;
  uint8_t b;
  whoami(&e, &b);
  is_server_enclosure(3);
  Read(kList, 0, 0);
  Read(kFru, 77, 0x20);
  auto attr = Read(kAttr, 6, 0x20);
  ipmb_set_data(0x53, 0x20, 6, kAttr, attr.data());
  std::vector<SimRequest> log(16);
  ASSERT_EQ(sim_request_log(log.data(), uint32_t(log.size())), 6u);
  // The argument 3 of is_server_enclosure is logged as the address, and the failed FRU read is
  // logged with its status rather than left out.
  const std::vector<SimRequest> want = {
      {SIM_OP_WHOAMI, 0, 0, 0, 0, 0},     {SIM_OP_IS_SERVER, 0, 3, 0, 0, 0},
      {SIM_OP_GET, 0x44, 0, 0, 1, 0},     {SIM_OP_GET, 0x42, 0x20, 77, 9, SIM_STATUS_NOT_FOUND},
      {SIM_OP_GET, 0x53, 0x20, 6, 11, 0}, {SIM_OP_SET, 0x53, 0x20, 6, 11, 0},
  };
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(log[i].op, want[i].op);
    EXPECT_EQ(log[i].command, want[i].command);
    EXPECT_EQ(log[i].address, want[i].address);
    EXPECT_EQ(log[i].index, want[i].index);
    EXPECT_EQ(log[i].kind, want[i].kind);
    EXPECT_EQ(log[i].status, want[i].status);
  }
  EXPECT_EQ(sim_request_count(SIM_OP_GET), 3u);
  // Operation 0 counts all operations together: 1 whoami, 1 server query, 3 reads and 1 write.
  EXPECT_EQ(sim_request_count(0), 6u);

  // The ring keeps the newest entries; the counts go on.
  sim_clear_requests();
  for (uint32_t i = 0; i < SIM_LOG_CAPACITY + 10; ++i) Read(kAttr, 2 + i % 4, 0x20);
  std::vector<SimRequest> all(SIM_LOG_CAPACITY);
  EXPECT_EQ(sim_request_log(all.data(), SIM_LOG_CAPACITY), SIM_LOG_CAPACITY);
  // The exact figure also shows that clearing resets the counts: the 3 earlier reads are not in
  // it.
  EXPECT_EQ(sim_request_count(SIM_OP_GET), SIM_LOG_CAPACITY + 10);
  // Reads 0 to 9 were pushed out, so the oldest entry is read 10, with index 2 + 10 % 4 = 4.
  EXPECT_EQ(all.front().index, 2 + 10u % 4);
  EXPECT_EQ(all.back().index, 2 + (SIM_LOG_CAPACITY + 9) % 4);
}

TEST(SimRequests, ChosenReadsFail) {
  struct Call {
    uint32_t kind, index, address, status;
  };
  struct Case {
    const char* what;
    // Initializers run operation, kind, index, address, status, matching calls to let pass, and
    // failures to give, where 0 sets no limit. With 1 and 2 in the first row, the reads of FRU 2
    // give 0, 31, 31, 0; the read of FRU 3 between them does not match and uses up nothing.
    SimFault fault;
    std::vector<Call> calls;
  };
  const std::vector<Case> cases = {
      {"by kind, index and address, after one, twice",
       {SIM_FAULT_READ, kFru, 2, 0x20, 31, 1, 2},
       {{kFru, 2, 0x20, 0},
        {kFru, 3, 0x20, 0},
        {kFru, 2, 0x20, 31},
        {kFru, 2, 0x20, 31},
        {kFru, 2, 0x20, 0}}},
      {"every read of one enclosure",
       {SIM_FAULT_READ, SIM_ANY, SIM_ANY, 0x30, 1117, 0, 0},
       {{kSummary, 0, 0x30, 1117},
        {kAttr, 3, 0x30, 1117},
        {kAttr, 3, 0x20, 0},
        {kPower, 0, 0x30, 1117}}},
      {"one kind anywhere, once",
       {SIM_FAULT_READ, kSupply, SIM_ANY, SIM_ANY, SIM_STATUS_TIMEOUT, 0, 1},
       {{kSupply, 1, 0x32, SIM_STATUS_TIMEOUT}, {kSupply, 1, 0x32, 0}, {kSupply, 2, 0x30, 0}}},
      {"a missing unit still answers the fault first",
       {SIM_FAULT_READ, kFru, 77, SIM_ANY, 31, 0, 0},
       {{kFru, 77, 0x20, 31}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fault without a limit would otherwise go on failing reads of the next row.
    sim_clear_faults();
    ASSERT_EQ(sim_add_fault(&c.fault), 0u);
    for (size_t i = 0; i < c.calls.size(); ++i) {
      const Call& call = c.calls[i];
      // Read is not used here because its buffer starts as zeros, which would hide a failed read
      // that wrote zeros. 400 bytes hold the largest record, the list.
      std::vector<uint8_t> buf(400, 0xAA);
      EXPECT_EQ(ipmb_get_data_ex(CommandOf(call.kind), call.address, call.index, call.kind,
                                 buf.data(), 0),
                call.status)
          << "call " << i;
      if (call.status != 0) {
        EXPECT_EQ(buf, std::vector<uint8_t>(400, 0xAA)) << "a failed read wrote data";
      }
    }
  }
  sim_clear_faults();
  SimFault write{SIM_FAULT_WRITE, kAttr, 6, 0x20, 5, 0, 0};
  ASSERT_EQ(sim_add_fault(&write), 0u);
  auto attr = Read(kAttr, 6, 0x20);
  attr[12] = 0;
  EXPECT_EQ(ipmb_set_data(0x53, 0x20, 6, kAttr, attr.data()), 5u);
  EXPECT_EQ(Read(kAttr, 6, 0x20)[12], 1);
  // Status 0 means success, so a fault carrying it could not be told from a normal call.
  SimFault noStatus{SIM_FAULT_READ, kFru, 1, 0x20, 0, 0, 0};
  EXPECT_EQ(sim_add_fault(&noStatus), SIM_STATUS_INVALID_PARAMETER);
}

TEST(SimRequests, FailureRateIsReproducibleBySeed) {
  auto pattern = [](double rate, uint64_t seed) {
    // Setting the rate restarts the random sequence from the seed, so the second run with seed 7
    // repeats the first.
    EXPECT_EQ(sim_set_failure_rate(rate, seed, 1117), 0u);
    std::string p;
    for (int i = 0; i < 2000; ++i) {
      uint32_t status = 0;
      Read(kAttr, 3, 0x20, &status);
      EXPECT_TRUE(status == 0 || status == 1117);
      p += status == 0 ? '.' : 'x';
    }
    return p;
  };
  std::string a = pattern(0.25, 7), b = pattern(0.25, 7), c = pattern(0.25, 8);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  size_t failures = size_t(std::count(a.begin(), a.end(), 'x'));
  // 2000 reads at 0.25 give 500 failures on average with a standard deviation near 19, so the
  // bounds lie about five deviations away.
  EXPECT_GT(failures, 400u);
  EXPECT_LT(failures, 600u);
  EXPECT_EQ(pattern(0, 7), std::string(2000, '.'));
  EXPECT_EQ(pattern(1, 7), std::string(2000, 'x'));
  EXPECT_EQ(sim_set_failure_rate(1.5, 7, 1117), SIM_STATUS_INVALID_PARAMETER);
}

TEST(SimRequests, LatencyGoesThroughThePlatformClock) {
  rackplat::ClockSetScale(0.01);
  rackplat::ClockStartRecording();
  Read(kAttr, 3, 0x20);  // default latency 0: no sleep at all
  sim_set_latency(40);
  Read(kList, 0, 0);
  Read(kFru, 2, 0x20);
  auto attr = Read(kAttr, 6, 0x20);
  ipmb_set_data(0x53, 0x20, 6, kAttr, attr.data());
  rackplat::ClockStopRecording();
  auto record = rackplat::ClockRecord();
  // Three reads and one write followed sim_set_latency. Their entries hold the requested 40 ms,
  // not a value scaled by 0.01.
  ASSERT_EQ(record.size(), 4u);
  for (const auto& entry : record) {
    EXPECT_EQ(entry.kind, rackplat::ClockKind::Sleep);
    EXPECT_EQ(entry.milliseconds, 40u);
  }
}

TEST(SimRequests, ControlCommandsSetFaults) {
  struct Step {
    std::string command;
    bool ok;
  };
  char reply[512];
  // Only the first step is accepted, and its fault stays armed for the reads after the loop; the
  // refused steps must leave nothing behind that changes those reads.
  for (const Step& s :
       {Step{"fail-read kind=9 index=2 address=0x20 times=1", true},
        Step{"fail-read kind=x", false}, Step{"fail-read colour=red", false},
        Step{"fail-rate 2", false}, Step{"latency", false}, Step{"fail-write status=0", false},
        Step{"no-such-command", false}, Step{"", false}}) {
    SCOPED_TRACE(s.command);
    uint32_t rc = sim_command(s.command.c_str(), reply, sizeof reply);
    EXPECT_EQ(rc == 0, s.ok) << reply;
    // rfind with position 0 can match only at the start, so this tests the reply's prefix.
    EXPECT_EQ(std::string(reply).rfind(s.ok ? "ok" : "error: ", 0), 0u) << reply;
  }
  uint32_t status = 0;
  Read(kFru, 2, 0x20, &status);
  // The command named no status, so the fault gives the timeout status; times=1 lets the next read
  // through.
  EXPECT_EQ(status, SIM_STATUS_TIMEOUT);
  Read(kFru, 2, 0x20, &status);
  EXPECT_EQ(status, 0u);
  ASSERT_EQ(sim_command("fail-rate 1 seed=3 status=1117", reply, sizeof reply), 0u) << reply;
  Read(kFru, 2, 0x20, &status);
  EXPECT_EQ(status, 1117u);
  // This ends the failure rate as well as single faults; at rate 1 the read below would otherwise
  // fail.
  ASSERT_EQ(sim_command("clear-faults", reply, sizeof reply), 0u);
  Read(kFru, 2, 0x20, &status);
  EXPECT_EQ(status, 0u);

  racktest::TempRoot root;
  ASSERT_EQ(sim_command("fail-start status=5 times=1", reply, sizeof reply), 0u) << reply;
  auto stop = []() -> uint32_t { return 0; };
  // The injected failure leaves the client stopped, so the next start succeeds. A start while it
  // runs is refused, and a second stop still returns 0.
  EXPECT_EQ(start_dispatch_client(stop), 5u);
  EXPECT_EQ(sim_dispatch_running(), 0u);
  EXPECT_EQ(start_dispatch_client(stop), 0u);
  EXPECT_EQ(start_dispatch_client(stop), SIM_STATUS_ALREADY_RUNNING);
  EXPECT_EQ(stop_dispatch_client(), 0u);
  EXPECT_EQ(stop_dispatch_client(), 0u);
}
