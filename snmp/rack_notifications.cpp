// Trap records to notifications.
#include "rack_notifications.h"

namespace racksnmp {

bool NotificationFor(const TrapRecord& record, uint32_t enterprise, Notification* out) {
  // Requiring exactly fifteen strings keeps the indexing below in range. Both checks run before
  // out is written, so a false return leaves it untouched.
  if (record.source != kTrapSource || record.strings.size() != kTrapStrings) return false;
  if (FindNotification(record.eventId) == nullptr) return false;
  Oid root = ModuleRoot(enterprise);
  *out = Notification();
  out->trapOid = root;
  out->trapOid.insert(out->trapOid.end(), {kNotificationsArc, NotificationArc(record.eventId)});
  for (size_t i = 0; i < kTrapStrings; ++i) {
    Oid name = root;
    // Arcs count from 1: rackTrapString0 gets arc 1, and the last 0 marks a scalar's instance.
    name.insert(name.end(), {kObjectsArc, kTrapObjectsArc, uint32_t(i + 1), 0});
    out->values.emplace_back(std::move(name), record.strings[i].substr(0, kTrapStringMax));
  }
  return true;
}

}  // namespace racksnmp
