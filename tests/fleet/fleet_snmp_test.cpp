// A fleet watched by an SNMP manager: eight blades, each its rack-host, its snmpd (own
// port and AgentX socket) and its rack-snmp; one snmptrapd takes the notifications of
// all. An alert on one blade arrives once, naming that blade as its sender; a bulk walk
// of every agent returns that blade's own rows.
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "fleet_support.h"
#include "snmpd_bed.h"
#include "test_support.h"

namespace fleettest {
namespace {

constexpr size_t kBlades = 8;
const char* const kModule = "RACK-AGENT-MIB::";

TEST(FleetSnmp, AnAlertArrivesNamingItsBladeAndEachAgentWalksItsOwnRows) {
  Fleet fleet(kBlades);
  ASSERT_TRUE(fleet.ok()) << fleet.problem();
  racktest::TrapSink sink(fleet.dir() + "/trapd");
  ASSERT_TRUE(sink.Start()) << sink.Log();
  std::vector<std::unique_ptr<racktest::SnmpBed>> beds;
  for (Blade& b : fleet.blades()) {
    beds.push_back(
        std::make_unique<racktest::SnmpBed>(b.root, std::vector<std::string>{sink.SinkLine()}));
    ASSERT_TRUE(beds.back()->StartMaster()) << beds.back()->Logs();
    beds.back()->StartSubagent({"--event-poll-ms", "50"});
  }

  // Each agent's blade row names its own bay (rackBladeBayNumber.RACK.ENCLOSURE.BLADE).
  static const std::regex kBay("rackBladeBayNumber\\.[0-9.]+ = INTEGER: ([0-9]+)");
  static const std::regex kSupply("rackSupplyCondition\\.[0-9.]+ = ");
  size_t supplies = 0;
  for (size_t i = 0; i < fleet.size(); ++i) {
    std::string walk;
    std::smatch bay;
    ASSERT_TRUE(racktest::WaitFor(
        [&] {
          beds[i]->ClientAt("snmpbulkwalk", {"-Cr20"}, {"RACK-AGENT-MIB::rackAgentMIB"}, &walk);
          return std::regex_search(walk, bay, kBay);
        },
        kLimitMs, 50))
        << walk << beds[i]->Logs();
    EXPECT_EQ(std::to_string(fleet[i].bay), bay[1].str()) << fleet[i].name;
    // Every blade sees the same rack: the same supply rows.
    size_t rows = size_t(std::distance(std::sregex_iterator(walk.begin(), walk.end(), kSupply),
                                       std::sregex_iterator()));
    EXPECT_NE(0u, rows) << walk;
    if (i == 0) supplies = rows;
    EXPECT_EQ(supplies, rows) << fleet[i].name;
  }

  // Blade k's simulator: fault 2 of the blade in bay 4, a trap record on blade k alone.
  const size_t k = 6;
  std::string output;
  ASSERT_EQ(
      0, hosttest::Rackctl(fleet[k].root, {"alert", "blade-fault", "BLENC-01", "4", "2"}, &output))
      << output;
  auto ours = [&] {
    std::vector<std::map<std::string, std::string>> got;
    for (const auto& n : sink.Notifications()) {
      auto it = n.find("SNMPv2-MIB::snmpTrapOID.0");
      if (it != n.end() && it->second.rfind(kModule, 0) == 0 &&
          it->second.find("DataCurrent") == std::string::npos &&
          it->second.find("DataNotCurrent") == std::string::npos)
        got.push_back(n);
    }
    return got;
  };
  ASSERT_TRUE(racktest::WaitFor([&] { return !ours().empty(); }, kLimitMs, 50))
      << sink.Log() << beds[k]->Logs();
  std::vector<std::map<std::string, std::string>> got = ours();
  ASSERT_EQ(1u, got.size()) << sink.Log();
  std::map<std::string, std::string>& n = got[0];
  // The part concerned, and the sender.
  EXPECT_EQ("4", n[std::string(kModule) + "rackTrapBay.0"]) << sink.Log();
  EXPECT_EQ("BLENC-01", n[std::string(kModule) + "rackTrapAgentEnclosureName.0"]) << sink.Log();
  EXPECT_EQ(std::to_string(fleet[k].bay), n[std::string(kModule) + "rackTrapAgentBay.0"])
      << sink.Log();

  for (auto& bed : beds) bed->StopSubagent();
}

}  // namespace
}  // namespace fleettest
