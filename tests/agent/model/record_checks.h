// The invariants that every built record keeps, checked field by field through the
// record layouts (table_records.h): reserved bytes are zero and no-value fields
// hold FIELD_NO_VALUE. Used by the builder tests and the builders' fuzz target.
#ifndef RACK_TEST_RECORD_CHECKS_H
#define RACK_TEST_RECORD_CHECKS_H

#include <cstring>
#include <string>

#include "data_areas.h"
#include "table_records.h"

namespace modeltest {

// "" when every reserved and no-value field of the record holds its value, else the
// first field that does not, named after `where`.
template <typename Record, size_t N>
std::string BrokenField(const RecordField (&fields)[N], const Record& record,
                        const std::string& where) {
  const BYTE* bytes = reinterpret_cast<const BYTE*>(&record);
  for (const RecordField& f : fields) {
    for (DWORD i = 0; i < f.width; ++i) {
      BYTE expected = 0;
      if (f.kind == RECORD_FIELD_NoValue) {
        expected = 0xFF;
      } else if (f.kind != RECORD_FIELD_Reserved) {
        break;
      }
      if (bytes[f.offset + i] != expected) return where + "." + f.name;
    }
  }
  return "";
}

// The same for every record of the enclosures that a publication would write.
inline std::string BrokenRecordField(const EnclosureRecord* enclosures, DWORD count) {
  std::string broken;
  auto check = [&](const auto& fields, const auto& record, const std::string& where) {
    if (broken.empty()) broken = BrokenField(fields, record, where);
  };
  for (DWORD e = 0; e < count && e < MAX_ENCLOSURES; ++e) {
    const EnclosureRecord& r = enclosures[e];
    const std::string at = "enclosure " + std::to_string(e) + " ";
    check(kCommonEnclosureRecordFields, r.commonEnclosure, at + "commonEnclosure");
    for (DWORD i = 0; i < r.tempCount && i < MAX_TEMP_RECORDS; ++i)
      check(kCommonEnclosureTempRecordFields, r.temps[i], at + "temps");
    for (DWORD i = 0; i < r.fanCount && i < MAX_FAN_RECORDS; ++i)
      check(kCommonEnclosureFanRecordFields, r.fans[i], at + "fans");
    for (DWORD i = 0; i < r.fuseCount && i < MAX_FUSE_RECORDS; ++i)
      check(kCommonEnclosureFuseRecordFields, r.fuses[i], at + "fuses");
    for (DWORD i = 0; i < r.fruCount && i < MAX_FRU_RECORDS; ++i)
      check(kCommonEnclosureFruRecordFields, r.frus[i], at + "frus");
    if (r.isServerEnclosure != 0) {
      check(kServerEnclosureRecordFields, r.serverEnclosure, at + "serverEnclosure");
      check(kServerBladeRecordFields, r.serverBlade, at + "serverBlade");
    }
    for (DWORD i = 0; i < r.netConnectorCount && i < MAX_NET_CONNECTOR_RECORDS; ++i)
      check(kNetConnectorRecordFields, r.netConnectors[i], at + "netConnectors");
    if (r.isPowerEnclosure != 0) {
      check(kPowerEnclosureRecordFields, r.powerEnclosure, at + "powerEnclosure");
      for (DWORD i = 0; i < r.powerSupplyCount && i < MAX_POWER_SUPPLY_RECORDS; ++i)
        check(kPowerSupplyRecordFields, r.powerSupplies[i], at + "powerSupplies");
    }
  }
  return broken;
}

}  // namespace modeltest

#endif
