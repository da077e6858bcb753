// The data areas: the suite-wide table of data-area paths below
// HKEY_LOCAL_MACHINE\SYSTEM, indexed by data-area number, and the rack agent's areas in
// one list. The agent writes them; rackctl, rack-exporter and rack-snmp read them, and
// every one of them takes the areas from this list: a new area is one line.
#ifndef RACK_DATA_AREAS_H
#define RACK_DATA_AREAS_H

#include <cstring>

#include "table_records.h"

// Rows of the table: one per data-area number, 0 to 131.
#define DATA_AREA_ROWS 132
// A row: an ASCII path of at most 128 characters, NUL-padded to the end of the row.
#define DATA_AREA_PATH_SIZE 129

// The rack's own key, the parent of the areas, without records of its own: its path below
// SYSTEM and below HKEY_LOCAL_MACHINE.
#define DATA_AREA_RACK 24u
#define RACK_AREA_PATH "OrvaneServer\\Rack"
#define RACK_KEY_PATH "SYSTEM\\" RACK_AREA_PATH

// X(NAME, Word, number, capacity, arc, prefix), in the order of publication:
//   NAME      DATA_AREA_NAME is the area's number; its record is NAME_RECORD_FIELDS and
//             NAME_RECORD_SIZE of table_records.h, its type WordRecord
//   Word      the area's key below the rack key, and the word of its value names (the
//             word and three upper-case hex digits)
//   number    the data-area number, the row of the path table
//   capacity  the most records the agent publishes in the area
//   arc       the area's table below the MIB module's tables (rack-snmp)
//   prefix    the name prefix of the area's metric families (rack-exporter)
// clang-format off
#define DATA_AREAS(X) \
  X(ASSET,                 Asset,                25,  1,                                          2,  "rack_")                  \
  X(COMMON_ENCLOSURE,      CommonEnclosure,      26,  MAX_ENCLOSURES,                             3,  "rack_enclosure_")        \
  X(SERVER_ENCLOSURE,      ServerEnclosure,      36,  1,                                          8,  "rack_server_enclosure_") \
  X(POWER_ENCLOSURE,       PowerEnclosure,       37,  MAX_ENCLOSURES,                             11, "rack_power_enclosure_")  \
  X(SERVER_BLADE,          ServerBlade,          41,  1,                                          9,  "rack_blade_")            \
  X(COMMON_ENCLOSURE_TEMP, CommonEnclosureTemp,  27,  MAX_ENCLOSURES * MAX_TEMP_RECORDS,          4,  "rack_temp_")             \
  X(COMMON_ENCLOSURE_FAN,  CommonEnclosureFan,   28,  MAX_ENCLOSURES * MAX_FAN_RECORDS,           5,  "rack_fan_")              \
  X(COMMON_ENCLOSURE_FUSE, CommonEnclosureFuse,  29,  MAX_ENCLOSURES * MAX_FUSE_RECORDS,          6,  "rack_fuse_")             \
  X(COMMON_ENCLOSURE_FRU,  CommonEnclosureFru,   131, MAX_ENCLOSURES * MAX_FRU_RECORDS,           7,  "rack_fru_")              \
  X(NET_CONNECTOR,         NetConnector,         43,  MAX_ENCLOSURES * MAX_NET_CONNECTOR_RECORDS, 10, "rack_net_connector_")    \
  X(POWER_SUPPLY,          PowerSupply,          42,  MAX_ENCLOSURES * MAX_POWER_SUPPLY_RECORDS,  12, "rack_power_supply_")
// clang-format on

// The numbers: DATA_AREA_ASSET, DATA_AREA_COMMON_ENCLOSURE, ...
enum : DWORD {
#define DATA_AREA_NUMBER(NAME, Word, number, capacity, arc, prefix) DATA_AREA_##NAME = number,
  DATA_AREAS(DATA_AREA_NUMBER)
#undef DATA_AREA_NUMBER
};

// The record layouts, one per area in the list's order.
#define RECORD_FIELD_TABLE(NAME, Word, number, capacity, arc, prefix) \
  inline constexpr RecordField k##Word##RecordFields[] = {            \
      NAME##_RECORD_FIELDS(RECORD_FIELD_ENTRY, Word##Record)};
DATA_AREAS(RECORD_FIELD_TABLE)
#undef RECORD_FIELD_TABLE

#define RECORD_LAYOUT_ENTRY(NAME, Word, number, capacity, arc, prefix) \
  RecordLayout{#Word, sizeof(Word##Record), k##Word##RecordFields,     \
               sizeof(k##Word##RecordFields) / sizeof(RecordField)},
inline constexpr RecordLayout kRecordLayouts[] = {DATA_AREAS(RECORD_LAYOUT_ENTRY)};
#undef RECORD_LAYOUT_ENTRY

struct DataArea {
  DWORD number;
  const char* word;  // the key's name and the value names' word
  const RecordLayout* layout;
  DWORD capacity;
  DWORD mibArc;
  const char* metricPrefix;
};

// Positions in the list.
enum DataAreaPosition {
#define DATA_AREA_POSITION(NAME, Word, number, capacity, arc, prefix) DATA_AREA_POSITION_##NAME,
  DATA_AREAS(DATA_AREA_POSITION)
#undef DATA_AREA_POSITION
};

#define DATA_AREA_ENTRY(NAME, Word, number, capacity, arc, prefix) \
  DataArea{number, #Word, &kRecordLayouts[DATA_AREA_POSITION_##NAME], capacity, arc, prefix},
inline constexpr DataArea kDataAreas[] = {DATA_AREAS(DATA_AREA_ENTRY)};
#undef DATA_AREA_ENTRY

// The most records one area holds.
inline constexpr DWORD kMaxAreaRecords = [] {
  DWORD most = 0;
  for (const DataArea& area : kDataAreas) most = area.capacity > most ? area.capacity : most;
  return most;
}();

// The area of a number, or null.
constexpr const DataArea* FindDataArea(DWORD number) {
  for (const DataArea& area : kDataAreas)
    if (area.number == number) return &area;
  return nullptr;
}

// The area of a word (as spelled in the list), or null.
inline const DataArea* FindDataArea(const char* word) {
  for (const DataArea& area : kDataAreas)
    if (std::strcmp(area.word, word) == 0) return &area;
  return nullptr;
}

#endif
