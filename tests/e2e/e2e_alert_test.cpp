// Alerts through the whole product: `rackctl alert` makes the simulator change the rack
// and send the alert, rack-host's agent decodes it, republishes the area at once and
// records its trap, and the poll after the burst requests what the alert marked. Each
// alert's change is read from the store while the poll after its burst has not run yet,
// and the poll is seen to have run when the rebuild replaced the alert's values.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "host_process.h"
#include "test_support.h"

namespace hosttest {
namespace {

using Json = nlohmann::json;

Json EventsJson(const std::string& root) {
  std::string out;
  if (Rackctl(root, {"events", "--json"}, &out) != 0) return Json::array();
  Json events = Json::parse(out, nullptr, false);
  return events.is_array() ? events : Json::array();
}

// The record of one table whose fields match, or null.
Json FindRecord(const Json& document, const char* table,
                const std::vector<std::pair<const char*, int64_t>>& match) {
  if (document.is_null()) return nullptr;
  for (const Json& r : document["tables"][table]) {
    bool all = true;
    for (const auto& [field, value] : match) all = all && r[field] == value;
    if (all) return r;
  }
  return nullptr;
}

struct AlertCase {
  const char* name;
  std::vector<std::string> command;
  const char* table;                                     // the area the alert republishes
  std::vector<std::pair<const char*, int64_t>> record;   // which of its records
  std::vector<std::pair<const char*, int64_t>> changed;  // as the alert set them
  uint32_t trap;                                         // 0: none
  size_t extraRequests;                                  // of the poll after the burst
};

// supply-pulled: power code 4 marks the power enclosure's summary for a fresh read (the
// empty bay is not visited again); blade-fault: enclosure event 1 marks nothing and
// records a trap carrying the blade's record as it was.
const AlertCase kCases[] = {
    {"SupplyPulled",
     {"alert", "supply-pulled", "PWR-ENC-A", "2"},
     "PowerSupply",
     {{"enclosureIndex", 2}, {"bayNumber", 2}},
     {{"present", 2}, {"presentCopy", 2}, {"condition", 1}, {"conditionCopy", 1}},
     0,
     1},
    {"BladeFault",
     {"alert", "blade-fault", "BLENC-01", "3", "2"},
     "ServerBlade",
     {{"enclosureIndex", 1}},
     {{"faultFlag4", 1}},
     0xC435048E,
     0},
};

TEST(E2eAlert, AlertChangesTheAreaAtOnceAndThePollAfterItsBurstRereadsWhatItMarked) {
  racktest::TempRoot root;
  std::string rack = WriteRackWithLatency(root.path());
  ASSERT_FALSE(rack.empty());
  std::string record = root.path() + "/clock.json";
  // At the real pace: each burst ends with a pause of 3 s or more before its poll, the
  // window in which the alert's change is read back. The interval of an hour never runs
  // out, so every poll is one the test asked for or the one after a burst.
  RunningHost host(root.path(), {"--foreground", "--time-scale", "1", "--timeout-ms", "3600000",
                                 "--rack", rack, "--clock-record", record});
  ASSERT_TRUE(WaitFor([&] { return SocketExists(root.path()); })) << host.Log();
  ASSERT_EQ(0, Rackctl(root.path(), {"poll"}));
  ASSERT_EQ(0, Rackctl(root.path(), {"poll"}));

  for (const AlertCase& c : kCases) {
    SCOPED_TRACE(c.name);
    Json before = FindRecord(ShowJson(root.path()), c.table, c.record);
    ASSERT_FALSE(before.is_null());
    ASSERT_EQ(before["lastAlertNumber"], -1);
    std::string output;
    ASSERT_EQ(0, Rackctl(root.path(), c.command, &output)) << output;
    // The alert's values, published before the poll after the burst.
    Json changed;
    ASSERT_TRUE(WaitFor([&] {
      changed = FindRecord(ShowJson(root.path()), c.table, c.record);
      return !changed.is_null() && changed["lastAlertNumber"] != -1;
    })) << host.Log();
    for (const auto& [field, value] : c.changed) EXPECT_EQ(changed[field], value) << field;
    int64_t number = changed["lastAlertNumber"];
    EXPECT_GT(number, 0);
    if (c.trap != 0) {
      Json events = EventsJson(root.path());
      Json trap;
      for (const Json& e : events)
        if (e["id"] == c.trap) trap = e;
      ASSERT_FALSE(trap.is_null()) << events.dump();
      EXPECT_EQ(trap["source"], "Zududi Didoza");
      EXPECT_EQ(trap["record"]["table"], "ServerBlade");
      // The copy shows the flag as it was, with the bay and number of the alert.
      EXPECT_EQ(trap["record"]["fields"]["faultFlag4"], 0);
      EXPECT_EQ(trap["record"]["fields"]["bayNumber"], 3);
      EXPECT_EQ(trap["record"]["fields"]["lastAlertNumber"], number);
    }
    // The rebuild of the poll after the burst replaces the alert's values.
    ASSERT_TRUE(WaitFor(
        [&] {
          Json now = FindRecord(ShowJson(root.path()), c.table, c.record);
          return !now.is_null() && now["lastAlertNumber"] == -1;
        },
        60000))
        << host.Log();
  }
  host.Signal(SIGTERM);
  ASSERT_EQ(0, host.Wait()) << host.Log();

  // Polls: ..., the two asked for (full, then what is due), one after each burst, and the
  // pause of SIGTERM, which polls nothing.
  std::vector<ClockEntry> worker = WorkerEntries(ReadClockRecord(record));
  // The drain's delays are waits too; only the schedule's waits (the first, random one
  // and the interval) divide the polls.
  std::vector<ClockEntry> schedule;
  bool first = true;
  for (const ClockEntry& e : worker) {
    bool finite = e.kind == "wait" && e.ms != 0xFFFFFFFFu;
    if (finite && !first && e.ms != 3600000u) continue;
    if (finite) first = false;
    schedule.push_back(e);
  }
  std::vector<size_t> polls = RequestsPerPoll(schedule);
  size_t n = polls.size();
  size_t bursts = std::size(kCases);
  ASSERT_GE(n, bursts + 3) << ::testing::PrintToString(polls);
  size_t due = polls[n - bursts - 2];
  EXPECT_GT(polls[n - bursts - 3], due) << "the first poll is a full one";
  for (size_t i = 0; i < bursts; ++i) {
    EXPECT_EQ(polls[n - bursts - 1 + i], due + kCases[i].extraRequests)
        << kCases[i].name << ": " << ::testing::PrintToString(polls);
  }
  EXPECT_EQ(polls[n - 1], 0u);

  // Each burst: one alert, the second between it and the next, then the pause of the
  // raised base (2000 ms) and a random 0 to 14900 ms in steps of 100: waits that a
  // command would cut short, between the wait that the alert ended and the one after the
  // burst's poll. Nothing of the worker sleeps but the requests.
  std::vector<uint32_t> waits = FiniteWaits(worker);
  std::vector<uint32_t> drains;
  for (uint32_t ms : waits)
    if (ms != 3600000u) drains.push_back(ms);
  ASSERT_EQ(drains.size(), 2 * bursts + 1) << ::testing::PrintToString(waits);
  drains.erase(drains.begin());  // the first poll's random delay
  for (size_t i = 0; i < bursts; ++i) {
    EXPECT_EQ(drains[2 * i], 1000u);
    uint32_t pause = drains[2 * i + 1];
    EXPECT_GE(pause, 2000u);
    EXPECT_LE(pause, 2000u + 14900u);
    EXPECT_EQ((pause - 2000u) % 100, 0u);
  }
  for (const ClockEntry& e : worker) EXPECT_TRUE(e.kind != "sleep" || e.ms == 1u) << e.ms;
}

}  // namespace
}  // namespace hosttest
