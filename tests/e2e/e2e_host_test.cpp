// rack-host on the simulated rack, driven and observed only from outside: its options,
// rackctl, the store, and the record of the durations its clock was asked for.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "host_process.h"
#include "test_support.h"

namespace hosttest {
namespace {

// The agent's waits last 100 times their length: the 10 s acknowledgement of a control
// code outlasts any delay of a loaded machine, and no wait of the schedule runs out while
// a test runs, so that every poll is one the test asked for. Nothing in these runs sleeps.
constexpr const char* kScale = "100";

TEST(E2eHost, PollsAskForTheIntervalAndReopenAStoppedLinkWithAFullPoll) {
  racktest::TempRoot root;
  std::string rack = WriteRackWithLatency(root.path());
  ASSERT_FALSE(rack.empty());
  std::string record = root.path() + "/clock.json";
  // At the real pace, so that the latency stays 1 ms a request: the 10 s acknowledgements
  // outlast any delay, and the 60 s interval does not run out during the test (the random
  // first delay may, before the first request: that poll is the full one then).
  RunningHost host(root.path(), {"--foreground", "--time-scale", "1", "--timeout-ms", "5000",
                                 "--rack", rack, "--clock-record", record});
  ASSERT_TRUE(WaitFor([&] { return SocketExists(root.path()); })) << host.Log();

  // The first poll (full), then one that sends only what is due.
  ASSERT_EQ(0, Rackctl(root.path(), {"poll"}));
  ASSERT_EQ(0, Rackctl(root.path(), {"poll"}));
  // The simulator stops its dispatch client: the link closes from the bus library's side
  // and the simulator's control socket goes with it.
  std::string output;
  ASSERT_EQ(0, Rackctl(root.path(), {"alert", "stop-dispatch"}, &output)) << output;
  ASSERT_TRUE(WaitFor([&] { return Rackctl(root.path(), {"alert", "ping"}) != 0; }));
  // The first poll that finds the link closed reopens it; a poll that comes before the
  // library's stop callback has closed the link sends only what is due.
  int pollStatus = 0;
  ASSERT_TRUE(WaitFor([&] {
    pollStatus = Rackctl(root.path(), {"poll"});
    return pollStatus != 0 || Rackctl(root.path(), {"alert", "ping"}) == 0;
  })) << host.Log();
  ASSERT_EQ(0, pollStatus) << host.Log();
  ASSERT_EQ(0, Rackctl(root.path(), {"poll"}));
  host.Signal(SIGTERM);
  ASSERT_EQ(0, host.Wait()) << host.Log();

  std::vector<ClockEntry> worker = WorkerEntries(ReadClockRecord(record));
  std::vector<uint32_t> waits = FiniteWaits(worker);
  ASSERT_GE(waits.size(), 5u);
  EXPECT_EQ(0u, waits[0] % 100);
  EXPECT_LT(waits[0], 60000u);
  // "Timeout" 5000 is raised to the floor of 60000 ms.
  for (size_t i = 1; i < waits.size(); ++i) EXPECT_EQ(60000u, waits[i]) << i;

  std::vector<size_t> polls = RequestsPerPoll(worker);
  ASSERT_EQ(waits.size(), polls.size());
  size_t full = polls[0];
  size_t due = polls[1];
  EXPECT_GT(due, 0u);
  EXPECT_GT(full, 2 * due) << "a full poll requests every read";
  // After the stop: partial polls until the link is found closed, then one full poll that
  // requests every read again, the partial poll of the last `rackctl poll`, and the pause
  // (code 3 of SIGTERM), which polls nothing. A poll the first delay ran out for is the
  // first full one, and the requested polls after it are partial.
  size_t n = polls.size();
  EXPECT_EQ(0u, polls[n - 1]) << ::testing::PrintToString(polls);
  EXPECT_EQ(due, polls[n - 2]) << ::testing::PrintToString(polls);
  EXPECT_EQ(full, polls[n - 3]) << ::testing::PrintToString(polls);
  for (size_t i = 1; i + 3 < n; ++i) EXPECT_EQ(due, polls[i]) << ::testing::PrintToString(polls);
}

std::string HexOf(const std::vector<uint8_t>& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string text;
  for (uint8_t b : bytes) {
    text += digits[b >> 4];
    text += digits[b & 15];
  }
  return text;
}

TEST(E2eHost, StatusValuesArePublishedByteForByte) {
  racktest::TempRoot root;
  std::string output;
  ASSERT_EQ(
      0, RunHost(root.path(), {"--once", "--time-scale", kScale, "--timeout-ms", "30000"}, &output))
      << output;
  ASSERT_EQ(
      0, Rackctl(root.path(), {"reg", "export", "--json", "SYSTEM\\OrvaneServer\\Rack"}, &output))
      << output;
  nlohmann::json key = nlohmann::json::parse(output, nullptr, false);
  ASSERT_TRUE(key.is_object()) << output;
  EXPECT_TRUE(key["volatile"].get<bool>());
  std::vector<uint8_t> revisions(3973, 0);
  revisions[0] = 1;
  revisions[1] = 3;
  std::map<std::string, std::string> values;
  for (const auto& value : key["values"]) {
    EXPECT_EQ(3, value["type"]) << value["name"];
    values[value["name"]] = value["data"];
  }
  // 22, the overall condition as computed after the poll (no longer 1), 30 s.
  const std::string& mibStats = values["MibStats"];
  ASSERT_EQ(12u, mibStats.size()) << mibStats;
  EXPECT_EQ("16", mibStats.substr(0, 2));
  EXPECT_TRUE(mibStats.substr(2, 2) == "02" || mibStats.substr(2, 2) == "03" ||
              mibStats.substr(2, 2) == "04")
      << mibStats;
  EXPECT_EQ("1e000000", mibStats.substr(4));
  EXPECT_EQ(HexOf(revisions), values["SoftwareRevisions"]);
}

TEST(E2eHost, FailedStartIsReportedForTheOperator) {
  racktest::TempRoot root;
  // A first run creates the configuration; then "Timeout" is made a 4-byte REG_BINARY.
  std::string output;
  ASSERT_EQ(0, RunHost(root.path(), {"--once", "--time-scale", kScale}, &output)) << output;
  std::string import = root.path() + "/config.json";
  std::ofstream(import)
      << nlohmann::json({{"path", "HKEY_LOCAL_MACHINE\\SYSTEM\\RackHost\\ORVRACK"},
                         {"volatile", false},
                         {"values", {{{"name", "Timeout"}, {"type", 3}, {"data", "60ea0000"}}}},
                         {"subkeys", nlohmann::json::array()}})
             .dump();
  ASSERT_EQ(0, Rackctl(root.path(), {"reg", "import", import}, &output)) << output;

  EXPECT_EQ(1, RunHost(root.path(), {"--foreground", "--time-scale", kScale}, &output));
  EXPECT_NE(std::string::npos, output.find("0x84351605")) << output;
  ASSERT_EQ(0, Rackctl(root.path(), {"reports", "--json"}, &output)) << output;
  nlohmann::json reports = nlohmann::json::parse(output, nullptr, false);
  ASSERT_TRUE(reports.is_array()) << output;
  ASSERT_EQ(1u, reports.size()) << output;
  EXPECT_EQ(0x84351605u, reports[0]["id"].get<uint32_t>());
  EXPECT_EQ("Timeout", reports[0]["string"]);
  EXPECT_EQ(3u, reports[0]["code"].get<uint32_t>());
}

}  // namespace
}  // namespace hosttest
