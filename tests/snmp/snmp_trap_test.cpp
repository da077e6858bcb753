// An alert injected into the simulator becomes a trap record in the agent's event log,
// and rack-snmp sends it as a notification through snmpd to its trap sink, snmptrapd.
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "rack_mib.h"
#include "rack_notifications.h"
#include "rack_platform.h"
#include "snmp_bed.h"
#include "test_support.h"

namespace snmptest {
namespace {

using nlohmann::json;

// snmptrapd loads the module and prints names: the notification's, and each object's.
std::string TrapName(uint32_t eventId) {
  return std::string("RACK-AGENT-MIB::") + racksnmp::FindNotification(eventId)->name;
}

std::string StringName(size_t i) {
  return "RACK-AGENT-MIB::rackTrapString" + std::to_string(i) + ".0";
}

const char* const kSnmpTrapOid = "SNMPv2-MIB::snmpTrapOID.0";

// snmptrapd on 127.0.0.1 as the master's trap sink, snmpd, and rack-snmp reading the
// event log every 50 ms.
class SnmpTrap : public ::testing::Test {
 protected:
  void SetUp() override {
    sink_ = std::make_unique<racktest::TrapSink>(root_.path() + "/trapd");
    ASSERT_TRUE(sink_->Start()) << sink_->Log();
    bed_ = std::make_unique<SnmpBed>(root_.path(), std::vector<std::string>{sink_->SinkLine()});
    ASSERT_TRUE(bed_->StartMaster()) << bed_->Logs();
  }

  void StartSubagent() {
    bed_->StartSubagent({"--event-poll-ms", "50"});
    // Connected once the module answers (with nothing, before any publication).
    std::string output;
    ASSERT_TRUE(WaitFor([&] {
      bed_->ClientAt("snmpget", {}, {"RACK-AGENT-MIB::rackStatsMarker.0"}, &output);
      return output.find("rackStatsMarker") != std::string::npos &&
             output.find("No Such Object") == std::string::npos;
    })) << output
        << bed_->Logs();
  }

  // The notifications of the identifier that snmptrapd logged.
  std::vector<std::map<std::string, std::string>> Received(uint32_t eventId) {
    std::vector<std::map<std::string, std::string>> got;
    for (const auto& n : sink_->Notifications()) {
      auto it = n.find(kSnmpTrapOid);
      if (it != n.end() && it->second == TrapName(eventId)) got.push_back(n);
    }
    return got;
  }

  racktest::TempRoot root_;
  std::unique_ptr<racktest::TrapSink> sink_;
  std::unique_ptr<SnmpBed> bed_;
};

// A record as the agent's event log holds it, written by this process: the record of
// the identifier's kind as its raw data.
void WriteRecord(const char* source, uint32_t id, const std::vector<std::string>& strings) {
  HANDLE log = OpenEventLogA(nullptr, source);
  ASSERT_NE(nullptr, log);
  std::vector<const char*> pointers;
  for (const std::string& s : strings) pointers.push_back(s.c_str());
  const racksnmp::NotificationDef* n = racksnmp::FindNotification(id);
  std::vector<uint8_t> raw =
      TrapRawData(n != nullptr ? n->record : racksnmp::TrapRecordKind::Blade);
  ASSERT_TRUE(ReportEventA(log, 1, 4, id, nullptr, WORD(pointers.size()), DWORD(raw.size()),
                           pointers.data(), raw.data()));
  CloseEventLog(log);
}

std::vector<std::string> Strings(const char* first) {
  std::vector<std::string> strings = {first,   "4", " = ",         "RACK-0042", "DC-East Row 4",
                                      "BLENC", "3", "RB20-0147-A", "BLENC-01",  "17"};
  strings.resize(racksnmp::kTrapStrings, "0");
  return strings;
}

TEST_F(SnmpTrap, EachNewTrapRecordOfTheLogIsSentOnceWithItsStrings) {
  // History: a record written before the subagent started is not sent.
  WriteRecord(racksnmp::kTrapSource, 0xC435048C, Strings("1"));
  StartSubagent();
  WriteRecord("ovsrvutl", 0x84351633, {"x"});  // a report: not a trap record
  WriteRecord(racksnmp::kTrapSource, 0xC435048E, Strings("1"));
  WriteRecord(racksnmp::kTrapSource, 0x4435047A, Strings("3"));
  ASSERT_TRUE(WaitFor([&] { return !Received(0x4435047A).empty(); }))
      << sink_->Log() << bed_->Logs();
  ASSERT_EQ(1u, Received(0xC435048E).size()) << sink_->Log();
  std::map<std::string, std::string> got = Received(0xC435048E)[0];
  std::vector<std::string> strings = Strings("1");
  for (size_t i = 0; i < racksnmp::kTrapStrings; ++i) {
    EXPECT_EQ(strings[i], got[StringName(i)]) << "string " << i;
  }
  // The named objects, in words where the module gives them, and the standard ones.
  EXPECT_EQ("error(3)", got["RACK-AGENT-MIB::rackTrapSeverity.0"]);
  EXPECT_EQ("BLENC-01", got["RACK-AGENT-MIB::rackTrapEnclosureName.0"]);
  EXPECT_EQ("3", got["RACK-AGENT-MIB::rackTrapBay.0"]);
  EXPECT_EQ("17", got["RACK-AGENT-MIB::rackTrapAlertNumber.0"]);
  EXPECT_EQ(0u, got.count("RACK-AGENT-MIB::rackTrapBusAddress.0"));
  EXPECT_EQ(1u, got.count("SNMPv2-MIB::sysUpTime.0")) << sink_->Log();
  std::map<std::string, std::string> enclosure = Received(0x4435047A)[0];
  EXPECT_EQ("3", enclosure[StringName(0)]);
  EXPECT_EQ("information(1)", enclosure["RACK-AGENT-MIB::rackTrapSeverity.0"]);
  EXPECT_EQ("291", enclosure["RACK-AGENT-MIB::rackTrapBusAddress.0"]);
  EXPECT_EQ("BLENC-01", enclosure["RACK-AGENT-MIB::rackTrapEnclosureName.0"]);
  EXPECT_TRUE(Received(0xC435048C).empty()) << "history was sent";
  // Nothing else of the module (snmpd sends a coldStart of its own).
  size_t ours = 0;
  for (const auto& n : sink_->Notifications()) {
    auto it = n.find(kSnmpTrapOid);
    if (it != n.end() && it->second.rfind("RACK-AGENT-MIB::", 0) == 0) ++ours;
  }
  EXPECT_EQ(2u, ours) << sink_->Log();
}

// An alert injected into the simulator becomes the agent's trap record and arrives.
TEST_F(SnmpTrap, AnInjectedAlertArrivesAtTheTrapSinkWithTheRecordsStrings) {
  // The waits of the host's schedule last 100 times their length, so nothing but the
  // test's own requests and the alert make it poll.
  Child host({racktest::BinDir() + "/rack-host", "--root", root_.path(), "--foreground",
              "--time-scale", "100"},
             {"RACKAGENT_RACK="}, root_.path() + "/rack-host.log");
  ASSERT_TRUE(WaitFor([&] { return IsSocket(root_.path() + "/run/rack-host.sock"); }))
      << host.Log();
  std::string output;
  ASSERT_EQ(0, Rackctl(root_.path(), {"poll"}, &output)) << output;
  StartSubagent();

  // Fault 2 of the blade in bay 3: trap record 0xC435048E.
  ASSERT_EQ(0, Rackctl(root_.path(), {"alert", "blade-fault", "BLENC-01", "3", "2"}, &output))
      << output;
  ASSERT_TRUE(WaitFor([&] { return !Received(0xC435048E).empty(); }))
      << sink_->Log() << bed_->Logs() << host.Log();
  std::map<std::string, std::string> got = Received(0xC435048E)[0];

  // The fifteen strings are the event-log record's.
  ASSERT_EQ(0, Rackctl(root_.path(), {"events", "--json"}, &output)) << output;
  json events = json::parse(output, nullptr, false);
  json record;
  for (const json& e : events) {
    if (e["source"] == racksnmp::kTrapSource && e["id"] == 0xC435048Eu) record = e;
  }
  ASSERT_TRUE(record.is_object()) << output;
  ASSERT_EQ(racksnmp::kTrapStrings, record["strings"].size());
  for (size_t i = 0; i < racksnmp::kTrapStrings; ++i) {
    EXPECT_EQ(record["strings"][i].get<std::string>(), got[StringName(i)]) << "string " << i;
  }
  EXPECT_EQ("1", got[StringName(0)]);
  EXPECT_EQ(" = ", got[StringName(2)]);
  // The named objects are the trap copy's fields: the alert's bay, the enclosure's name.
  EXPECT_EQ("3", got["RACK-AGENT-MIB::rackTrapBay.0"]);
  EXPECT_EQ("BLENC-01", got["RACK-AGENT-MIB::rackTrapEnclosureName.0"]);
  EXPECT_EQ("error(3)", got["RACK-AGENT-MIB::rackTrapSeverity.0"]);
  // The sender: the agent's own blade, bay 3 of BLENC-01 on the default rack.
  EXPECT_EQ("BLENC-01", got["RACK-AGENT-MIB::rackTrapAgentEnclosureName.0"]);
  EXPECT_EQ("3", got["RACK-AGENT-MIB::rackTrapAgentBay.0"]);
}

// The data's state from the host over SNMP, and its changes at the trap sink: unknown
// before a host runs, current once it published, not current when it is paused, current
// again on resume, and unknown with no host once it stopped.
TEST_F(SnmpTrap, TheDataStateIsServedAndItsChangesAreSent) {
  StartSubagent();
  auto get = [&](const char* name) {
    std::string output;
    bed_->ClientAt("snmpget", {"-Oqv", "-Oe", "-OU"},
                   {std::string("RACK-AGENT-MIB::") + name + ".0"}, &output);
    while (!output.empty() && output.back() == '\n') output.pop_back();
    return output;
  };
  EXPECT_EQ("3", get("rackDataState"));    // unknown
  EXPECT_EQ("2", get("rackHostRunning"));  // false
  EXPECT_EQ("0-0-0,0:0:0.0", get("rackLastPublication"));
  EXPECT_NE(std::string::npos, get("rackDataStateReason").find("no rack-host is running"));
  // Before the first publication the tables stay empty.
  std::string output;
  bed_->ClientAt("snmpwalk", {"-m", "", "-On"}, {OidText(racksnmp::ModuleRoot(32473)) + ".1.3"},
                 &output);
  EXPECT_EQ(std::string::npos, output.find(".1.3.6.1.4.1.32473.1.3.1.")) << output;

  Child host({racktest::BinDir() + "/rack-host", "--root", root_.path(), "--foreground",
              "--time-scale", "100"},
             {"RACKAGENT_RACK="}, root_.path() + "/rack-host.log");
  ASSERT_TRUE(WaitFor([&] { return IsSocket(root_.path() + "/run/rack-host.sock"); }))
      << host.Log();
  ASSERT_EQ(0, Rackctl(root_.path(), {"poll"}, &output)) << output;
  ASSERT_TRUE(WaitFor([&] { return get("rackDataState") == "1"; }))
      << get("rackDataState") << ": " << get("rackDataStateReason") << bed_->Logs();
  EXPECT_EQ("1", get("rackHostRunning"));
  EXPECT_EQ("", get("rackDataStateReason"));
  std::string when = get("rackLastPublication");
  EXPECT_TRUE(when.size() > 4 && when[4] == '-' && when.find(",+0:0") != std::string::npos) << when;
  auto sent = [&](const char* name) {
    std::vector<std::map<std::string, std::string>> got;
    for (const auto& n : sink_->Notifications()) {
      auto it = n.find(kSnmpTrapOid);
      if (it != n.end() && it->second == std::string("RACK-AGENT-MIB::") + name) got.push_back(n);
    }
    return got;
  };
  ASSERT_TRUE(WaitFor([&] { return sent("rackDataCurrentNotification").size() == 1; }))
      << sink_->Log();

  ASSERT_EQ(0, Rackctl(root_.path(), {"pause"}, &output)) << output;
  ASSERT_TRUE(WaitFor([&] { return sent("rackDataNotCurrentNotification").size() == 1; }))
      << sink_->Log();
  std::map<std::string, std::string> paused = sent("rackDataNotCurrentNotification")[0];
  EXPECT_EQ("dataUnknown(3)", paused["RACK-AGENT-MIB::rackDataState.0"]);
  EXPECT_EQ("rack-host is paused", paused["RACK-AGENT-MIB::rackDataStateReason.0"]);
  EXPECT_EQ("true(1)", paused["RACK-AGENT-MIB::rackHostRunning.0"]);
  EXPECT_EQ("3", get("rackDataState"));

  ASSERT_EQ(0, Rackctl(root_.path(), {"resume"}, &output)) << output;
  ASSERT_TRUE(WaitFor([&] { return sent("rackDataCurrentNotification").size() == 2; }))
      << sink_->Log();
  EXPECT_EQ("dataCurrent(1)",
            sent("rackDataCurrentNotification")[1]["RACK-AGENT-MIB::rackDataState.0"]);

  ASSERT_EQ(0, Rackctl(root_.path(), {"stop"}, &output)) << output;
  ASSERT_TRUE(WaitFor([&] { return sent("rackDataNotCurrentNotification").size() == 2; }))
      << sink_->Log();
  // The notification goes out when the data stops being current, which may be while the
  // host is still stopping (and answering); once it has exited the scalar says so.
  std::map<std::string, std::string> stopped = sent("rackDataNotCurrentNotification")[1];
  EXPECT_EQ("dataUnknown(3)", stopped["RACK-AGENT-MIB::rackDataState.0"]);
  EXPECT_TRUE(WaitFor([&] { return get("rackHostRunning") == "2"; }));
  // The rows stay as published; the scalars say they are not current.
  EXPECT_EQ("3", get("rackDataState"));
  EXPECT_NE("", get("rackOverallCondition"));
}

}  // namespace
}  // namespace snmptest
