// The agent's event-log trap records as SNMP notifications: one NOTIFICATION-TYPE per
// trap identifier, carrying the record's fifteen insertion strings as varbinds.
#ifndef RACK_SNMP_RACK_NOTIFICATIONS_H
#define RACK_SNMP_RACK_NOTIFICATIONS_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "rack_mib.h"

namespace racksnmp {

// The source of the agent's trap records in the event log.
constexpr const char* kTrapSource = "Zududi Didoza";

struct TrapRecord {
  std::string source;
  uint32_t eventId = 0;
  std::vector<std::string> strings;
};

struct Notification {
  Oid trapOid;                                      // the value of snmpTrapOID.0
  std::vector<std::pair<Oid, std::string>> values;  // rackTrapString0.0 .. rackTrapString14.0
};

// The notification of a trap record. False for a record that is not one of the agent's
// trap records (another source, an identifier without a notification, not fifteen
// strings): nothing is sent for it. A string longer than the objects allow is cut.
bool NotificationFor(const TrapRecord& record, uint32_t enterprise, Notification* out);

}  // namespace racksnmp

#endif
