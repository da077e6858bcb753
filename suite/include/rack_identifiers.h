// The message identifiers of the agent: those it reports through the utility library's
// OrvMgmtReportError, and those of the event-log trap records of enclosure alerts. One row
// each; the agent's constants, the trap records' table, the event types of both, the
// names that rackctl shows and the MIB's notifications are all made from these rows, so a
// new identifier is one line. It lives with the utility library, which types every
// report by the rule below and which the agent sits on; the agent, rack-host, rackctl and
// rack-snmp include it (the agent's contract, rackagent.h, does).
#ifndef RACK_IDENTIFIERS_H
#define RACK_IDENTIFIERS_H

#include <iterator>

#include "rack_platform.h"

// The event type of any message identifier: its top two bits, 0 success, 1 information,
// 2 warning, 3 error. The reports and the trap records are typed by this one rule.
inline constexpr WORD MessageEventType(DWORD id) {
  switch (id >> 30) {
    case 0:
      return EVENTLOG_SUCCESS;
    case 1:
      return EVENTLOG_INFORMATION_TYPE;
    case 2:
      return EVENTLOG_WARNING_TYPE;
    default:
      return EVENTLOG_ERROR_TYPE;
  }
}

// ---- reports ------------------------------------------------------------------------------
// X(name, identifier, meaning)
#define RACK_REPORT_IDENTIFIERS(X)                                                               \
  X(REPORT_SYSTEM_KEY_OPEN_FAILED, 0x84351601u,                                                  \
    "\"SYSTEM\" under HKEY_LOCAL_MACHINE cannot be opened")                                      \
  X(REPORT_DATA_AREA_CREATE_FAILED, 0x84351602u, "a data-area key cannot be created")            \
  X(REPORT_KEY_OPEN_FAILED, 0x84351603u,                                                         \
    "a key cannot be opened: \"ORVRACK\" at start, a data-area key when publishing")             \
  X(REPORT_TIMEOUT_READ_FAILED, 0x84351604u, "\"Timeout\" cannot be read")                       \
  X(REPORT_TIMEOUT_NOT_DWORD, 0x84351605u, "\"Timeout\" is not a REG_DWORD")                     \
  X(REPORT_EVENT_CREATE_FAILED, 0x84351606u, "an event cannot be created at start")              \
  X(REPORT_COMMAND_SIGNAL_FAILED, 0x84351607u, "a command cannot be signalled to the worker")    \
  X(REPORT_THREAD_CREATE_FAILED, 0x84351608u, "the worker thread cannot be created")             \
  X(REPORT_EXIT_POST_FAILED, 0x84351609u, "posting the exit command failed at stop")             \
  X(REPORT_WAIT_FAILED, 0x8435160Au, "the worker's wait failed")                                 \
  X(REPORT_COMMAND_NOT_ACKNOWLEDGED, 0x8435160Bu, "no acknowledgement of a command within 10 s") \
  X(REPORT_BAD_COMMAND, 0x8435160Cu, "a command value outside 1 to 5")                           \
  X(REPORT_SET_NOT_SETTABLE, 0x84351632u, "SNMP set of an object that is not the settable one")  \
  X(REPORT_SET_FAILED, 0x84351633u, "SNMP set refused or failed")                                \
  X(REPORT_SET_NOT_RUNNING, 0x84351634u, "SNMP set while the agent is not running")              \
  X(REPORT_ALERTS_DROPPED, 0x84351640u,                                                          \
    "alerts were dropped for newer ones while the alert queue was full; the code counts them")   \
  X(REPORT_SECTION_UNMAPPED, 0x84351641u,                                                        \
    "the shared section \"rckData\" cannot be mapped at start; the code is the system error")

// ---- event-log trap records ---------------------------------------------------------------
// X(name, identifier, string 0, field list, record, notification, what it says)
//   field list   the agent's TrapFieldList of the record's strings 3 to 14
//   record       BLADE: a ServerBlade record (area 41); ENCLOSURE: a CommonEnclosure
//                record (area 26), built for an enclosure the agent does not know
//   notification the MIB's name of the notification that carries the record
// Event 1 of an enclosure alert gives one of the four blade faults, event 2 the blade
// trap, events 19 and 20 (detail 14) the blade's presence, events 9 and 10 the presence
// of an unknown enclosure.
#define RACK_TRAP_IDENTIFIERS(X)                                                                   \
  X(TRAP_BLADE_ALERT, 0x84350490u, "1", BladeTrapFieldsShort, BLADE, rackBladeAlertNotification,   \
    "the blade reported a trap")                                                                   \
  X(TRAP_BLADE_FAULT_1, 0xC435048Cu, "1", BladeTrapFieldsShort, BLADE,                             \
    rackBladeFault1Notification, "the blade reported fault flag 1 (detail 0)")                     \
  X(TRAP_BLADE_FAULT_2, 0xC435048Du, "1", BladeTrapFieldsShort, BLADE,                             \
    rackBladeFault2Notification, "the blade reported fault flag 2 (detail 1)")                     \
  X(TRAP_BLADE_FAULT_4, 0xC435048Eu, "1", BladeTrapFieldsShort, BLADE,                             \
    rackBladeFault4Notification, "the blade reported fault flag 4 (detail 2)")                     \
  X(TRAP_BLADE_FAULT_3, 0xC435048Fu, "1", BladeTrapFieldsShort, BLADE,                             \
    rackBladeFault3Notification, "the blade reported fault flag 3 (detail 3)")                     \
  X(TRAP_BLADE_REMOVED, 0x84350492u, "2", BladeTrapFieldsLong, BLADE, rackBladeAbsentNotification, \
    "the blade was removed")                                                                       \
  X(TRAP_BLADE_INSERTED, 0x44350493u, "3", BladeTrapFieldsLong, BLADE,                             \
    rackBladePresentNotification, "the blade was inserted")                                        \
  X(TRAP_ENCLOSURE_BACK, 0x44350479u, "2", EnclosureTrapFields, ENCLOSURE,                         \
    rackEnclosurePresence2Notification, "an enclosure the agent does not know is on the bus")      \
  X(TRAP_ENCLOSURE_GONE, 0x4435047Au, "3", EnclosureTrapFields, ENCLOSURE,                         \
    rackEnclosurePresence3Notification, "an enclosure the agent does not know left the bus")

#define RACK_IDENTIFIER_REPORT_CONSTANT(name, id, meaning) inline constexpr DWORD name = id;
RACK_REPORT_IDENTIFIERS(RACK_IDENTIFIER_REPORT_CONSTANT)
#undef RACK_IDENTIFIER_REPORT_CONSTANT
#define RACK_IDENTIFIER_TRAP_CONSTANT(name, id, string0, fields, record, notification, meaning) \
  inline constexpr DWORD name = id;
RACK_TRAP_IDENTIFIERS(RACK_IDENTIFIER_TRAP_CONSTANT)
#undef RACK_IDENTIFIER_TRAP_CONSTANT

// One identifier as the tools show it.
enum class RackIdentifierKind { Report, BladeTrap, EnclosureTrap };

struct RackIdentifier {
  DWORD id;
  const char* name;     // the constant's name, "REPORT_..." or "TRAP_..."
  const char* meaning;  // what a report means, or what a trap says
  RackIdentifierKind kind;
  const char* notification;  // a trap's notification in the MIB; null for a report
  WORD eventType() const { return MessageEventType(id); }
};

#define RACK_IDENTIFIER_REPORT_ENTRY(name, id, meaning) \
  {id, #name, meaning, RackIdentifierKind::Report, nullptr},
#define RACK_IDENTIFIER_TRAP_KIND_BLADE RackIdentifierKind::BladeTrap
#define RACK_IDENTIFIER_TRAP_KIND_ENCLOSURE RackIdentifierKind::EnclosureTrap
#define RACK_IDENTIFIER_TRAP_ENTRY(name, id, string0, fields, record, notification, meaning) \
  {id, #name, meaning, RACK_IDENTIFIER_TRAP_KIND_##record, #notification},
inline constexpr RackIdentifier kRackIdentifiers[] = {RACK_REPORT_IDENTIFIERS(
    RACK_IDENTIFIER_REPORT_ENTRY) RACK_TRAP_IDENTIFIERS(RACK_IDENTIFIER_TRAP_ENTRY)};
#undef RACK_IDENTIFIER_REPORT_ENTRY
#undef RACK_IDENTIFIER_TRAP_ENTRY

// The row of an identifier, or null for one that the agent neither reports nor records.
inline constexpr const RackIdentifier* FindRackIdentifier(DWORD id) {
  for (const RackIdentifier& row : kRackIdentifiers) {
    if (row.id == id) return &row;
  }
  return nullptr;
}

// No identifier has two rows.
inline constexpr bool RackIdentifiersUnique() {
  for (size_t i = 0; i < std::size(kRackIdentifiers); ++i) {
    for (size_t j = i + 1; j < std::size(kRackIdentifiers); ++j) {
      if (kRackIdentifiers[i].id == kRackIdentifiers[j].id) return false;
    }
  }
  return true;
}
static_assert(RackIdentifiersUnique(), "an identifier listed twice");

#endif
