// The column tables of the rack's MIB module and the module's text made from them.
#include "rack_mib.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "data_areas.h"
#include "rack_identifiers.h"
#include "rack_platform.h"
#include "table_records.h"

namespace racksnmp {
namespace {

// What a field means to a manager: its kind of value and its description. Offsets and
// widths come from the record layouts (kRecordLayouts), which list every field once.
struct Meaning {
  const char* field;
  ColumnKind kind;
  const char* description;
  bool anyBytes = false;  // a text that may hold any byte but NUL: not a DisplayString
};
#define COL(member, kind, text)     \
  Meaning {                         \
#member, ColumnKind::kind, text \
  }
#define ANY_BYTES_TEXT(member, text)      \
  Meaning {                               \
#member, ColumnKind::Text, text, true \
  }

// Texts shared by many records.
#define RACK_INDEX_TEXT "The rack's index, always 1."
#define ENCLOSURE_INDEX_TEXT \
  "The enclosure's number: 1 for the agent's own enclosure, 2 and 3 for its power enclosures."
#define LAST_ALERT_TEXT "Number of the last alert that changed this row; -1 before any."
#define RACK_ATTR2_TEXT "The rack's attribute 2, as the agent's own enclosure holds it."
#define RACK_ATTR5_TEXT "The rack's attribute 5, as the agent's own enclosure holds it."
#define ENCL_ATTR3_TEXT "The enclosure's attribute 3."
#define LIST_NAME_TEXT "The enclosure's name in the enclosure list."

// The meanings of each record's fields. The columns are the layout's fields in its
// order (its reserved and always -1 fields left out), so a column's sub-identifier is
// fixed by the published format; every table's index fields come first.
const Meaning kAsset[] = {
    COL(rackIndex, Integer, RACK_INDEX_TEXT),
    COL(lastAlertNumber, Integer, LAST_ALERT_TEXT),
    COL(rackAttribute2Updated, Byte,
        "Whether an alert made the agent read the rack's attribute 2 again."),
    COL(rackAttribute2, Text, RACK_ATTR2_TEXT),
    COL(rackAttribute5, Text, RACK_ATTR5_TEXT),
};

const Meaning kCommonEnclosure[] = {
    COL(rackIndex, Integer, RACK_INDEX_TEXT),
    COL(enclosureIndex, Integer, ENCLOSURE_INDEX_TEXT),
    COL(chassisValue1, Integer,
        "First of the three chassis numbers that the enclosure reports; -1 when not known."),
    COL(chassisValue2, Integer, "Second chassis number; -1 when not known."),
    COL(chassisValue3, Integer, "Third chassis number; -1 when not known."),
    COL(presenceAlertNumber, Integer,
        "Number of the last presence alert of the enclosure; -1 before any."),
    COL(condition, Condition,
        "The enclosure's condition: from its fuses, or from its power supplies."),
    COL(hasServerBlades, YesNo, "Whether the enclosure holds server blades."),
    COL(hasPowerSupplies, YesNo, "Whether the enclosure holds power supplies."),
    COL(hasNetConnectors, YesNo, "Whether the enclosure holds network connectors."),
    COL(hasTempSensors, YesNo, "Whether the enclosure reports temperature sensors."),
    COL(hasFans, YesNo, "Whether the enclosure reports fans."),
    COL(hasFuses, YesNo, "Whether the enclosure holds fuses."),
    COL(switchState, Switch,
        "The enclosure's on/off state (its attribute 6): on(3) or off(4); notRead(0) when "
        "the attribute could not be read. Writing on(3) or off(4) switches the enclosure."),
    COL(busAddress, Integer, "The enclosure's 16-bit address on the management bus."),
    COL(nameUpdated, Integer, "Whether an alert renamed the enclosure."),
    COL(presenceEvent, Integer,
        "The enclosure's last presence alert: whether it came back on the bus or left it; "
        "0 before any."),
    COL(lastAlertNumber, Integer, LAST_ALERT_TEXT),
    COL(productName, Text, "The enclosure's product name."),
    COL(productPartNumber, Text, "The enclosure's product part number."),
    COL(partNumber, Text, "The enclosure's part number."),
    COL(listName, Text, LIST_NAME_TEXT),
    COL(revision, Text, "The enclosure's revision from the enclosure list."),
    COL(enclosureAttribute3, Text, ENCL_ATTR3_TEXT),
    COL(link1Attribute3, Text, "Attribute 3 of the first linked enclosure."),
    COL(link2Attribute3, Text, "Attribute 3 of the second linked enclosure."),
    COL(link1ListName, Text, "List name of the first linked enclosure."),
    COL(link2ListName, Text, "List name of the second linked enclosure."),
    COL(rackAttribute2, Text, RACK_ATTR2_TEXT),
    COL(rackAttribute5, Text, RACK_ATTR5_TEXT),
    COL(alertFlag, Integer, "Whether an alert flagged the enclosure."),
    COL(typeCodeText, Text, "The enclosure's type code, four hexadecimal digits."),
    COL(link1TypeCodeText, Text, "Type code of the first linked enclosure."),
    COL(link2TypeCodeText, Text, "Type code of the second linked enclosure."),
    COL(paddedName, Text, "The enclosure's list name padded and followed by its type code."),
    COL(link1PaddedName, Text, "The padded name of the first linked enclosure."),
    COL(link2PaddedName, Text, "The padded name of the second linked enclosure."),
};

const Meaning kTemp[] = {
    COL(rackIndex, Integer, RACK_INDEX_TEXT),
    COL(enclosureIndex, Integer, ENCLOSURE_INDEX_TEXT),
    COL(tempIndex, Integer, "The sensor's number within its enclosure."),
    COL(condition, Condition, "The sensor's condition."),
};

const Meaning kFan[] = {
    COL(rackIndex, Integer, RACK_INDEX_TEXT),
    COL(enclosureIndex, Integer, ENCLOSURE_INDEX_TEXT),
    COL(fanIndex, Integer, "The fan's number within its enclosure."),
    COL(condition, Condition, "The fan's condition."),
};

// The three index entries match the count of 3 that kSpecs gives this table. An index column is
// not readable by itself; a manager takes its value from the instance part of the OID.
const Meaning kFuse[] = {
    COL(rackIndex, Integer, RACK_INDEX_TEXT),
    COL(enclosureIndex, Integer, ENCLOSURE_INDEX_TEXT),
    COL(fuseIndex, Integer, "The fuse's number, 1 to 20."),
    COL(present, Presence, "Whether the fuse is present."),
    COL(condition, Condition, "The fuse's condition: failed(4) when it is blown."),
    COL(lastAlertNumber, Integer, LAST_ALERT_TEXT),
    COL(enclosureAttribute3, Text, ENCL_ATTR3_TEXT),
    COL(label, Text, "The fuse's label."),
    COL(rackAttribute2, Text, RACK_ATTR2_TEXT),
    COL(rackAttribute5, Text, RACK_ATTR5_TEXT),
    COL(partNumber, Text, "The enclosure's part number."),
    COL(listName, Text, LIST_NAME_TEXT),
};

const Meaning kFru[] = {
    COL(rackIndex, Integer, RACK_INDEX_TEXT),
    COL(enclosureIndex, Integer, ENCLOSURE_INDEX_TEXT),
    COL(fruIndex, Integer, "The unit's number among the enclosure's units, without gaps."),
    COL(enclosureAttribute3, Text, ENCL_ATTR3_TEXT),
    COL(productName, Text, "The unit's product name."),
    COL(label, Text, "The unit's label."),
    COL(custom2Text, Text, "The unit's second custom text, its prefix cut."),
    COL(partNumber, Text, "The unit's part number."),
    ANY_BYTES_TEXT(custom1Text,
                   "The unit's first custom text: up to two characters decoded from "
                   "hexadecimal pairs, so any byte value but zero."),
    COL(serialNumber, Text, "The unit's serial number."),
};

const Meaning kServerEnclosure[] = {
    COL(rackIndex, Integer, RACK_INDEX_TEXT),
    COL(enclosureIndex, Integer, ENCLOSURE_INDEX_TEXT),
    COL(bladeBayCount, Integer, "Number of blade bays."),
    COL(baysPerRow, Integer, "Blade bays per row."),
    COL(rowCount, Integer, "Rows of blade bays."),
    COL(enclosureAttribute3, Text, ENCL_ATTR3_TEXT),
    COL(listName, Text, LIST_NAME_TEXT),
    COL(rackAttribute2, Text, RACK_ATTR2_TEXT),
    COL(rackAttribute5, Text, RACK_ATTR5_TEXT),
};

const Meaning kServerBlade[] = {
    COL(rackIndex, Integer, RACK_INDEX_TEXT),
    COL(enclosureIndex, Integer, ENCLOSURE_INDEX_TEXT),
    COL(bladeIndex, Integer, "The blade's bay, as found by the bay search."),
    COL(bayNumber, Integer, "The blade's bay, as found by the bay search."),
    COL(chassisValue1, Integer, "First chassis number of the blade; -1 when not known."),
    COL(chassisValue2, Integer, "Second chassis number; -1 when not known."),
    COL(chassisValue3, Integer, "Third chassis number; -1 when not known."),
    COL(present, Presence, "Whether the blade is present."),
    COL(condition, Condition, "The blade's condition."),
    COL(bayUnits, Integer, "Bay positions that the blade takes."),
    COL(bayColumns, Integer, "Columns of bays that the blade takes."),
    COL(bayRows, Integer, "Rows of bays that the blade takes."),
    COL(alertFlag, Integer, "Whether an alert flagged the blade."),
    COL(faultFlag1, Integer, "Whether the blade reported a fault of the first kind."),
    COL(faultFlag2, Integer, "Whether the blade reported a fault of the second kind."),
    COL(faultFlag3, Integer, "Whether the blade reported a fault of the third kind."),
    COL(faultFlag4, Integer, "Whether the blade reported a fault of the fourth kind."),
    COL(trapFlag, Integer, "Clear in the table; set only in a trap's copy of the row."),
    COL(lastAlertNumber, Integer, LAST_ALERT_TEXT),
    COL(enclosureAttribute4, Text, "Attribute 4 of the agent's own enclosure."),
    COL(enclosureAttribute3, Text, "Attribute 3 of the agent's own enclosure."),
    COL(productPartNumber, Text, "The blade's product part number."),
    COL(partNumber, Text, "The blade's part number."),
    COL(listName, Text, LIST_NAME_TEXT),
    COL(rackAttribute2, Text, RACK_ATTR2_TEXT),
    COL(rackAttribute5, Text, RACK_ATTR5_TEXT),
    COL(systemSerialNumber, Text, "The server's serial number from SMBIOS."),
    COL(productId, Text, "The server's product ID from SMBIOS."),
    COL(systemUuid, Octets, "The server's UUID, the 16 bytes as SMBIOS holds them."),
    COL(ownBay, Integer, "The bay computed from the blade's own bus address."),
};

const Meaning kNetConnector[] = {
    COL(rackIndex, Integer, RACK_INDEX_TEXT),
    COL(enclosureIndex, Integer, ENCLOSURE_INDEX_TEXT),
    COL(connectorIndex, Integer, "The connector's number: 1 network side B, 2 side A."),
    COL(sideStatus, Integer,
        "The side's bit in the enclosure status, or that the status could not be read."),
    COL(present, Presence, "Whether the connector is present."),
    COL(condition, Condition, "The connector's condition."),
    COL(lastAlertNumber, Integer, LAST_ALERT_TEXT),
    COL(enclosureAttribute3, Text, ENCL_ATTR3_TEXT),
    COL(productName, Text, "The connector's product name."),
    COL(serialNumber, Text, "The connector's serial number."),
    COL(productPartNumber, Text, "The connector's product part number."),
    COL(partNumber, Text, "The connector's part number."),
    COL(label, Text, "The connector's label."),
    COL(listName, Text, LIST_NAME_TEXT),
    COL(rackAttribute2, Text, RACK_ATTR2_TEXT),
    COL(rackAttribute5, Text, RACK_ATTR5_TEXT),
};

const Meaning kPowerEnclosure[] = {
    COL(rackIndex, Integer, RACK_INDEX_TEXT),
    COL(enclosureIndex, Integer, ENCLOSURE_INDEX_TEXT),
    COL(stateA, Integer,
        "The power enclosure's status bits, or that its status could not be read."),
    COL(stateB, Integer,
        "The power enclosure's second status bit, or that its status could not be read, or "
        "that it is the only power enclosure."),
    COL(stateC, Integer, "Always 1."),
    COL(supplyRating, Integer, "0, or the rating of the first present power supply."),
    COL(condition, Condition, "The worst condition of the enclosure's present supplies."),
    COL(lastAlertNumber, Integer, LAST_ALERT_TEXT),
    COL(alertFlag1, Integer, "Whether an alert of the first kind flagged the enclosure."),
    COL(alertFlag2, Integer, "Whether an alert of the second kind flagged the enclosure."),
    COL(alertFlag3, Integer, "Whether an alert of the third kind flagged the enclosure."),
    COL(alertFlag4, Integer, "Whether an alert of the fourth kind flagged the enclosure."),
    COL(alertFlag5, Integer, "Whether an alert of the fifth kind flagged the enclosure."),
    COL(alertFlag6, Integer, "Whether an alert of the sixth kind flagged the enclosure."),
    COL(enclosureAttribute3, Text, ENCL_ATTR3_TEXT),
    COL(boardString4, Text, "String 4 of the enclosure's board record."),
    COL(listName, Text, LIST_NAME_TEXT),
    COL(rackAttribute2, Text, RACK_ATTR2_TEXT),
    COL(rackAttribute5, Text, RACK_ATTR5_TEXT),
    COL(partNumber, Text, "The enclosure's part number."),
};

const Meaning kPowerSupply[] = {
    COL(rackIndex, Integer, RACK_INDEX_TEXT),
    COL(enclosureIndex, Integer, ENCLOSURE_INDEX_TEXT),
    COL(bayNumber, Integer, "The supply's bay, 1 to 6."),
    COL(readingA, Integer, "-1, or the supply's first reading divided by 1000."),
    COL(readingB, Integer, "-1, or the supply's second reading divided by 1000."),
    COL(supplyIndex, Integer, "The bay number again."),
    COL(levelA, Integer, "-1, or the supply's first level."),
    COL(levelB, Integer, "-1, or the supply's second level."),
    COL(supplyStatus, Integer,
        "The supply's status: 1 after a poll, 2 when the supply reports itself degraded or "
        "failed; alerts set other values."),
    COL(supplyState, Integer, "1; alerts set other values."),
    COL(present, Presence, "Whether a supply sits in the bay."),
    COL(condition, Condition, "The supply's condition."),
    COL(lastAlertNumber, Integer, LAST_ALERT_TEXT),
    COL(listName, Text, LIST_NAME_TEXT),
    COL(enclosureAttribute3, Text, ENCL_ATTR3_TEXT),
    COL(serialNumber, Text, "The supply's serial number."),
    COL(productPartNumber, Text, "The supply's product part number."),
    COL(revision, Text, "The supply's revision."),
    COL(rackAttribute2, Text, RACK_ATTR2_TEXT),
    COL(rackAttribute5, Text, RACK_ATTR5_TEXT),
    COL(presentCopy, Integer, "0 after a poll; an alert sets it together with present."),
    COL(conditionCopy, Integer,
        "0 after a poll; an alert sets it together with condition; counts as a condition."),
};

#undef COL

struct TableSpec {
  // Must equal the word of an entry in kRecordLayouts. It is also the key that callers pass to
  // FindTable.
  const char* area;
  // Start of every name the table defines: "rackFan" gives rackFanTable, rackFanEntry, the type
  // RackFanEntry and columns such as rackFanCondition. It begins in lower case because ASN.1 keeps
  // a capital first letter for types.
  const char* prefix;
  // The table's sub-identifier under rackObjects. It is part of each column's OID, so changing it
  // breaks managers that use the published module.
  uint32_t arc;
  // How many of the first published columns form the INDEX clause. MibText takes them by position,
  // not by name, so the layout must begin with exactly these fields.
  size_t indexCount;
  const Meaning* meanings;
  // Carried beside the pointer because the array's size is lost once it decays to a pointer.
  size_t meaningCount;
  const char* description;
};

// The area's word and arc come from the list of the data areas.
#define TABLE(NAME, prefix, indexCount, meanings, text)                     \
  TableSpec {                                                               \
    kDataAreas[DATA_AREA_POSITION_##NAME].word, prefix,                     \
        kDataAreas[DATA_AREA_POSITION_##NAME].mibArc, indexCount, meanings, \
        sizeof(meanings) / sizeof(meanings[0]), text                        \
  }

const TableSpec kSpecs[] = {
    TABLE(ASSET, "rackAsset", 1, kAsset, "The rack's asset record."),
    TABLE(COMMON_ENCLOSURE, "rackEnclosure", 2, kCommonEnclosure,
          "One row per enclosure: the agent's own enclosure and its power enclosures."),
    TABLE(COMMON_ENCLOSURE_TEMP, "rackTemp", 3, kTemp, "The enclosures' temperature sensors."),
    TABLE(COMMON_ENCLOSURE_FAN, "rackFan", 3, kFan, "The enclosures' fans."),
    TABLE(COMMON_ENCLOSURE_FUSE, "rackFuse", 3, kFuse, "The fuses of the agent's own enclosure."),
    TABLE(COMMON_ENCLOSURE_FRU, "rackFru", 3, kFru,
          "The field-replaceable units of the enclosures."),
    TABLE(SERVER_ENCLOSURE, "rackServerEnclosure", 2, kServerEnclosure,
          "The server enclosure in which the agent's blade sits."),
    TABLE(SERVER_BLADE, "rackBlade", 3, kServerBlade, "The server blade on which the agent runs."),
    TABLE(NET_CONNECTOR, "rackNetConnector", 3, kNetConnector,
          "The network connectors of the agent's own enclosure."),
    TABLE(POWER_ENCLOSURE, "rackPowerEnclosure", 2, kPowerEnclosure,
          "The power enclosures of the agent's enclosure group."),
    TABLE(POWER_SUPPLY, "rackSupply", 3, kPowerSupply,
          "The power-supply bays of the power enclosures, one row per bay."),
};

#undef TABLE

const RecordLayout* FindLayout(const char* word) {
  // Taken by reference, so that the address returned points into kRecordLayouts and not at a loop
  // copy.
  for (const RecordLayout& layout : kRecordLayouts) {
    if (std::strcmp(layout.word, word) == 0) return &layout;
  }
  return nullptr;
}

// A linear search in which the first entry of a name wins. Null means that the field has no
// meaning, which Built reports as a problem.
const Meaning* FindMeaning(const TableSpec& spec, const char* field) {
  for (size_t i = 0; i < spec.meaningCount; ++i) {
    if (std::strcmp(spec.meanings[i].field, field) == 0) return &spec.meanings[i];
  }
  return nullptr;
}

// Decides which layout fields become columns. A field of any other kind takes no column number, so
// letting one more kind through would shift the numbers of the columns after such a field.
bool Published(RecordFieldKind kind) {
  return kind == RECORD_FIELD_Int || kind == RECORD_FIELD_Byte || kind == RECORD_FIELD_Text ||
         kind == RECORD_FIELD_Hex;
}

// Used just for a published field that has no Meaning, so that its column still gets a usable
// syntax.
ColumnKind DefaultKind(RecordFieldKind kind) {
  switch (kind) {
    case RECORD_FIELD_Byte:
      return ColumnKind::Byte;
    case RECORD_FIELD_Text:
      return ColumnKind::Text;
    case RECORD_FIELD_Hex:
      return ColumnKind::Octets;
    // Built passes only published kinds, so what arrives here is RECORD_FIELD_Int.
    default:
      return ColumnKind::Integer;
  }
}

// The field meaning whose codes an enumerated column kind's type lists, or null.
const FieldMeaning* TypeMeaning(ColumnKind kind) {
  switch (kind) {
    case ColumnKind::Condition:
      return &kFieldMeaningCondition;
    case ColumnKind::Presence:
      return &kFieldMeaningPresence;
    case ColumnKind::YesNo:
      return &kFieldMeaningYesNo;
    case ColumnKind::Switch:
      return &kFieldMeaningSwitchState;
    default:
      return nullptr;
  }
}

// The columns of every table: each published field of its layout, with its meaning.
struct Built {
  std::vector<std::vector<Column>> columns;
  std::vector<TableDef> tables;
  std::vector<std::string> problems;
  Built() {
    columns.reserve(sizeof(kSpecs) / sizeof(kSpecs[0]));
    for (const TableSpec& spec : kSpecs) {
      const RecordLayout* layout = FindLayout(spec.area);
      std::vector<Column>& list = columns.emplace_back();
      if (layout == nullptr) {
        problems.push_back(std::string("no record layout for ") + spec.area);
        continue;
      }
      for (DWORD i = 0; i < layout->fieldCount; ++i) {
        const RecordField& f = layout->fields[i];
        if (!Published(f.kind)) continue;
        const Meaning* m = FindMeaning(spec, f.name);
        if (m == nullptr)
          problems.push_back(std::string(spec.area) + "." + f.name + " has no meaning");
        list.push_back({f.name, f.offset, f.width, m ? m->kind : DefaultKind(f.kind),
                        m ? m->description : "", m && m->anyBytes, f.meaning});
        // A column of an enumerated type holds the codes of the field's meaning.
        if (const FieldMeaning* want = m ? TypeMeaning(m->kind) : nullptr;
            want != nullptr && want != f.meaning) {
          problems.push_back(std::string(spec.area) + "." + f.name + " is not a " + want->word);
        }
      }
      for (size_t i = 0; i < spec.meaningCount; ++i) {
        bool found = false;
        for (const Column& c : list)
          found = found || std::strcmp(c.field, spec.meanings[i].field) == 0;
        if (!found) {
          problems.push_back(std::string(spec.area) + "." + spec.meanings[i].field +
                             " is not a published field");
        }
      }
      tables.push_back({spec.area, spec.prefix, spec.arc, layout->size, spec.indexCount,
                        list.data(), list.size(), spec.description});
    }
  }
};

// Built on the first call and kept until the program ends; C++ makes the initialization of a local
// static safe when several threads call at once. The pointers inside the TableDefs stay valid
// because this one object is never copied or changed.
const Built& TheBuilt() {
  static const Built built;
  return built;
}

// One notification per trap identifier of the agent's list; the blade's presence traps
// carry the long field list, whose objects say whether the blade is in its bay.
const std::vector<NotificationDef> kNotifications = [] {
  std::vector<NotificationDef> list;
  for (const RackIdentifier& row : kRackIdentifiers) {
    if (row.kind == RackIdentifierKind::Report) continue;
    TrapRecordKind kind = row.kind == RackIdentifierKind::EnclosureTrap ? TrapRecordKind::Enclosure
                          : (row.id == TRAP_BLADE_REMOVED || row.id == TRAP_BLADE_INSERTED)
                              ? TrapRecordKind::BladePresence
                              : TrapRecordKind::Blade;
    list.push_back({row.id, row.notification, kind, row.meaning});
  }
  return list;
}();

// The named objects of the notifications, by arc.
struct TrapObjectDef {
  uint32_t arc;
  const char* name;
  const char* syntax;
  const char* description;
};
const TrapObjectDef kTrapObjects[] = {
    {kTrapSeverityArc, "rackTrapSeverity", "RackEventSeverity",
     "How grave the event is, as the agent's event log records it."},
    {kTrapEnclosureNameArc, "rackTrapEnclosureName", "DisplayString (SIZE (0..32))",
     "The name of the enclosure concerned, as the enclosure list gives it."},
    {kTrapBayArc, "rackTrapBay", "Integer32",
     "The bay of the server blade concerned, as the alert gives it."},
    {kTrapPresenceArc, "rackTrapPresence", "RackPresence",
     "Whether the blade is now in its bay: absent(2) or present(3)."},
    {kTrapBusAddressArc, "rackTrapBusAddress", "Integer32 (0..65535)",
     "The management-bus address of the enclosure concerned, as the alert gives it."},
    {kTrapAlertNumberArc, "rackTrapAlertNumber", "Integer32",
     "The number of the alert that the notification reports."},
    {kTrapAgentEnclosureNameArc, "rackTrapAgentEnclosureName", "DisplayString (SIZE (0..32))",
     "The name of the enclosure of the sending agent's own server blade, as its blade record "
     "publishes it; empty before the agent has published one."},
    {kTrapAgentBayArc, "rackTrapAgentBay", "Integer32",
     "The bay of the sending agent's own server blade, as its blade record publishes it; 0 "
     "before the agent has published one. With rackTrapAgentEnclosureName it tells which "
     "blade of a fleet sent the notification."},
};

const TrapObjectDef* FindTrapObject(uint32_t arc) {
  for (const TrapObjectDef& o : kTrapObjects) {
    if (o.arc == arc) return &o;
  }
  return nullptr;
}

// ---- the module's text -----------------------------------------------------------------
// The date of the newest revision, and the revisions newest first.
constexpr const char* kLastUpdated = "202701050000Z";
struct Revision {
  const char* date;
  const char* description;
};
const Revision kRevisions[] = {
    {"202701050000Z",
     "Notifications of trap records name the sending agent's own blade "
     "(rackTrapAgentEnclosureName, rackTrapAgentBay), which tells the blades of a fleet "
     "apart; UNITS and the names of the codes of every column come from the record "
     "layouts' field meanings; the switch state's unread value is notRead(0)."},
    {"202701040000Z",
     "Imports the SMI from SNMPv2-SMI, SNMPv2-TC and SNMPv2-CONF; texts are DisplayStrings; "
     "notifications carry the enclosure, the bay and the severity as named objects beside "
     "the record's strings; the data's state, its last publication and whether the host "
     "runs, with notifications when the data stops and starts being current."},
    {"202612250000Z", "The first version."},
};

// ---- the module's text -----------------------------------------------------------------
std::string Capitalized(const char* field) {
  std::string s(field);
  // The cast is needed because toupper is undefined for a negative char other than EOF. An empty
  // string has no first letter to change and is returned as it is.
  if (!s.empty()) s[0] = char(std::toupper(static_cast<unsigned char>(s[0])));
  return s;
}

// Prefix plus capitalized field: "rackFan" and "condition" give rackFanCondition. The prefix keeps
// names apart in the module, where many tables have a field called condition or rackIndex.
std::string ColumnName(const TableDef& t, const Column& c) {
  return std::string(t.prefix) + Capitalized(c.field);
}

std::string SyntaxOf(const Column& c, bool index) {
  switch (c.kind) {
    case ColumnKind::Integer:
      return index ? "Integer32 (0..2147483647)" : "Integer32";
    case ColumnKind::Condition:
      return "RackCondition";
    case ColumnKind::Presence:
      return "RackPresence";
    case ColumnKind::YesNo:
      return "RackYesNo";
    case ColumnKind::Switch:
      return "RackSwitchState";
    case ColumnKind::Byte:
      return "Integer32 (0..255)";
    case ColumnKind::Text:
      return std::string(c.anyBytes ? "OCTET STRING" : "DisplayString") + " (SIZE (0.." +
             std::to_string(c.width) + "))";
    case ColumnKind::Octets:
      return "OCTET STRING (SIZE (" + std::to_string(c.width) + "))";
  }
  return "";
}

std::string SequenceSyntaxOf(const Column& c) {
  switch (c.kind) {
    case ColumnKind::Condition:
      return "RackCondition";
    case ColumnKind::Presence:
      return "RackPresence";
    case ColumnKind::YesNo:
      return "RackYesNo";
    case ColumnKind::Switch:
      return "RackSwitchState";
    case ColumnKind::Text:
      return c.anyBytes ? "OCTET STRING" : "DisplayString";
    case ColumnKind::Octets:
      return "OCTET STRING";
    default:
      return "Integer32";
  }
}

// A quoted clause text, wrapped at 80 columns below an indent of 8.
std::string Quoted(const std::string& text) {
  std::string out = "        \"";
  // Counts the characters already on the current output line; the eight spaces and the opening
  // quote make 9.
  size_t column = 9;
  size_t i = 0;
  while (i < text.size()) {
    size_t end = text.find(' ', i);
    if (end == std::string::npos) end = text.size();
    std::string word = text.substr(i, end - i);
    // The second test keeps a word that is too long for any line from causing an empty line: at
    // column 9 nothing has been written yet, so the word goes out whole.
    if (column + word.size() > 80 && column > 9) {
      // Nine spaces, so that continued text lines up behind the opening quote. The break stands in
      // for the space between the two words.
      out += "\n         ";
      column = 9;
    } else if (i > 0) {
      // Only between words: at i = 0 there is no word before this one.
      out += ' ';
      ++column;
    }
    out += word;
    column += word.size();
    // Steps over the space. After the last word it passes the text's size, which ends the loop.
    i = end + 1;
  }
  // Quotes inside the text are not escaped, so callers must pass text without them. An empty text
  // gives just the two quotes.
  return out + "\"";
}

// Lets the compiler check the arguments against the format, which is parameter 2, with the values
// from parameter 3 on. It is a separate declaration because GCC does not accept the attribute in
// this place on a definition.
void Append(std::string* out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Append(std::string* out, const char* format, ...) {
  // One call adds at most 4095 characters, since vsnprintf cuts off the rest. Use it for short
  // pieces with numbers or padding; descriptions and long lists are added with += instead.
  char buffer[4096];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof(buffer), format, args);
  va_end(args);
  *out += buffer;
}

// An OBJECT-TYPE; units, when not empty, is its UNITS text, extra its INDEX clause.
void ObjectType(std::string* out, const std::string& name, const std::string& syntax,
                const char* access, const std::string& description, const std::string& parent,
                uint32_t arc, const std::string& extra = "", const std::string& units = "") {
  Append(out, "%s OBJECT-TYPE\n    SYNTAX      %s\n", name.c_str(), syntax.c_str());
  if (!units.empty()) Append(out, "    UNITS       \"%s\"\n", units.c_str());
  Append(out, "    MAX-ACCESS  %s\n    STATUS      current\n", access);
  *out += "    DESCRIPTION\n" + Quoted(description) + "\n" + extra;
  Append(out, "    ::= { %s %u }\n\n", parent.c_str(), arc);
}

// A code's name as an SMI enumeration label: "not read" is notRead.
std::string Label(const char* name) {
  std::string label;
  bool upper = false;
  for (const char* c = name; *c != '\0'; ++c) {
    if (!std::isalnum(static_cast<unsigned char>(*c))) {
      upper = !label.empty();
      continue;
    }
    label += upper ? char(std::toupper(static_cast<unsigned char>(*c))) : *c;
    upper = false;
  }
  return label;
}

// The enumerated type of a meaning's codes: "INTEGER { other(1), ok(2), ... }".
std::string Enumeration(const FieldMeaning& meaning) {
  std::string syntax = "INTEGER {";
  for (DWORD i = 0; i < meaning.codeCount; ++i) {
    syntax += std::string(i > 0 ? ", " : " ") + Label(meaning.codes[i].name) + "(" +
              std::to_string(meaning.codes[i].value) + ")";
  }
  return syntax + " }";
}

// What a column's description adds from the field's meaning: the names of the codes of a
// column that is a plain number ("Codes: 0 clear, 1 set."); nothing for an enumerated
// type, whose labels name them.
std::string CodesSentence(const Column& c) {
  if (c.meaning == nullptr || c.meaning->codeCount == 0 || TypeMeaning(c.kind) != nullptr)
    return "";
  std::string text = " Codes:";
  for (DWORD i = 0; i < c.meaning->codeCount; ++i) {
    text += std::string(i > 0 ? ", " : " ") + std::to_string(c.meaning->codes[i].value) + " " +
            c.meaning->codes[i].name;
  }
  return text + "; other values have no name.";
}

void TextualConvention(std::string* out, const char* name, const std::string& description,
                       const std::string& syntax) {
  *out += std::string(name) + " ::= TEXTUAL-CONVENTION\n    STATUS      current\n" +
          "    DESCRIPTION\n" + Quoted(description) + "\n    SYNTAX      " + syntax + "\n\n";
}

// "a, b, c" broken into lines below an indent.
std::string NameList(const std::vector<std::string>& names, const char* indent) {
  std::string out;
  size_t column = std::strlen(indent);
  for (size_t i = 0; i < names.size(); ++i) {
    std::string item = names[i] + (i + 1 < names.size() ? "," : "");
    if (i > 0 && column + 1 + item.size() > 80) {
      out += std::string("\n") + indent;
      column = std::strlen(indent);
    } else if (i > 0) {
      out += ' ';
      ++column;
    }
    out += item;
    column += item.size();
  }
  return out;
}

void Group(std::string* out, const char* name, const char* macro, const char* member,
           const std::vector<std::string>& names, const char* description, uint32_t arc) {
  Append(out, "%s %s\n    %s {\n        ", name, macro, member);
  *out += NameList(names, "        ") + "\n    }\n    STATUS      current\n    DESCRIPTION\n" +
          Quoted(description) + "\n";
  Append(out, "    ::= { rackGroups %u }\n\n", arc);
}

std::string TrapStringName(size_t i) {
  return "rackTrapString" + std::to_string(i);
}

}  // namespace

// The first call builds the tables. The reference and the pointers inside the entries stay valid
// until the program ends.
const std::vector<TableDef>& Tables() {
  return TheBuilt().tables;
}

// Empty when each spec has a layout and the fields and meanings agree one to one. Check it after
// changing a record layout or a Meaning array.
const std::vector<std::string>& LayoutProblems() {
  return TheBuilt().problems;
}

// Null for an unknown area and also for an area of kSpecs that has no record layout.
const TableDef* FindTable(const char* area) {
  for (const TableDef& t : Tables()) {
    if (std::strcmp(t.area, area) == 0) return &t;
  }
  return nullptr;
}

uint32_t SwitchColumn() {
  const TableDef* t = FindTable("CommonEnclosure");
  for (size_t i = 0; i < t->columnCount; ++i) {
    // Sub-identifiers start at 1, so the column at position 0 is column 1. MibText numbers the
    // columns in the same way.
    if (t->columns[i].kind == ColumnKind::Switch) return uint32_t(i + 1);
  }
  // No column has the number 0, so it can stand for "none".
  return 0;
}

// The enterprises node 1.3.6.1.4.1 with the enterprise number behind it: 32473 gives
// 1.3.6.1.4.1.32473. It has to name the same node as the "::= { enterprises N }" line in MibText,
// or the module would describe other OIDs than this one.
Oid ModuleRoot(uint32_t enterprise) {
  return {1, 3, 6, 1, 4, 1, enterprise};
}

const std::vector<NotificationDef>& Notifications() {
  return kNotifications;
}

// Compares all 32 bits of the id, so a bare event number without its upper bits finds nothing.
// Null means that the record has no notification.
const NotificationDef* FindNotification(uint32_t eventId) {
  for (const NotificationDef& n : kNotifications) {
    if (n.eventId == eventId) return &n;
  }
  return nullptr;
}

std::vector<uint32_t> TrapObjectArcs(TrapRecordKind kind) {
  switch (kind) {
    case TrapRecordKind::Blade:
      return {kTrapSeverityArc,    kTrapEnclosureNameArc,      kTrapBayArc,
              kTrapAlertNumberArc, kTrapAgentEnclosureNameArc, kTrapAgentBayArc};
    case TrapRecordKind::BladePresence:
      return {kTrapSeverityArc,    kTrapEnclosureNameArc,      kTrapBayArc,     kTrapPresenceArc,
              kTrapAlertNumberArc, kTrapAgentEnclosureNameArc, kTrapAgentBayArc};
    case TrapRecordKind::Enclosure:
      return {kTrapSeverityArc,    kTrapEnclosureNameArc,      kTrapBusAddressArc,
              kTrapAlertNumberArc, kTrapAgentEnclosureNameArc, kTrapAgentBayArc};
  }
  return {};
}

uint32_t TrapSeverity(uint32_t eventId) {
  return eventId >> 30;
}

std::string MibText(uint32_t enterprise) {
  std::string m;
  m += "RACK-AGENT-MIB DEFINITIONS ::= BEGIN\n\n";
  m += "-- The rack agent's inventory and health, one table per data area that the agent\n"
       "-- publishes, served by rack-snmp, which writes this text (option print-mib).\n\n";
  m += "IMPORTS\n"
       "    MODULE-IDENTITY, OBJECT-TYPE, NOTIFICATION-TYPE, Integer32, Unsigned32,\n"
       "    enterprises\n"
       "        FROM SNMPv2-SMI\n"
       "    TEXTUAL-CONVENTION, DisplayString, TruthValue, DateAndTime\n"
       "        FROM SNMPv2-TC\n"
       "    MODULE-COMPLIANCE, OBJECT-GROUP, NOTIFICATION-GROUP\n"
       "        FROM SNMPv2-CONF;\n\n";
  Append(&m,
         "rackAgentMIB MODULE-IDENTITY\n"
         "    LAST-UPDATED \"%s\"\n"
         "    ORGANIZATION \"rackagent\"\n"
         "    CONTACT-INFO\n"
         "        \"The rackagent project; rack-snmp(8) describes the subagent.\"\n"
         "    DESCRIPTION\n",
         kLastUpdated);
  m += Quoted(
           "The rack that a server blade's agent sees: its enclosures, fuses, units, blade, "
           "network connectors, power enclosures and supplies, and their overall "
           "condition. Each table holds the records of one data area, one row per record, "
           "indexed by the record's own index fields. The enterprise number " +
           std::to_string(enterprise) +
           " is a setting; the placeholder 32473 is the number reserved for documentation.") +
       "\n";
  for (const Revision& r : kRevisions) {
    Append(&m, "    REVISION     \"%s\"\n    DESCRIPTION\n", r.date);
    m += Quoted(r.description) + "\n";
  }
  Append(&m, "    ::= { enterprises %u }\n\n", enterprise);

  TextualConvention(&m, "RackCondition",
                    "A condition: other (no judgement made), ok, degraded or failed.",
                    Enumeration(kFieldMeaningCondition));
  TextualConvention(&m, "RackPresence", "Whether a part is there.",
                    Enumeration(kFieldMeaningPresence));
  TextualConvention(&m, "RackYesNo", "No or yes.", Enumeration(kFieldMeaningYesNo));
  TextualConvention(&m, "RackSwitchState",
                    "An enclosure's on/off state: on(3) or off(4); notRead(0) when the "
                    "enclosure's attribute that holds it could not be read.",
                    Enumeration(kFieldMeaningSwitchState));
  TextualConvention(&m, "RackFreshness",
                    "Whether the published data can be believed: current while a rack-host "
                    "runs, is not paused and published within the last two poll intervals; "
                    "stale when a running host has not published for longer; unknown when "
                    "no host answers, it is paused, starting or stopping, or nothing was "
                    "published since it started. (net-snmp's parser takes the word current "
                    "for a keyword, so the names carry a prefix.)",
                    "INTEGER { dataCurrent(1), dataStale(2), dataUnknown(3) }");
  TextualConvention(&m, "RackEventSeverity",
                    "The event type of a trap record in the agent's event log.",
                    "INTEGER { information(1), warning(2), error(3) }");

  Append(&m, "rackNotifications OBJECT IDENTIFIER ::= { rackAgentMIB %u }\n", kNotificationsArc);
  Append(&m, "rackObjects       OBJECT IDENTIFIER ::= { rackAgentMIB %u }\n", kObjectsArc);
  Append(&m, "rackConformance   OBJECT IDENTIFIER ::= { rackAgentMIB %u }\n", kConformanceArc);
  Append(&m, "rackStatus        OBJECT IDENTIFIER ::= { rackObjects %u }\n", kScalarsArc);
  Append(&m, "rackTrapObjects   OBJECT IDENTIFIER ::= { rackObjects %u }\n\n", kTrapObjectsArc);

  std::vector<std::string> objects;
  ObjectType(&m, "rackStatsMarker", "Integer32 (0..255)", "read-only",
             "The first byte of the agent's status value: always 22 once the agent published.",
             "rackStatus", kStatsMarkerArc);
  ObjectType(&m, "rackOverallCondition", "RackCondition", "read-only",
             "The overall condition of everything that the agent watches: other(1) until "
             "the first computation.",
             "rackStatus", kOverallConditionArc);
  ObjectType(&m, "rackPollInterval", "Unsigned32", "read-only",
             "The configured poll interval (the agent polls at least every 60 seconds).",
             "rackStatus", kPollIntervalArc, "", "seconds");
  ObjectType(&m, "rackSoftwareRevisions", "OCTET STRING (SIZE (0..3))", "read-only",
             "The first three bytes of the agent's software revisions value (1, 3, 0); the "
             "agent leaves the rest of it zero.",
             "rackStatus", kSoftwareRevisionsArc);
  ObjectType(&m, "rackDataState", "RackFreshness", "read-only",
             "Whether the rows of the tables and the scalars above can be believed, as the "
             "root's rack-host says; the rows stay as the agent last published them.",
             "rackStatus", kDataStateArc);
  ObjectType(&m, "rackDataStateReason", "DisplayString (SIZE (0..255))", "read-only",
             "Why the data is stale or unknown, in words; empty while it is current.", "rackStatus",
             kDataStateReasonArc);
  ObjectType(&m, "rackLastPublication", "DateAndTime", "read-only",
             "When the agent last published, in UTC; '0000000000000000'H when no publication "
             "is known (no host answers, or nothing was published since it started).",
             "rackStatus", kLastPublicationArc);
  ObjectType(&m, "rackHostRunning", "TruthValue", "read-only",
             "Whether a rack-host answers for the instance root that rack-snmp serves.",
             "rackStatus", kHostRunningArc);
  objects.insert(objects.end(), {"rackStatsMarker", "rackOverallCondition", "rackPollInterval",
                                 "rackSoftwareRevisions", "rackDataState", "rackDataStateReason",
                                 "rackLastPublication", "rackHostRunning"});

  for (const TableDef& t : Tables()) {
    std::string table = std::string(t.prefix) + "Table";
    std::string entry = std::string(t.prefix) + "Entry";
    std::string type = Capitalized(t.prefix) + "Entry";
    ObjectType(&m, table, "SEQUENCE OF " + type, "not-accessible",
               std::string(t.description) +
                   " Each row is one record that the agent "
                   "publishes in its data area " +
                   t.area + ".",
               "rackObjects", t.arc);
    std::vector<std::string> indexNames;
    for (size_t i = 0; i < t.indexCount; ++i) indexNames.push_back(ColumnName(t, t.columns[i]));
    ObjectType(&m, entry, type, "not-accessible",
               std::string("One record of ") + t.area + ", indexed by its own index fields.", table,
               1, "    INDEX       { " + NameList(indexNames, "                  ") + " }\n");
    m += type + " ::= SEQUENCE {\n";
    for (size_t i = 0; i < t.columnCount; ++i) {
      Append(&m, "    %-40s %s%s\n", ColumnName(t, t.columns[i]).c_str(),
             SequenceSyntaxOf(t.columns[i]).c_str(), i + 1 < t.columnCount ? "," : "");
    }
    m += "}\n\n";
    for (size_t i = 0; i < t.columnCount; ++i) {
      const Column& c = t.columns[i];
      bool isIndex = i < t.indexCount;
      const char* access = isIndex                        ? "not-accessible"
                           : c.kind == ColumnKind::Switch ? "read-write"
                                                          : "read-only";
      ObjectType(&m, ColumnName(t, c), SyntaxOf(c, isIndex), access,
                 c.description + CodesSentence(c), entry, uint32_t(i + 1), "",
                 c.meaning != nullptr ? c.meaning->unit : "");
      if (!isIndex) objects.push_back(ColumnName(t, c));
    }
  }

  const char* stringMeaning[3] = {"The trap's number: 1, 2 or 3.", "The trap's category: 4.",
                                  "The separator ' = '."};
  std::vector<std::string> trapObjects;
  for (size_t i = 0; i < kTrapStrings; ++i) {
    std::string text = i < 3 ? stringMeaning[i]
                             : "Value " + std::to_string(i - 2) +
                                   " of the trap's field list, as text; '0' where the list "
                                   "has no field.";
    ObjectType(&m, TrapStringName(i), "DisplayString (SIZE (0..127))", "accessible-for-notify",
               "Insertion string " + std::to_string(i) + " of the trap's event-log record. " + text,
               "rackTrapObjects", uint32_t(i + 1));
    trapObjects.push_back(TrapStringName(i));
  }
  for (const TrapObjectDef& o : kTrapObjects) {
    ObjectType(&m, o.name, o.syntax, "accessible-for-notify", o.description, "rackTrapObjects",
               o.arc);
    trapObjects.push_back(o.name);
  }

  std::vector<std::string> notificationNames;
  const char* stateObjects =
      "{ rackDataState, rackDataStateReason, rackLastPublication,\n"
      "                  rackHostRunning }";
  Append(&m,
         "rackDataNotCurrentNotification NOTIFICATION-TYPE\n    OBJECTS     %s\n"
         "    STATUS      current\n    DESCRIPTION\n",
         stateObjects);
  m += Quoted(
           "The data was current and is no longer: it went stale, or the host stopped, "
           "was paused or no longer answers. rackDataState and rackDataStateReason say "
           "which.") +
       "\n";
  Append(&m, "    ::= { rackNotifications %u }\n\n", kDataNotCurrentArc);
  Append(&m,
         "rackDataCurrentNotification NOTIFICATION-TYPE\n    OBJECTS     %s\n"
         "    STATUS      current\n    DESCRIPTION\n",
         stateObjects);
  m += Quoted("The data is current again after it was stale or unknown.") + "\n";
  Append(&m, "    ::= { rackNotifications %u }\n\n", kDataCurrentArc);
  notificationNames.insert(notificationNames.end(),
                           {"rackDataNotCurrentNotification", "rackDataCurrentNotification"});
  for (const NotificationDef& n : kNotifications) {
    std::vector<std::string> varbinds;
    for (uint32_t arc : TrapObjectArcs(n.record)) varbinds.push_back(FindTrapObject(arc)->name);
    for (size_t i = 0; i < kTrapStrings; ++i) varbinds.push_back(TrapStringName(i));
    char id[16];
    std::snprintf(id, sizeof(id), "0x%08X", n.eventId);
    Append(&m, "%s NOTIFICATION-TYPE\n    OBJECTS     { ", n.name);
    m += NameList(varbinds, "                  ") + " }\n    STATUS      current\n";
    m += "    DESCRIPTION\n" +
         Quoted(Capitalized(n.description) + ". Sent for each trap record " + id +
                " of the agent's event log, with what the record names and its fifteen "
                "insertion strings.") +
         "\n";
    Append(&m, "    ::= { rackNotifications %u }\n\n", NotificationArc(n.eventId));
    notificationNames.push_back(n.name);
  }

  m += "rackGroups      OBJECT IDENTIFIER ::= { rackConformance 1 }\n"
       "rackCompliances OBJECT IDENTIFIER ::= { rackConformance 2 }\n\n";
  Group(&m, "rackObjectGroup", "OBJECT-GROUP", "OBJECTS", objects, "The rack's status and tables.",
        1);
  Group(&m, "rackTrapObjectGroup", "OBJECT-GROUP", "OBJECTS", trapObjects,
        "The objects that the notifications carry.", 2);
  Group(&m, "rackNotificationGroup", "NOTIFICATION-GROUP", "NOTIFICATIONS", notificationNames,
        "The notifications of the agent's trap records and of the data's state.", 3);
  m += "rackCompliance MODULE-COMPLIANCE\n    STATUS      current\n    DESCRIPTION\n" +
       Quoted("What rack-snmp implements.") +
       "\n    MODULE      -- this module\n"
       "        MANDATORY-GROUPS { rackObjectGroup, rackTrapObjectGroup,\n"
       "                           rackNotificationGroup }\n    ::= { rackCompliances 1 }\n\n";
  m += "END\n";
  return m;
}

}  // namespace racksnmp
