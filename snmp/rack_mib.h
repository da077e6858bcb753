// The rack's MIB module: one table per data area, a column for every named field of
// the published records, the status scalars and the notifications of the trap records.
// The column tables here are the one source of the MIB text (`rack-snmp --print-mib`
// writes snmp/mib/RACK-AGENT-MIB.txt from them) and of the decoding that serves it, so
// the module and the agent cannot disagree. Sub-identifiers are a published interface:
// columns are numbered by their position in their table and are only ever appended.
#ifndef RACK_SNMP_RACK_MIB_H
#define RACK_SNMP_RACK_MIB_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct FieldMeaning;  // table_records.h

namespace racksnmp {

// The placeholder enterprise number (RFC 5612's number for documentation), used until
// one is assigned; the build setting RACK_SNMP_ENTERPRISE and `--enterprise` change it.
constexpr uint32_t kPlaceholderEnterprise = 32473;

using Oid = std::vector<uint32_t>;

enum class ColumnKind {
  Integer,    // signed 32-bit, -1 for no value
  Condition,  // RackCondition
  Presence,   // RackPresence
  YesNo,      // RackYesNo
  Switch,     // the enclosure's on/off state, the one writable object
  Byte,       // one unsigned byte
  Text,       // fixed-width text, up to its first NUL
  Octets,     // raw bytes
};

struct Column {
  const char* field;  // the record's field name
  size_t offset;
  size_t width;
  ColumnKind kind;
  const char* description;
  bool anyBytes;  // a Text that may hold any byte but NUL: OCTET STRING, not DisplayString
  const FieldMeaning* meaning;  // the field's meaning in the record layout: unit and codes
};

struct TableDef {
  const char* area;    // data area key name and value-name word
  const char* prefix;  // MIB descriptor prefix: <prefix>Table, <prefix>Entry, <prefix><Field>
  uint32_t arc;        // under rackObjects
  size_t recordSize;
  size_t indexCount;  // the leading columns that index the rows
  const Column* columns;
  size_t columnCount;
  const char* description;
};

// The eleven tables, in arc order: each published field of the record's layout
// (kRecordLayouts of table_records.h) in the layout's order, with what it means here.
const std::vector<TableDef>& Tables();
// Fields of a layout that the module gives no meaning, and meanings of no field: empty
// when the module covers the layouts exactly.
const std::vector<std::string>& LayoutProblems();
const TableDef* FindTable(const char* area);

// Arcs below the module identity.
constexpr uint32_t kObjectsArc = 1;        // rackObjects
constexpr uint32_t kNotificationsArc = 0;  // rackNotifications
constexpr uint32_t kConformanceArc = 3;    // rackConformance
// Below rackObjects.
constexpr uint32_t kScalarsArc = 1;       // rackStatus
constexpr uint32_t kTrapObjectsArc = 20;  // rackTrapObjects
// Below rackStatus.
constexpr uint32_t kStatsMarkerArc = 1;
constexpr uint32_t kOverallConditionArc = 2;
constexpr uint32_t kPollIntervalArc = 3;
constexpr uint32_t kSoftwareRevisionsArc = 4;
// Whether the published data can be believed, from the running rack-host.
constexpr uint32_t kDataStateArc = 5;        // rackDataState
constexpr uint32_t kDataStateReasonArc = 6;  // rackDataStateReason
constexpr uint32_t kLastPublicationArc = 7;  // rackLastPublication
constexpr uint32_t kHostRunningArc = 8;      // rackHostRunning
// RackDataState.
constexpr uint32_t kDataCurrent = 1;
constexpr uint32_t kDataStale = 2;
constexpr uint32_t kDataUnknown = 3;
// The notifications of the data's state below rackNotifications; no trap identifier's
// low 16 bits are this small.
constexpr uint32_t kDataNotCurrentArc = 1;  // rackDataNotCurrentNotification
constexpr uint32_t kDataCurrentArc = 2;     // rackDataCurrentNotification

// The column of the CommonEnclosure table that a SET may write.
uint32_t SwitchColumn();

// The module's root: 1.3.6.1.4.1.<enterprise>.
Oid ModuleRoot(uint32_t enterprise);

// What a trap record's raw data holds, and so which named objects its notification
// carries beside the fifteen strings.
enum class TrapRecordKind {
  Blade,          // a ServerBlade record: the enclosure, the bay
  BladePresence,  // the same, with the blade's presence
  Enclosure,      // a CommonEnclosure record: the enclosure's name and bus address
};

// A trap record's identifier and the notification that carries it.
struct NotificationDef {
  uint32_t eventId;
  const char* name;
  TrapRecordKind record;
  const char* description;
};
const std::vector<NotificationDef>& Notifications();
const NotificationDef* FindNotification(uint32_t eventId);
// The notification's arc below rackNotifications: the identifier's low 16 bits.
inline uint32_t NotificationArc(uint32_t eventId) {
  return eventId & 0xFFFF;
}
// Fifteen varbind objects, rackTrapString0 .. rackTrapString14, below rackTrapObjects
// (arcs 1 to 15), then the named objects of the notifications.
constexpr size_t kTrapStrings = 15;
constexpr size_t kTrapStringMax = 127;
enum TrapObjectArc : uint32_t {
  kTrapSeverityArc = 16,       // rackTrapSeverity: the record's event type
  kTrapEnclosureNameArc = 17,  // rackTrapEnclosureName: the record's listName
  kTrapBayArc = 18,            // rackTrapBay: a blade record's bayNumber
  kTrapPresenceArc = 19,       // rackTrapPresence: a blade record's present
  kTrapBusAddressArc = 20,     // rackTrapBusAddress: an enclosure record's busAddress
  kTrapAlertNumberArc = 21,    // rackTrapAlertNumber: the record's lastAlertNumber
  // The sender: the agent's own blade as published, which tells the blades of a fleet apart.
  kTrapAgentEnclosureNameArc = 22,  // rackTrapAgentEnclosureName: its enclosure's listName
  kTrapAgentBayArc = 23,            // rackTrapAgentBay: its bayNumber
};
// The named objects that a notification of the kind carries, in varbind order.
std::vector<uint32_t> TrapObjectArcs(TrapRecordKind kind);
// rackTrapSeverity of an identifier (its top two bits): 1 information, 2 warning,
// 3 error; 0 for success, which no trap record has.
uint32_t TrapSeverity(uint32_t eventId);

// The module's text (SMIv2, importing from SNMPv2-SMI, SNMPv2-TC and SNMPv2-CONF).
std::string MibText(uint32_t enterprise);

}  // namespace racksnmp

#endif
