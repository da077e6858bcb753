// rack-snmp between real programs: snmpd from Debian as the AgentX master, rack-host
// publishing the simulator's default rack, and the net-snmp client tools as the manager.
// What the manager reads must be what `rackctl show --json` decodes, field by field.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "rack_mib.h"
#include "snmp_bed.h"
#include "test_support.h"

namespace snmptest {
namespace {

using nlohmann::json;

const std::string kModule = OidText(racksnmp::ModuleRoot(racksnmp::kPlaceholderEnterprise));
// Must stay below kModule, since namespace-scope objects of one file are initialised in the order
// of their definitions.
const std::string kObjects = kModule + ".1";

// Publishes the default rack once (SMBIOS from the fixture, so the blade has a serial).
int PublishOnce(const std::string& root, std::string* output) {
  // With --once the host has exited when this returns, so it does not rewrite the store while a
  // test compares a walk with show.
  return racktest::RunProcess(
      {racktest::BinDir() + "/rack-host", "--root", root, "--once", "--time-scale", "100"},
      {"RACKAGENT_SMBIOS=" + racktest::SourceDir() + "/tests/suite/fixtures/smbios_blade.bin",
       "RACKAGENT_RACK="},
      120000, output);
}

// A failed run gives null, and text that does not parse gives a discarded value instead of an
// exception. Neither is an object, so callers test is_object() before they look inside.
json Show(const std::string& root) {
  std::string output;
  int status = racktest::RunProcess(
      {racktest::BinDir() + "/rackctl", "--root", root, "show", "--json"}, {}, 60000, &output);
  EXPECT_EQ(0, status) << output;
  return status == 0 ? json::parse(output, nullptr, false) : json();
}

// rackctl prints a text's single-byte characters as Latin-1 in UTF-8: back to bytes.
std::string Latin1(const std::string& utf8) {
  std::string out;
  for (size_t i = 0; i < utf8.size(); ++i) {
    unsigned char c = utf8[i];
    if (c < 0x80) {
      out += char(c);
    } else if (i + 1 < utf8.size()) {
      // The lead byte of such a pair carries the top two bits and the next byte the low six: C3 A9
      // gives C0 | 29, which is E9. A lead byte at the very end has no partner and is dropped.
      out += char(((c & 0x03) << 6) | (utf8[i + 1] & 0x3F));
      ++i;
    }
  }
  return out;
}

// Turns two digits at a time into one byte, so "010300" gives the bytes 1, 3 and 0. An odd last
// digit is left out, and an empty string gives no bytes.
std::string Unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out += char(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// Every instance that `show` implies, with its value: the oid and what the walk must hold.
std::map<std::string, WalkValue> ExpectedFromShow(const json& shown) {
  std::map<std::string, WalkValue> expected;
  if (shown["mibStats"].is_object()) {
    const json& s = shown["mibStats"];
    expected[kObjects + ".1.1.0"].number = s["marker"].get<long long>();
    expected[kObjects + ".1.2.0"].number = s["overallCondition"].get<long long>();
    expected[kObjects + ".1.3.0"].number = s["timeoutSeconds"].get<long long>();
  }
  for (const racksnmp::TableDef& t : racksnmp::Tables()) {
    for (const json& record : shown["tables"][t.area]) {
      std::string index;
      // The index columns come first in each table, and their values in that order end the OID:
      // rack 1, enclosure 1, fuse 2 gives ".1.1.2". The cast is there because the parts of an OID
      // are unsigned.
      for (size_t i = 0; i < t.indexCount; ++i) {
        index += "." + std::to_string(uint32_t(record[t.columns[i].field].get<long long>()));
      }
      // Starts after the index columns, which are not served as instances. Their places still
      // count, so the column's arc is i + 1 and not its position among the served ones.
      for (size_t i = t.indexCount; i < t.columnCount; ++i) {
        const racksnmp::Column& c = t.columns[i];
        std::string oid =
            kObjects + "." + std::to_string(t.arc) + ".1." + std::to_string(i + 1) + index;
        WalkValue v;
        const json& field = record[c.field];
        EXPECT_FALSE(field.is_null()) << t.area << " has no field " << c.field << " in show";
        // show prints text as UTF-8 and octets as hex digits. Both go back to raw bytes here, the
        // form in which the walk's values are compared.
        if (c.kind == racksnmp::ColumnKind::Text) {
          v.isBytes = true;
          v.bytes = Latin1(field.get<std::string>());
        } else if (c.kind == racksnmp::ColumnKind::Octets) {
          v.isBytes = true;
          v.bytes = Unhex(field.get<std::string>());
        } else {
          v.number = field.get<long long>();
        }
        expected[oid] = v;
      }
    }
  }
  return expected;
}

// Checks one direction only: what is expected must be served, but surplus instances pass. Callers
// that need equality also compare the sizes or look through the rest. The ASSERT leaves this
// function, not the test that called it.
void ExpectSameValues(const std::map<std::string, WalkValue>& expected,
                      const std::map<std::string, WalkValue>& walked) {
  for (const auto& [oid, v] : expected) {
    auto found = walked.find(oid);
    ASSERT_NE(found, walked.end()) << oid << " is not served";
    EXPECT_EQ(v.isBytes, found->second.isBytes) << oid;
    if (v.isBytes) {
      EXPECT_EQ(v.bytes, found->second.bytes) << oid;
    } else {
      EXPECT_EQ(v.number, found->second.number) << oid;
    }
  }
}

class SnmpServe : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string output;
    ASSERT_EQ(0, PublishOnce(root_.path(), &output)) << output;
    ASSERT_TRUE(bed_.StartMaster()) << bed_.Logs();
    bed_.StartSubagent();
    // The subagent connects in its own time after it is started, so the tests begin only when a
    // first walk brings values.
    ASSERT_TRUE(WaitFor([&] { return !Walk("snmpwalk").empty(); })) << bed_.Logs();
  }

  std::map<std::string, WalkValue> Walk(const std::string& tool) {
    std::string output;
    int status = bed_.ClientAt(tool, {"-m", "", "-On", "-Oq", "-Ox", "-Oe"}, {kModule}, &output);
    EXPECT_EQ(0, status) << output;
    std::map<std::string, WalkValue> values = ParseWalk(output);
    // A walk of the subtree only: nothing of another module.
    for (const auto& [oid, v] : values) EXPECT_EQ(0u, oid.rfind(kModule + ".", 0)) << oid;
    return values;
  }

  // Must be declared before bed_, which is built from its path. Destruction runs the other way
  // round, so the bed is gone before its directory.
  racktest::TempRoot root_;
  SnmpBed bed_{root_.path()};
};

TEST_F(SnmpServe, WalkHoldsEveryFieldOfShowAndNothingElse) {
  json shown = Show(root_.path());
  ASSERT_TRUE(shown.is_object());
  ASSERT_TRUE(shown["problems"].empty()) << shown["problems"].dump();
  std::map<std::string, WalkValue> expected = ExpectedFromShow(shown);
  std::map<std::string, WalkValue> walked = Walk("snmpwalk");
  ExpectSameValues(expected, walked);
  // The revisions scalar is the one instance that show does not decode.
  std::string revisions = kObjects + ".1.4.0";
  ASSERT_TRUE(walked.count(revisions));
  EXPECT_EQ(std::string("\x01\x03\x00", 3), walked[revisions].bytes);
  walked.erase(revisions);
  // So are the four scalars of the data's state, which come from the host (none here).
  for (uint32_t arc : {racksnmp::kDataStateArc, racksnmp::kDataStateReasonArc,
                       racksnmp::kLastPublicationArc, racksnmp::kHostRunningArc}) {
    EXPECT_EQ(1u, walked.erase(kObjects + ".1." + std::to_string(arc) + ".0")) << arc;
  }
  for (const auto& [oid, v] : walked) EXPECT_TRUE(expected.count(oid)) << oid << " not in show";
  // The default rack fills every table but temperatures and fans.
  for (const racksnmp::TableDef& t : racksnmp::Tables()) {
    bool empty =
        std::string(t.area) == "CommonEnclosureTemp" || std::string(t.area) == "CommonEnclosureFan";
    EXPECT_EQ(empty, shown["tables"][t.area].empty()) << t.area;
  }
}

TEST_F(SnmpServe, BulkWalkServesWhatTheWalkServes) {
  std::map<std::string, WalkValue> walked = Walk("snmpwalk");
  std::map<std::string, WalkValue> bulk = Walk("snmpbulkwalk");
  // Equal sizes, together with every walked instance being found in the bulk walk, mean that the
  // two sets are the same.
  ASSERT_EQ(walked.size(), bulk.size());
  ExpectSameValues(walked, bulk);
}

TEST_F(SnmpServe, TableAndGetShowTheRowsOfShow) {
  json shown = Show(root_.path());
  ASSERT_TRUE(shown.is_object());
  // snmptable by column name, rows by index.
  std::string output;
  ASSERT_EQ(0, bed_.ClientAt("snmptable", {"-Cf", "|", "-Ci", "-CH", "-Oe"},
                             {"RACK-AGENT-MIB::rackEnclosureTable"}, &output))
      << output;
  std::vector<std::string> rows;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (line.find('|') != std::string::npos) rows.push_back(line);
  }
  const json& enclosures = shown["tables"]["CommonEnclosure"];
  ASSERT_EQ(enclosures.size(), rows.size()) << output;
  const racksnmp::TableDef* t = racksnmp::FindTable("CommonEnclosure");
  for (size_t r = 0; r < rows.size(); ++r) {
    std::vector<std::string> cells;
    std::istringstream row(rows[r]);
    for (std::string cell; std::getline(row, cell, '|');) cells.push_back(cell);
    ASSERT_EQ(t->columnCount - t->indexCount + 1, cells.size()) << rows[r];
    const json& record = enclosures[r];
    EXPECT_EQ("1." + std::to_string(record["enclosureIndex"].get<int>()), cells[0]);
    for (size_t i = t->indexCount; i < t->columnCount; ++i) {
      const racksnmp::Column& c = t->columns[i];
      const std::string& cell = cells[i - t->indexCount + 1];
      if (c.kind == racksnmp::ColumnKind::Text) {
        // A DisplayString as its text; another string quoted.
        std::string text = record[c.field];
        EXPECT_EQ(c.anyBytes ? "\"" + text + "\"" : text, cell) << c.field;
      } else {
        EXPECT_EQ(std::to_string(record[c.field].get<long long>()), cell) << c.field;
      }
    }
  }
  // snmpget by name: the overall condition and the switch state of every enclosure.
  std::vector<std::string> names = {"RACK-AGENT-MIB::rackOverallCondition.0"};
  for (const json& e : enclosures) {
    names.push_back("RACK-AGENT-MIB::rackEnclosureSwitchState.1." +
                    std::to_string(e["enclosureIndex"].get<int>()));
  }
  ASSERT_EQ(0, bed_.ClientAt("snmpget", {"-Oqv", "-Oe"}, names, &output)) << output;
  std::istringstream values(output);
  std::string value;
  values >> value;
  EXPECT_EQ(std::to_string(shown["mibStats"]["overallCondition"].get<int>()), value);
  for (const json& e : enclosures) {
    values >> value;
    EXPECT_EQ(std::to_string(e["switchState"].get<int>()), value);
  }
  // An instance that does not exist.
  ASSERT_EQ(0,
            bed_.ClientAt("snmpget", {}, {"RACK-AGENT-MIB::rackEnclosureListName.1.9"}, &output));
  EXPECT_NE(std::string::npos, output.find("No Such Instance")) << output;
}

// SETs refused before the agent is asked: the request is wrong in itself.
TEST_F(SnmpServe, SetsThatCannotBeRightAreRefusedWithTheirStatus) {
  struct Case {
    std::string oid;
    const char* type;
    const char* value;
    const char* reason;
  };
  // A type that the module does not allow needs a client that knows no module.
  const std::string switchState1 =
      kObjects + ".3.1." + std::to_string(racksnmp::SwitchColumn()) + ".1.1";
  // Each case fails in one way: a number outside the enumeration, a type other than INTEGER even
  // with a valid number, a column that cannot be written, or a writable column in a row that does
  // not exist.
  const Case cases[] = {
      {"RACK-AGENT-MIB::rackEnclosureSwitchState.1.1", "i", "5", "wrongValue"},
      {"RACK-AGENT-MIB::rackEnclosureSwitchState.1.1", "i", "0", "wrongValue"},
      {"RACK-AGENT-MIB::rackEnclosureSwitchState.1.2", "i", "-3", "wrongValue"},
      {switchState1, "s", "on", "wrongType"},
      {switchState1, "u", "3", "wrongType"},
      {"RACK-AGENT-MIB::rackEnclosureListName.1.1", "s", "x", "notWritable"},
      {"RACK-AGENT-MIB::rackOverallCondition.0", "i", "2", "notWritable"},
      {"RACK-AGENT-MIB::rackEnclosureSwitchState.1.7", "i", "3", "noCreation"},
  };
  for (const Case& c : cases) {
    std::string output;
    std::vector<std::string> options;
    if (c.oid[0] == '.') options = {"-m", ""};
    // The exit status is not looked at, as each of these sets is meant to fail; the reason in the
    // output is what counts.
    bed_.ClientAt("snmpset", options, {c.oid, c.type, c.value}, &output);
    EXPECT_NE(std::string::npos, output.find(std::string("Reason: ") + c.reason))
        << c.oid << " " << c.value << ": " << output;
  }
  // Nothing was switched.
  std::string output;
  ASSERT_EQ(0, bed_.ClientAt("snmpget", {"-Oqv", "-Oe"},
                             {"RACK-AGENT-MIB::rackEnclosureSwitchState.1.1"}, &output));
  json shown = Show(root_.path());
  // snmpget ends its value with a newline, which is added here to match. The first record has to
  // be enclosure 1, the one asked for.
  EXPECT_EQ(std::to_string(shown["tables"]["CommonEnclosure"][0]["switchState"].get<int>()) + "\n",
            output);
}

TEST_F(SnmpServe, ServesAgainSoonAfterTheMasterIsKilledAndRestarted) {
  size_t before = Walk("snmpwalk").size();
  bed_.KillMaster();
  ASSERT_TRUE(bed_.StartMaster()) << bed_.Logs();
  // The subagent pings every second and reconnects at that pace.
  std::map<std::string, WalkValue> after;
  ASSERT_TRUE(WaitFor([&] {
    std::string output;
    bed_.ClientAt("snmpwalk", {"-m", "", "-On", "-Oq", "-Ox", "-Oe"}, {kModule}, &output);
    after = ParseWalk(output);
    return after.size() == before;
  })) << bed_.Logs();
  EXPECT_TRUE(bed_.subagent().Running());
}

TEST(SnmpSubagent, ServesEmptyTablesBeforeAnythingIsPublishedThenTheRack) {
  racktest::TempRoot root;
  SnmpBed bed(root.path());
  ASSERT_TRUE(bed.StartMaster()) << bed.Logs();
  bed.StartSubagent({"--cache-ms", "0"});
  // Connected: the module's registration answers (empty), where no subagent would leave
  // the walk to the master's own end of view.
  std::string output;
  ASSERT_TRUE(WaitFor([&] {
    bed.ClientAt("snmpget", {}, {"RACK-AGENT-MIB::rackOverallCondition.0"}, &output);
    return output.find("No Such Instance") != std::string::npos;
  })) << output
      << bed.Logs();
  // Nothing but the four scalars of the data's state, which says unknown.
  ASSERT_EQ(0,
            bed.ClientAt("snmpwalk", {"-m", "", "-On", "-Oq", "-Ox", "-Oe"}, {kModule}, &output));
  std::map<std::string, WalkValue> before = ParseWalk(output);
  EXPECT_EQ(4u, before.size()) << output;
  EXPECT_EQ(racksnmp::kDataUnknown, before[kObjects + ".1.5.0"].number) << output;
  EXPECT_EQ(std::string::npos, output.find("rror")) << output;

  ASSERT_EQ(0, PublishOnce(root.path(), &output)) << output;
  ASSERT_EQ(0,
            bed.ClientAt("snmpwalk", {"-m", "", "-On", "-Oq", "-Ox", "-Oe"}, {kModule}, &output));
  json shown = Show(root.path());
  ASSERT_TRUE(shown.is_object());
  ExpectSameValues(ExpectedFromShow(shown), ParseWalk(output));
  EXPECT_TRUE(bed.subagent().Running()) << bed.Logs();
}

// One read of the store serves a whole burst. Each read is counted: the read of
// "SoftwareRevisions" fails (rack-snmp then serves no revisions scalar) and the platform
// records every fired fail point in a file.
TEST(SnmpSubagent, ReadsTheStoreOncePerRequestBurst) {
  struct Case {
    const char* cacheMs;
    bool oneRead;
  };
  for (const Case& c : {Case{"600000", true}, Case{"0", false}}) {
    SCOPED_TRACE(std::string("cache-ms ") + c.cacheMs);
    racktest::TempRoot root;
    std::string output;
    ASSERT_EQ(0, PublishOnce(root.path(), &output)) << output;
    SnmpBed bed(root.path());
    ASSERT_TRUE(bed.StartMaster()) << bed.Logs();
    std::string fired = root.path() + "/fired.txt";
    bed.StartSubagent({"--cache-ms", c.cacheMs},
                      {"RACKAGENT_FAILPOINTS=RegQueryValue:*\\SoftwareRevisions=2",
                       "RACKAGENT_FAILPOINTS_FIRED=" + fired});
    // Connected once the module answers; that answer was the first read.
    ASSERT_TRUE(WaitFor([&] {
      bed.ClientAt("snmpget", {"-On"}, {kObjects + ".1.1.0"}, &output);
      return output.find(" = INTEGER: 22") != std::string::npos;
    })) << output
        << bed.Logs();
    auto reads = [&] {
      std::string text = ReadFile(fired);
      return size_t(std::count(text.begin(), text.end(), '\n'));
    };
    size_t before = reads();
    ASSERT_GE(before, 1u);
    ASSERT_EQ(0,
              bed.ClientAt("snmpwalk", {"-m", "", "-On", "-Oq", "-Ox", "-Oe"}, {kModule}, &output));
    std::map<std::string, WalkValue> walked = ParseWalk(output);
    ASSERT_EQ(0, bed.ClientAt("snmpbulkwalk", {"-m", "", "-On", "-Oq", "-Ox", "-Oe"}, {kModule},
                              &output));
    std::map<std::string, WalkValue> bulk = ParseWalk(output);
    EXPECT_GT(walked.size(), 100u);
    EXPECT_EQ(walked.size(), bulk.size());
    EXPECT_EQ(0u, walked.count(kObjects + ".1.4.0")) << "the revisions read was to fail";
    if (c.oneRead) {
      EXPECT_EQ(before, reads()) << "the walks of the burst read the store again";
    } else {
      EXPECT_GT(reads(), before + walked.size()) << "every request reads when nothing is kept";
    }
  }
}

}  // namespace
}  // namespace snmptest
