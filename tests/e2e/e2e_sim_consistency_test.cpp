// Every named alert of the simulator, one after the other on one rack: the simulator
// changes its rack with the alert, the agent decodes it and polls after the burst, and
// `rackctl show --json` then shows what the poll read. Where the poll does not read what
// an alert concerns (docs/rack-description.md, "What the poll after an alert shows"),
// the row says what the records keep. The schedule runs 100 times faster with an interval
// of an hour, so the only polls are those after the bursts.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "e2e_support.h"

namespace hosttest {
namespace {

using Json = nlohmann::json;

int64_t PollCount(const std::string& root) {
  std::string out;
  if (Rackctl(root, {"status", "--json"}, &out) != 0) return -1;
  Json status = Json::parse(out, nullptr, false);
  if (status.is_discarded() || !status["poll"].is_object()) return -1;
  return status["poll"]["count"].get<int64_t>();
}

// The records of a table whose fields match.
std::vector<Json> Records(const Json& document, const char* table, const Json& match) {
  std::vector<Json> found;
  for (const Json& r : document["tables"][table]) {
    bool all = true;
    for (const auto& [field, value] : match.items()) all = all && r[field] == value;
    if (all) found.push_back(r);
  }
  return found;
}

struct Case {
  std::vector<std::string> alert;  // the rackctl alert command
  const char* table;
  Json match;     // which record
  Json expected;  // its fields after the poll; null: no such record
};

TEST(E2eSimConsistency, ThePollAfterEachAlertShowsWhatTheAlertSaid) {
  racktest::TempRoot root;
  RunningHost host(root.path(), {"--foreground", "--time-scale", racktest::kFastScale,
                                 "--timeout-ms", "3600000"});
  ASSERT_TRUE(WaitFor([&] { return SocketExists(root.path()); })) << host.Log();
  ASSERT_EQ(0, Rackctl(root.path(), {"poll"}));

  const Json supply2 = {{"enclosureIndex", 2}, {"bayNumber", 2}};
  const Json supply5 = {{"enclosureIndex", 2}, {"bayNumber", 5}};
  const Json powerA = {{"listName", "PWR-ENC-A"}};
  const Json own = {{"enclosureIndex", 1}};
  const Json fuse3 = {{"enclosureIndex", 1}, {"fuseIndex", 3}};
  const Json sideA = {{"enclosureIndex", 1}, {"connectorIndex", 2}};
  const Json powerB2 = {{"listName", "PWR-ENCLOSURE-B2"}};
  const std::vector<Case> cases = {
      {{"supply-pulled", "PWR-ENC-A", "2"}, "PowerSupply", supply2, {{"present", 2}}},
      {{"supply-inserted", "PWR-ENC-A", "2"},
       "PowerSupply",
       supply2,
       {{"present", 3}, {"condition", 2}}},
      {{"supply-failed", "PWR-ENC-A", "5"}, "PowerSupply", supply5, {{"condition", 4}}},
      {{"supply-ok", "PWR-ENC-A", "5"}, "PowerSupply", supply5, {{"condition", 2}}},
      {{"supply-degraded", "PWR-ENC-A", "5"}, "PowerSupply", supply5, {{"condition", 3}}},
      // A degraded or failed supply's status is held from its alert until an ok one: the
      // poll reads nothing of it, and a later state only adds to what is held.
      {{"supply-state", "PWR-ENC-A", "5", "failed"}, "PowerSupply", supply5, {{"condition", 3}}},
      {{"supply-state", "PWR-ENC-A", "5", "ok"}, "PowerSupply", supply5, {{"condition", 2}}},
      // A failed supply that degrades: the held status keeps the failure.
      {{"supply-failed", "PWR-ENC-A", "5"}, "PowerSupply", supply5, {{"condition", 4}}},
      {{"supply-degraded", "PWR-ENC-A", "5"}, "PowerSupply", supply5, {{"condition", 4}}},
      {{"supply-ok", "PWR-ENC-A", "5"}, "PowerSupply", supply5, {{"condition", 2}}},
      {{"power-state-a", "PWR-ENC-A", "2"}, "PowerEnclosure", powerA, {{"stateA", 2}}},
      {{"power-state-a", "PWR-ENC-A", "3"}, "PowerEnclosure", powerA, {{"stateA", 3}}},
      {{"power-state-b", "PWR-ENC-A", "2"}, "PowerEnclosure", powerA, {{"stateB", 2}}},
      {{"power-state-b", "PWR-ENC-A", "3"}, "PowerEnclosure", powerA, {{"stateB", 3}}},
      // The alert's own flags: no read carries them, the rebuild clears them.
      {{"power-flag", "PWR-ENC-A", "2", "on"}, "PowerEnclosure", powerA, {{"alertFlag2", 0}}},
      {{"enclosure-alert", "BLENC-01", "on"}, "CommonEnclosure", own, {{"alertFlag", 0}}},
      {{"blade-alert", "BLENC-01", "3", "on"}, "ServerBlade", own, {{"alertFlag", 0}}},
      {{"fuse-blown", "BLENC-01", "3"}, "CommonEnclosureFuse", fuse3, {{"condition", 4}}},
      {{"fuse-replaced", "BLENC-01", "3"}, "CommonEnclosureFuse", fuse3, {{"condition", 2}}},
      {{"rack-text-changed", "2", "RACK-0099"},
       "Asset",
       Json::object(),
       {{"rackAttribute2", "RACK-0099"}}},
      {{"rack-text-changed", "5", "DC-West Row 9"},
       "CommonEnclosure",
       own,
       {{"rackAttribute5", "DC-West Row 9"}}},
      {{"enclosure-text-changed", "BLENC-01", "Blade Enclosure 9"},
       "CommonEnclosure",
       own,
       {{"enclosureAttribute3", "Blade Enclosure 9"}}},
      // A power enclosure of the agent's group leaves the list and is no longer polled.
      {{"enclosure-gone", "PWR-ENCLOSURE-B2"}, "PowerEnclosure", powerB2, nullptr},
      {{"enclosure-back", "PWR-ENCLOSURE-B2"}, "PowerEnclosure", powerB2, Json::object()},
      // The poll reads neither the fault bits nor the other bays: the records keep the
      // agent's blade as it was.
      {{"blade-fault", "BLENC-01", "3", "2"}, "ServerBlade", own, {{"faultFlag4", 0}}},
      {{"blade-removed", "BLENC-01", "5"}, "ServerBlade", own, {{"present", 3}}},
      {{"blade-inserted", "BLENC-01", "5"}, "ServerBlade", own, {{"present", 3}}},
      // The connector's records are read at a full poll only: the poll after the alert
      // rebuilds it from the earlier read.
      {{"connector-removed", "BLENC-01", "A"}, "NetConnector", sideA, {{"present", 3}}},
      {{"connector-inserted", "BLENC-01", "A"}, "NetConnector", sideA, {{"present", 3}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.alert[0] + " " + c.alert[1]);
    int64_t before = PollCount(root.path());
    ASSERT_GE(before, 1);
    std::vector<std::string> command = {"alert"};
    command.insert(command.end(), c.alert.begin(), c.alert.end());
    std::string output;
    ASSERT_EQ(0, Rackctl(root.path(), command, &output)) << output;
    ASSERT_NE(std::string::npos, output.find("queued for 1 handler")) << output;
    // The burst ends with its poll.
    ASSERT_TRUE(WaitFor([&] { return PollCount(root.path()) > before; }, 60000)) << host.Log();
    Json document = ShowJson(root.path());
    ASSERT_FALSE(document.is_null());
    std::vector<Json> records = Records(document, c.table, c.match);
    if (c.expected.is_null()) {
      EXPECT_TRUE(records.empty()) << records.front().dump();
      continue;
    }
    ASSERT_EQ(1u, records.size()) << document["tables"][c.table].dump();
    for (const auto& [field, value] : c.expected.items())
      EXPECT_EQ(value, records[0][field]) << field << " in " << records[0].dump();
    // Rebuilt from the bus: no value of the alert is left in it.
    EXPECT_EQ(-1, records[0].value("lastAlertNumber", -1)) << records[0].dump();
  }
  host.Signal(SIGTERM);
  ASSERT_EQ(0, host.Wait()) << host.Log();
}

}  // namespace
}  // namespace hosttest
