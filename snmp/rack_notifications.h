// The agent's event-log trap records as SNMP notifications: one NOTIFICATION-TYPE per
// trap identifier, carrying what the record names (the enclosure, the bay, the
// severity) and the record's fifteen insertion strings as varbinds.
#ifndef RACK_SNMP_RACK_NOTIFICATIONS_H
#define RACK_SNMP_RACK_NOTIFICATIONS_H

#include <cstdint>
#include <string>
#include <vector>

#include "rack_mib.h"
#include "rack_view.h"

namespace racksnmp {

// The source of the agent's trap records in the event log.
constexpr const char* kTrapSource = "Zududi Didoza";

struct TrapRecord {
  std::string source;
  uint32_t eventId = 0;
  std::vector<std::string> strings;
  std::vector<uint8_t> data;  // the raw data: area number, length, the record's bytes
};

struct Notification {
  Oid trapOid;               // the value of snmpTrapOID.0
  std::vector<Cell> values;  // the named objects, then rackTrapString0.0 .. 14.0
};

// The agent's own blade as its published blade record gives it, which every notification
// of a trap record names as its sender: empty and 0 before a record is published.
struct AgentBlade {
  std::string enclosureName;
  int32_t bay = 0;
};
AgentBlade AgentBladeOf(const Snapshot& snapshot);

// The notification of a trap record, sent by the agent of `self`. False for a record that is not
// one of the agent's trap records (another source, an identifier without a notification, not
// fifteen strings, raw data that is not the record of its identifier's kind): nothing is sent for
// it. A string longer than the objects allow is cut.
bool NotificationFor(const TrapRecord& record, uint32_t enterprise, Notification* out,
                     const AgentBlade& self = {});

// The notification that a change of the data's state from `before` to `now` (RackDataState
// values) sends: rackDataNotCurrentNotification when current data stops being current,
// rackDataCurrentNotification when data that was not current becomes current; false for
// any other change, and for none.
bool DataStateNotification(uint32_t before, const DataFreshness& now, uint32_t enterprise,
                           Notification* out);

}  // namespace racksnmp

#endif
