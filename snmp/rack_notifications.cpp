// Trap records to notifications.
#include "rack_notifications.h"

#include <cstddef>
#include <cstring>

#include "data_areas.h"
#include "table_records.h"

namespace racksnmp {
namespace {

// Data-area numbers of the records that trap records carry.
constexpr uint16_t kServerBladeArea = 41;
constexpr uint16_t kCommonEnclosureArea = 26;

uint32_t Word16(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8;
}

uint32_t Word32(const uint8_t* p) {
  return Word16(p) | Word16(p + 2) << 16;
}

// The record in the raw data, when it is a record of the area and of its size.
const uint8_t* RecordOf(const std::vector<uint8_t>& data, uint16_t area, size_t size) {
  if (data.size() != 4 + size || Word16(data.data()) != area || Word16(data.data() + 2) != size)
    return nullptr;
  return data.data() + 4;
}

Cell Integer(const Oid& name, int64_t value) {
  return {name, CellType::Integer, value, {}};
}

Cell Text(const Oid& name, const uint8_t* field, size_t width) {
  return {name, CellType::Octets, 0, FieldText(field, width)};
}

}  // namespace

AgentBlade AgentBladeOf(const Snapshot& snapshot) {
  AgentBlade self;
  auto found = snapshot.records.find(kDataAreas[DATA_AREA_POSITION_SERVER_BLADE].word);
  if (found == snapshot.records.end()) return self;
  for (const std::vector<uint8_t>& r : found->second) {
    if (r.size() != sizeof(ServerBladeRecord)) continue;
    self.enclosureName = FieldText(r.data() + offsetof(ServerBladeRecord, listName), 32);
    self.bay = int32_t(Word32(r.data() + offsetof(ServerBladeRecord, bayNumber)));
    break;
  }
  return self;
}

bool NotificationFor(const TrapRecord& record, uint32_t enterprise, Notification* out,
                     const AgentBlade& self) {
  if (record.source != kTrapSource || record.strings.size() != kTrapStrings) return false;
  const NotificationDef* def = FindNotification(record.eventId);
  if (def == nullptr) return false;
  bool blade = def->record != TrapRecordKind::Enclosure;
  const uint8_t* r =
      blade ? RecordOf(record.data, kServerBladeArea, sizeof(ServerBladeRecord))
            : RecordOf(record.data, kCommonEnclosureArea, sizeof(CommonEnclosureRecord));
  if (r == nullptr) return false;

  Oid root = ModuleRoot(enterprise);
  auto object = [&](uint32_t arc) {
    Oid name = root;
    name.insert(name.end(), {kObjectsArc, kTrapObjectsArc, arc, 0});
    return name;
  };
  *out = Notification();
  out->trapOid = root;
  out->trapOid.insert(out->trapOid.end(), {kNotificationsArc, NotificationArc(record.eventId)});
  for (uint32_t arc : TrapObjectArcs(def->record)) {
    Oid name = object(arc);
    switch (arc) {
      case kTrapSeverityArc:
        out->values.push_back(Integer(name, TrapSeverity(record.eventId)));
        break;
      case kTrapEnclosureNameArc:
        out->values.push_back(blade
                                  ? Text(name, r + offsetof(ServerBladeRecord, listName), 32)
                                  : Text(name, r + offsetof(CommonEnclosureRecord, listName), 32));
        break;
      case kTrapBayArc:
        out->values.push_back(
            Integer(name, int32_t(Word32(r + offsetof(ServerBladeRecord, bayNumber)))));
        break;
      case kTrapPresenceArc:
        out->values.push_back(
            Integer(name, int32_t(Word32(r + offsetof(ServerBladeRecord, present)))));
        break;
      case kTrapBusAddressArc:
        out->values.push_back(
            Integer(name, Word32(r + offsetof(CommonEnclosureRecord, busAddress)) & 0xFFFF));
        break;
      case kTrapAgentEnclosureNameArc:
        out->values.push_back({name, CellType::Octets, 0, self.enclosureName});
        break;
      case kTrapAgentBayArc:
        out->values.push_back(Integer(name, self.bay));
        break;
      case kTrapAlertNumberArc:
        out->values.push_back(Integer(
            name, int32_t(Word32(r + (blade ? offsetof(ServerBladeRecord, lastAlertNumber)
                                            : offsetof(CommonEnclosureRecord, lastAlertNumber))))));
        break;
    }
  }
  for (size_t i = 0; i < kTrapStrings; ++i) {
    out->values.push_back({object(uint32_t(i + 1)), CellType::Octets, 0,
                           record.strings[i].substr(0, kTrapStringMax)});
  }
  return true;
}

bool DataStateNotification(uint32_t before, const DataFreshness& now, uint32_t enterprise,
                           Notification* out) {
  bool wasCurrent = before == kDataCurrent;
  bool isCurrent = now.state == kDataCurrent;
  if (wasCurrent == isCurrent) return false;
  *out = Notification();
  out->trapOid = ModuleRoot(enterprise);
  out->trapOid.insert(out->trapOid.end(),
                      {kNotificationsArc, isCurrent ? kDataCurrentArc : kDataNotCurrentArc});
  out->values = FreshnessCells(now, enterprise);
  return true;
}

}  // namespace racksnmp
