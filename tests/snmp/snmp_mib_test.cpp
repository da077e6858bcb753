// The MIB module: the checked-in text is what rack-snmp serves, net-snmp's parser takes it
// whole, and the decoding of the published records into instances.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "data_areas.h"
#include "rack_mib.h"
#include "rack_notifications.h"
#include "rack_view.h"
#include "snmp_bed.h"
#include "table_records.h"
#include "test_support.h"

namespace snmptest {
namespace {

// The module is read from the source tree and not from the build output, so the comparison fails
// when the generator changes and the text file does not.
std::string MibPath() {
  return racktest::SourceDir() + "/snmp/mib/RACK-AGENT-MIB.txt";
}

TEST(SnmpMib, CheckedInModuleIsWhatTheSubagentWrites) {
  std::string output;
  ASSERT_EQ(0, racktest::RunProcess({racktest::BinDir() + "/rack-snmp", "--print-mib"}, {}, 60000,
                                    &output));
  EXPECT_EQ(ReadFile(MibPath()), output)
      << "snmp/mib/RACK-AGENT-MIB.txt is stale: rack-snmp --print-mib writes it";
  // The enterprise number is a setting.
  ASSERT_EQ(0, racktest::RunProcess(
                   {racktest::BinDir() + "/rack-snmp", "--print-mib", "--enterprise", "99999"}, {},
                   60000, &output));
  EXPECT_NE(std::string::npos, output.find("::= { enterprises 99999 }"));
}

TEST(SnmpMib, NetSnmpParsesEveryObjectOfTheModule) {
  racktest::TempRoot root;
  std::string output;
  int status = racktest::RunProcess(
      {"/usr/bin/snmptranslate", "-M", racktest::MibDirs(), "-m", "RACK-AGENT-MIB", "-Pew", "-Tp"},
      {"SNMP_PERSISTENT_DIR=" + root.path(), "SNMPCONFPATH=" + root.path()}, 60000, &output);
  ASSERT_EQ(0, status) << output;
  // The parser stops at the first fault it meets and prints the tree so far, so every
  // object must be in the tree; no message may stand before it but the notes on the
  // base modules' macros, which it skips.
  size_t tree = output.find("+--iso(1)");
  ASSERT_NE(std::string::npos, tree) << output;
  std::istringstream before(output.substr(0, tree));
  for (std::string line; std::getline(before, line);) {
    bool expected =
        line.rfind("Created directory", 0) == 0 || line.find(" MACRO (lines ") != std::string::npos;
    EXPECT_TRUE(expected) << "snmptranslate said: " << line;
  }
  std::vector<std::string> names = {"rackOverallCondition",
                                    "rackPollInterval",
                                    "rackSoftwareRevisions",
                                    "rackStatsMarker",
                                    "rackDataState(5)",
                                    "rackDataStateReason(6)",
                                    "rackLastPublication(7)",
                                    "rackHostRunning(8)",
                                    "rackDataNotCurrentNotification(1)",
                                    "rackDataCurrentNotification(2)"};
  for (const racksnmp::TableDef& t : racksnmp::Tables()) {
    names.push_back(std::string(t.prefix) + "Table");
    for (size_t i = 0; i < t.columnCount; ++i) {
      std::string field = t.columns[i].field;
      field[0] = char(std::toupper(field[0]));
      names.push_back(std::string(t.prefix) + field + "(" + std::to_string(i + 1) + ")");
    }
  }
  for (const racksnmp::NotificationDef& n : racksnmp::Notifications()) {
    names.push_back(std::string(n.name) + "(" +
                    std::to_string(racksnmp::NotificationArc(n.eventId)) + ")");
  }
  for (size_t i = 0; i < racksnmp::kTrapStrings; ++i) {
    names.push_back("rackTrapString" + std::to_string(i) + "(" + std::to_string(i + 1) + ")");
  }
  for (const char* name :
       {"rackTrapSeverity(16)", "rackTrapEnclosureName(17)", "rackTrapBay(18)",
        "rackTrapPresence(19)", "rackTrapBusAddress(20)", "rackTrapAlertNumber(21)"}) {
    names.push_back(name);
  }
  for (const std::string& name : names) {
    EXPECT_NE(std::string::npos, output.find(name)) << name << " is not in the parsed module";
  }
  EXPECT_NE(std::string::npos, output.find("-RW- EnumVal   rackEnclosureSwitchState(14)"))
      << "the switch state is the one writable column";
  // Texts are DisplayStrings, but a text that may hold any byte is not.
  EXPECT_NE(std::string::npos, output.find("-R-- String    rackEnclosureProductName(19)"));
  EXPECT_NE(std::string::npos, output.find("Textual Convention: DisplayString"));
}

// Each column's unit and the names of its codes are those of its field's meaning in the
// record layouts, as net-snmp's tools show the module to an operator: UNITS where the
// meaning has a unit and nowhere else; the codes as an enumerated type's labels, or named
// in the description of a plain number.
TEST(SnmpMib, UnitsAndCodeNamesAreThoseOfTheRecordLayouts) {
  struct Want {
    std::string name;
    const FieldMeaning* meaning;
  };
  std::vector<Want> wants;
  std::vector<std::string> argv = {"/usr/bin/snmptranslate", "-M", racktest::MibDirs(), "-m",
                                   "RACK-AGENT-MIB",         "-Td"};
  for (const RecordLayout& layout : kRecordLayouts) {
    const racksnmp::TableDef* t = racksnmp::FindTable(layout.word);
    ASSERT_NE(nullptr, t) << layout.word;
    for (DWORD i = 0; i < layout.fieldCount; ++i) {
      const RecordField& f = layout.fields[i];
      bool indexed = false, served = false;
      for (size_t c = 0; c < t->columnCount; ++c) {
        if (std::strcmp(t->columns[c].field, f.name) != 0) continue;
        served = true;
        indexed = c < t->indexCount;
      }
      if (!served || indexed) continue;
      std::string field = f.name;
      field[0] = char(std::toupper(field[0]));
      wants.push_back({std::string(t->prefix) + field, f.meaning});
      argv.push_back("RACK-AGENT-MIB::" + wants.back().name);
    }
  }
  racktest::TempRoot root;
  std::string output;
  ASSERT_EQ(0, racktest::RunProcess(
                   argv, {"SNMP_PERSISTENT_DIR=" + root.path(), "SNMPCONFPATH=" + root.path()},
                   60000, &output))
      << output.substr(0, 2000);
  // One block per object, from its name to its "::=" line, white space made single.
  std::map<std::string, std::string> blocks;
  std::istringstream lines(output);
  std::string current;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("RACK-AGENT-MIB::", 0) == 0) {
      current = line.substr(std::strlen("RACK-AGENT-MIB::"));
      continue;
    }
    if (current.empty()) continue;
    std::string& block = blocks[current];
    for (char c : line) {
      bool space = c == ' ' || c == '\t';
      if (space && (block.empty() || block.back() == ' ')) continue;
      block += space ? ' ' : c;
    }
    if (!block.empty() && block.back() != ' ') block += ' ';
  }
  // "not read" is the label notRead.
  auto label = [](const char* name) {
    std::string out;
    bool upper = false;
    for (const char* c = name; *c != '\0'; ++c) {
      if (*c == ' ') {
        upper = true;
        continue;
      }
      out += upper ? char(std::toupper(*c)) : *c;
      upper = false;
    }
    return out;
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(w.name);
    ASSERT_EQ(1u, blocks.count(w.name)) << output.substr(0, 2000);
    const std::string& block = blocks[w.name];
    if (w.meaning->unit[0] != '\0') {
      EXPECT_NE(std::string::npos, block.find(std::string("UNITS \"") + w.meaning->unit + "\""))
          << block;
    } else {
      EXPECT_EQ(std::string::npos, block.find("UNITS")) << block;
    }
    bool enumerated = block.find("-- TEXTUAL CONVENTION Rack") != std::string::npos &&
                      block.find("SYNTAX INTEGER {") != std::string::npos;
    for (DWORD i = 0; i < w.meaning->codeCount; ++i) {
      const FieldCode& code = w.meaning->codes[i];
      std::string named = enumerated ? label(code.name) + "(" + std::to_string(code.value) + ")"
                                     : std::to_string(code.value) + " " + code.name;
      EXPECT_NE(std::string::npos, block.find(named)) << named << " in " << block;
    }
    if (enumerated) {
      size_t open = block.find("SYNTAX INTEGER {");
      std::string labels = block.substr(open, block.find('}', open) - open);
      EXPECT_EQ(size_t(w.meaning->codeCount), size_t(std::count(labels.begin(), labels.end(), '(')))
          << "exactly the meaning's codes: " << labels;
    }
  }
}

// The strict compiler finds nothing to say about the module at level 6, given the base
// modules and no configuration of the machine's.
TEST(SnmpMib, SmilintFindsNoErrorOrWarning) {
  racktest::TempRoot root;
  std::string conf = root.path() + "/smi.conf";
  std::ofstream(conf) << "path " << racktest::SourceDir() << "/snmp/mib/base\n";
  std::string output;
  int status = racktest::RunProcess({"/usr/bin/smilint", "-c", conf, "-l", "6", "-s", MibPath()},
                                    {}, 60000, &output);
  EXPECT_EQ(0, status) << output;
  EXPECT_EQ("", output);
}

// Which texts are DisplayStrings: the bytes the agent copies from names and the texts it
// formats itself; a text decoded from hexadecimal pairs may hold any byte.
TEST(SnmpMib, TextsThatMayHoldAnyByteAreOctetStrings) {
  for (const racksnmp::TableDef& t : racksnmp::Tables()) {
    for (size_t i = 0; i < t.columnCount; ++i) {
      const racksnmp::Column& c = t.columns[i];
      if (c.kind != racksnmp::ColumnKind::Text) continue;
      EXPECT_EQ(std::string(c.field) == "custom1Text", c.anyBytes) << t.area << "." << c.field;
      EXPECT_LE(c.width, 255u) << t.area << "." << c.field;
    }
  }
  std::string text = racksnmp::MibText(racksnmp::kPlaceholderEnterprise);
  EXPECT_NE(std::string::npos, text.find("rackFruCustom1Text OBJECT-TYPE\n"
                                         "    SYNTAX      OCTET STRING (SIZE (0..16))"));
  EXPECT_EQ(std::string::npos, text.find(" at byte ")) << "descriptions give meanings, not offsets";
}

// Every published field of every record layout is a column, and only those.
TEST(SnmpMib, ColumnsAreThePublishedFieldsOfTheRecordLayouts) {
  EXPECT_TRUE(racksnmp::LayoutProblems().empty())
      << ::testing::PrintToString(racksnmp::LayoutProblems());
  // The loops of these tests run over Tables() itself and would not notice a table that is gone,
  // so the number is fixed here.
  ASSERT_EQ(11u, racksnmp::Tables().size());
  for (const racksnmp::TableDef& t : racksnmp::Tables()) {
    for (size_t i = 0; i < t.columnCount; ++i) {
      EXPECT_STRNE("", t.columns[i].description) << t.area << "." << t.columns[i].field;
    }
  }
}

// The set relay's sub-identifiers name the column of the switch state.
TEST(SnmpMib, SwitchStateIsTheColumnTheRelayIsGiven) {
  const racksnmp::TableDef* t = racksnmp::FindTable("CommonEnclosure");
  ASSERT_NE(nullptr, t);
  uint32_t column = racksnmp::SwitchColumn();
  // Columns count from 1 and the array from 0, so column 14 is columns[13]. Zero must stop the
  // test here, since 0 - 1 wraps round in a uint32_t and would index far outside the array.
  ASSERT_GT(column, 0u);
  EXPECT_STREQ("switchState", t->columns[column - 1].field);
  EXPECT_EQ(offsetof(CommonEnclosureRecord, switchState), t->columns[column - 1].offset);
}

// Builds the raw bytes of one fuse record of rack 1. The label is copied without a terminator: a
// short one ends at the zeros already there, and one of 64 bytes fills the field. labelLength must
// not exceed the field.
std::vector<uint8_t> FuseRecord(uint32_t enclosure, uint32_t fuse, const char* label,
                                size_t labelLength) {
  CommonEnclosureFuseRecord r;
  // Clears any padding along with the fields, so every byte of the returned copy has a defined
  // value.
  std::memset(&r, 0, sizeof(r));
  r.rackIndex = 1;
  r.enclosureIndex = enclosure;
  r.fuseIndex = fuse;
  r.present = PRESENCE_PRESENT;
  r.condition = CONDITION_FAILED;
  r.lastAlertNumber = FIELD_NO_VALUE;
  std::memcpy(r.label, label, labelLength);
  const uint8_t* p = reinterpret_cast<const uint8_t*>(&r);
  return std::vector<uint8_t>(p, p + sizeof(r));
}

// Puts together module root, 1 for the objects, table arc, 1 for the row entry, column and index.
// FuseOid(8, {1, 1, 2}) ends in .1.8.1.1.2, the label of fuse 2 in enclosure 1 of rack 1. An empty
// index gives the bare column, which sorts before all its rows.
racksnmp::Oid FuseOid(uint32_t column, std::initializer_list<uint32_t> index) {
  racksnmp::Oid oid = racksnmp::ModuleRoot(racksnmp::kPlaceholderEnterprise);
  oid.insert(oid.end(), {1, racksnmp::FindTable("CommonEnclosureFuse")->arc, 1, column});
  oid.insert(oid.end(), index);
  return oid;
}

TEST(SnmpView, RecordsBecomeInstancesOfTheirRowIndex) {
  racksnmp::Snapshot snapshot;
  snapshot.published = true;
  std::string full(64, 'L');  // a label that fills its field: no NUL
  // Fuse 2 stands before fuse 1 on purpose, as the view has to sort the rows itself. Of the two
  // records for fuse 2 the first wins: the label read back below is "second".
  snapshot.records["CommonEnclosureFuse"] = {
      FuseRecord(1, 2, "second", 6), FuseRecord(1, 1, full.data(), 64),
      FuseRecord(1, 2, "duplicate", 9),  // the same index again: left out
  };
  racksnmp::View view = racksnmp::BuildView(snapshot, racksnmp::kPlaceholderEnterprise);
  EXPECT_EQ(1u, view.duplicateRows);
  struct Case {
    racksnmp::Oid oid;
    bool isText;
    int64_t number;
    std::string text;
  };
  const Case cases[] = {
      {FuseOid(8, {1, 1, 1}), true, 0, full},
      {FuseOid(8, {1, 1, 2}), true, 0, "second"},
      {FuseOid(5, {1, 1, 2}), false, CONDITION_FAILED, ""},
      {FuseOid(6, {1, 1, 2}), false, -1, ""},  // no value reads -1, not 4294967295
  };
  for (const Case& c : cases) {
    const racksnmp::Cell* cell = racksnmp::FindExact(view, c.oid);
    ASSERT_NE(nullptr, cell);
    if (c.isText) {
      EXPECT_EQ(racksnmp::CellType::Octets, cell->type);
      EXPECT_EQ(c.text, cell->bytes);
    } else {
      EXPECT_EQ(racksnmp::CellType::Integer, cell->type);
      EXPECT_EQ(c.number, cell->number);
    }
  }
  // Rows in index order within a column; the index columns are not instances.
  EXPECT_EQ(nullptr, racksnmp::FindExact(view, FuseOid(3, {1, 1, 1})));
  // The bare column is no instance, so the search must land on its first row; from there it must
  // move to the second, never returning the OID it was given.
  const racksnmp::Cell* next = racksnmp::FindNext(view, FuseOid(4, {}));
  ASSERT_NE(nullptr, next);
  EXPECT_EQ(FuseOid(4, {1, 1, 1}), next->oid);
  next = racksnmp::FindNext(view, next->oid);
  ASSERT_NE(nullptr, next);
  EXPECT_EQ(FuseOid(4, {1, 1, 2}), next->oid);
  EXPECT_EQ(nullptr, racksnmp::FindNext(view, FuseOid(12, {1, 1, 2})));
}

TEST(SnmpView, NothingPublishedServesNothing) {
  racktest::TempRoot root;
  racksnmp::Snapshot snapshot;
  // A store without a published rack is no error: the call returns 0, and only the published flag
  // tells the difference.
  EXPECT_EQ(0, racksnmp::ReadSnapshot(&snapshot));
  EXPECT_FALSE(snapshot.published);
  EXPECT_TRUE(racksnmp::BuildView(snapshot, racksnmp::kPlaceholderEnterprise).cells.empty());
}

racksnmp::TrapRecord Trap(uint32_t id) {
  racksnmp::TrapRecord r;
  r.source = racksnmp::kTrapSource;
  r.eventId = id;
  r.strings = {"1", "4", " = ", "RACK-0042", "DC-East Row 4", "encl", "3", "part", "list", "7"};
  r.strings.resize(racksnmp::kTrapStrings, "0");
  r.data = TrapRawData(racksnmp::FindNotification(id)->record);
  return r;
}

TEST(SnmpNotifications, EachTrapRecordIsTheNotificationOfItsIdentifier) {
  // What the record of TrapRawData names, by the object's arc.
  const std::map<uint32_t, racksnmp::Cell> named = {
      {racksnmp::kTrapEnclosureNameArc, {{}, racksnmp::CellType::Octets, 0, "BLENC-01"}},
      {racksnmp::kTrapBayArc, {{}, racksnmp::CellType::Integer, 3, {}}},
      {racksnmp::kTrapPresenceArc, {{}, racksnmp::CellType::Integer, PRESENCE_ABSENT, {}}},
      {racksnmp::kTrapBusAddressArc, {{}, racksnmp::CellType::Integer, 0x0123, {}}},
      {racksnmp::kTrapAlertNumberArc, {{}, racksnmp::CellType::Integer, 17, {}}},
      {racksnmp::kTrapAgentEnclosureNameArc, {{}, racksnmp::CellType::Octets, 0, "BLENC-07"}},
      {racksnmp::kTrapAgentBayArc, {{}, racksnmp::CellType::Integer, 5, {}}},
  };
  const racksnmp::AgentBlade sender = {"BLENC-07", 5};
  struct Case {
    uint32_t id;
    std::vector<uint32_t> arcs;
    int64_t severity;
  };
  using namespace racksnmp;
  const Case cases[] = {
      {0xC435048E,
       {kTrapSeverityArc, kTrapEnclosureNameArc, kTrapBayArc, kTrapAlertNumberArc,
        kTrapAgentEnclosureNameArc, kTrapAgentBayArc},
       3},
      {0x84350490,
       {kTrapSeverityArc, kTrapEnclosureNameArc, kTrapBayArc, kTrapAlertNumberArc,
        kTrapAgentEnclosureNameArc, kTrapAgentBayArc},
       2},
      {0x84350492,
       {kTrapSeverityArc, kTrapEnclosureNameArc, kTrapBayArc, kTrapPresenceArc, kTrapAlertNumberArc,
        kTrapAgentEnclosureNameArc, kTrapAgentBayArc},
       2},
      {0x4435047A,
       {kTrapSeverityArc, kTrapEnclosureNameArc, kTrapBusAddressArc, kTrapAlertNumberArc,
        kTrapAgentEnclosureNameArc, kTrapAgentBayArc},
       1},
  };
  for (const Case& c : cases) {
    Notification out;
    ASSERT_TRUE(NotificationFor(Trap(c.id), 64999, &out, sender)) << std::hex << c.id;
    Oid expected = {1, 3, 6, 1, 4, 1, 64999, 0, c.id & 0xFFFF};
    EXPECT_EQ(expected, out.trapOid);
    ASSERT_EQ(c.arcs.size() + kTrapStrings, out.values.size());
    for (size_t i = 0; i < c.arcs.size(); ++i) {
      const Cell& got = out.values[i];
      EXPECT_EQ(Oid({1, 3, 6, 1, 4, 1, 64999, 1, 20, c.arcs[i], 0}), got.oid);
      const Cell& want = c.arcs[i] == kTrapSeverityArc ? Cell{{}, CellType::Integer, c.severity, {}}
                                                       : named.at(c.arcs[i]);
      EXPECT_EQ(want.type, got.type) << c.arcs[i];
      EXPECT_EQ(want.number, got.number) << c.arcs[i];
      EXPECT_EQ(want.bytes, got.bytes) << c.arcs[i];
    }
    for (size_t i = 0; i < kTrapStrings; ++i) {
      const Cell& got = out.values[c.arcs.size() + i];
      EXPECT_EQ(Oid({1, 3, 6, 1, 4, 1, 64999, 1, 20, uint32_t(i + 1), 0}), got.oid);
      EXPECT_EQ(Trap(c.id).strings[i], got.bytes);
    }
  }
  // Every identifier has a notification of its kind of record.
  for (const NotificationDef& n : Notifications()) {
    Notification out;
    EXPECT_TRUE(NotificationFor(Trap(n.eventId), 32473, &out)) << n.name;
  }
}

TEST(SnmpNotifications, OnlyAChangeToOrFromCurrentIsSent) {
  using namespace racksnmp;
  struct Case {
    uint32_t before, now;
    uint32_t arc;  // 0: nothing sent
  };
  const Case cases[] = {
      {kDataCurrent, kDataStale, kDataNotCurrentArc},
      {kDataCurrent, kDataUnknown, kDataNotCurrentArc},
      {kDataStale, kDataCurrent, kDataCurrentArc},
      {kDataUnknown, kDataCurrent, kDataCurrentArc},
      {kDataStale, kDataUnknown, 0},
      {kDataUnknown, kDataStale, 0},
      {kDataCurrent, kDataCurrent, 0},
      {kDataUnknown, kDataUnknown, 0},
  };
  for (const Case& c : cases) {
    DataFreshness now;
    now.state = c.now;
    Notification out;
    EXPECT_EQ(c.arc != 0, DataStateNotification(c.before, now, 32473, &out))
        << c.before << " to " << c.now;
    if (c.arc == 0) continue;
    EXPECT_EQ(Oid({1, 3, 6, 1, 4, 1, 32473, 0, c.arc}), out.trapOid);
    ASSERT_EQ(4u, out.values.size());
    EXPECT_EQ(int64_t(c.now), out.values[0].number);
  }
  // No trap identifier shares an arc with the notifications of the data's state.
  for (const NotificationDef& n : Notifications()) {
    EXPECT_NE(kDataNotCurrentArc, NotificationArc(n.eventId)) << n.name;
    EXPECT_NE(kDataCurrentArc, NotificationArc(n.eventId)) << n.name;
  }
}

TEST(SnmpView, TheDataStateScalarsEncodeTimeAndTruthAsTheModuleSays) {
  racksnmp::DataFreshness f;
  f.state = racksnmp::kDataStale;
  f.reason = std::string(300, 'r');
  f.hostRunning = true;
  f.lastPublicationMs = 1798114335700;  // 2026-12-24 12:12:15.7 UTC
  std::vector<racksnmp::Cell> cells = racksnmp::FreshnessCells(f, 32473);
  ASSERT_EQ(4u, cells.size());
  EXPECT_EQ(2, cells[0].number);
  EXPECT_EQ(std::string(255, 'r'), cells[1].bytes);
  EXPECT_EQ(std::string("\x07\xEA\x0C\x18\x0C\x0C\x0F\x07+\0\0", 11), cells[2].bytes);
  EXPECT_EQ(1, cells[3].number);  // TruthValue true
  f = racksnmp::DataFreshness();
  cells = racksnmp::FreshnessCells(f, 32473);
  EXPECT_EQ(3, cells[0].number);
  EXPECT_EQ(std::string(8, '\0'), cells[2].bytes);
  EXPECT_EQ(2, cells[3].number);
  // Served beside the rows, in oid order.
  racksnmp::Snapshot snapshot;
  racksnmp::View view = racksnmp::BuildView(snapshot, 32473, &f);
  ASSERT_EQ(4u, view.cells.size());
  EXPECT_EQ(racksnmp::Oid({1, 3, 6, 1, 4, 1, 32473, 1, 1, 5, 0}), view.cells[0].oid);
}

TEST(SnmpNotifications, OtherRecordsSendNothingAndLongStringsAreCut) {
  struct Case {
    const char* what;
    racksnmp::TrapRecord record;
    bool sent;
  };
  racksnmp::TrapRecord otherSource = Trap(0xC435048E);
  otherSource.source = "ovsrvutl";
  racksnmp::TrapRecord report = Trap(0xC435048E);  // a report, not a trap
  report.eventId = 0x84351633;
  racksnmp::TrapRecord fourteen = Trap(0xC435048E);
  fourteen.strings.pop_back();
  racksnmp::TrapRecord noRecord = Trap(0xC435048E);
  noRecord.data = {41, 0, 0x71, 0x01};
  racksnmp::TrapRecord otherRecord = Trap(0xC435048E);
  otherRecord.data = TrapRawData(racksnmp::TrapRecordKind::Enclosure);
  racksnmp::TrapRecord shortRecord = Trap(0x4435047A);
  shortRecord.data.pop_back();
  racksnmp::TrapRecord longString = Trap(0x4435047A);
  longString.strings[7] = std::string(300, 'x');
  const Case cases[] = {
      {"another source", otherSource, false},
      {"an identifier without a notification", report, false},
      {"fourteen strings", fourteen, false},
      {"raw data without the record", noRecord, false},
      {"an enclosure record for a blade trap", otherRecord, false},
      {"a record one byte short", shortRecord, false},
      {"a string of 300 bytes", longString, true},
  };
  for (const Case& c : cases) {
    racksnmp::Notification out;
    EXPECT_EQ(c.sent, racksnmp::NotificationFor(c.record, 32473, &out)) << c.what;
  }
  racksnmp::Notification out;
  ASSERT_TRUE(racksnmp::NotificationFor(longString, 32473, &out));
  // String 7, after the named objects.
  EXPECT_EQ(std::string(racksnmp::kTrapStringMax, 'x'),
            out.values[out.values.size() - racksnmp::kTrapStrings + 7].bytes);
}

}  // namespace
}  // namespace snmptest
