// The event-log trap records. Strings are built in fixed buffers (fifteen slots of 128
// bytes, one scratch buffer of 512); every record opens and closes its own log handle,
// and its raw data lives only for the one record.
#include "alerts/trap_records.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "publish/data_area_keys.h"

// clang-format off
constexpr TrapFieldList BladeTrapFieldsShort = {
    {236, TRAP_FIELD_TEXT32},  // rackAttribute2
    {268, TRAP_FIELD_TEXT32},  // rackAttribute5
    {108, TRAP_FIELD_TEXT32},  // enclosureAttribute3
    {12, TRAP_FIELD_INT},      // bayNumber
    {172, TRAP_FIELD_TEXT32},  // partNumber
    {204, TRAP_FIELD_TEXT32},  // listName
    {72, TRAP_FIELD_INT},      // lastAlertNumber
    {0, TRAP_FIELD_NONE}, {0, TRAP_FIELD_NONE}, {0, TRAP_FIELD_NONE},
    {0, TRAP_FIELD_NONE}, {0, TRAP_FIELD_NONE},
};

// The extra enclosureAttribute4 moves what follows by one: counted from 0, bayNumber is string 6
// with the short list and string 7 with this one. Unused entries are not left out but come out as
// "0", so the number of strings stays fixed.
constexpr TrapFieldList BladeTrapFieldsLong = {
    {236, TRAP_FIELD_TEXT32},  // rackAttribute2
    {268, TRAP_FIELD_TEXT32},  // rackAttribute5
    {108, TRAP_FIELD_TEXT32},  // enclosureAttribute3
    {76, TRAP_FIELD_TEXT32},   // enclosureAttribute4
    {12, TRAP_FIELD_INT},      // bayNumber
    {172, TRAP_FIELD_TEXT32},  // partNumber
    {204, TRAP_FIELD_TEXT32},  // listName
    {72, TRAP_FIELD_INT},      // lastAlertNumber
    {0, TRAP_FIELD_NONE}, {0, TRAP_FIELD_NONE}, {0, TRAP_FIELD_NONE}, {0, TRAP_FIELD_NONE},
};

// These offsets count within CommonEnclosureRecord and would pick wrong bytes from a blade record;
// the two report functions check the row's bladeRecord to keep them apart.
constexpr TrapFieldList EnclosureTrapFields = {
    {424, TRAP_FIELD_TEXT32},  // rackAttribute2
    {456, TRAP_FIELD_TEXT32},  // rackAttribute5
    {264, TRAP_FIELD_TEXT32},  // enclosureAttribute3
    {72, TRAP_FIELD_TEXT32},   // productName
    {200, TRAP_FIELD_TEXT32},  // listName
    {168, TRAP_FIELD_TEXT32},  // partNumber
    {68, TRAP_FIELD_INT},      // lastAlertNumber
    {0, TRAP_FIELD_NONE}, {0, TRAP_FIELD_NONE}, {0, TRAP_FIELD_NONE},
    {0, TRAP_FIELD_NONE}, {0, TRAP_FIELD_NONE},
};
// clang-format on

// Every field of a list lies inside its record, and the lists name the fields that the
// record header names at those offsets.
static constexpr bool FieldsInside(const TrapField (&list)[TRAP_FIELD_COUNT], size_t size) {
  for (const TrapField& f : list) {
    if (f.size == TRAP_FIELD_NONE) continue;
    size_t width = (f.size & TRAP_FIELD_TEXT) ? (f.size & 0x7FFFu) : 4u;
    if (f.offset < 0 || (size_t)f.offset + width > size) return false;
  }
  return true;
}
static_assert(offsetof(ServerBladeRecord, rackAttribute2) == 236);
static_assert(offsetof(ServerBladeRecord, rackAttribute5) == 268);
static_assert(offsetof(ServerBladeRecord, enclosureAttribute3) == 108);
static_assert(offsetof(ServerBladeRecord, enclosureAttribute4) == 76);
static_assert(offsetof(ServerBladeRecord, bayNumber) == 12);
static_assert(offsetof(ServerBladeRecord, partNumber) == 172);
static_assert(offsetof(ServerBladeRecord, listName) == 204);
static_assert(offsetof(ServerBladeRecord, lastAlertNumber) == 72);
static_assert(offsetof(CommonEnclosureRecord, rackAttribute2) == 424);
static_assert(offsetof(CommonEnclosureRecord, rackAttribute5) == 456);
static_assert(offsetof(CommonEnclosureRecord, enclosureAttribute3) == 264);
static_assert(offsetof(CommonEnclosureRecord, productName) == 72);
static_assert(offsetof(CommonEnclosureRecord, listName) == 200);
static_assert(offsetof(CommonEnclosureRecord, partNumber) == 168);
static_assert(offsetof(CommonEnclosureRecord, lastAlertNumber) == 68);

#define TRAP_RECORD_BLADE 1
#define TRAP_RECORD_ENCLOSURE 0
#define TRAP_IDENTIFIER_ROW(name, id, string0, fields, record, notification, meaning) \
  {id, string0, &fields, TRAP_RECORD_##record},
static const TrapIdentifier kTrapIdentifiers[] = {RACK_TRAP_IDENTIFIERS(TRAP_IDENTIFIER_ROW)};
#undef TRAP_IDENTIFIER_ROW

const TrapIdentifier* FindTrapIdentifier(DWORD id) {
  for (const TrapIdentifier& row : kTrapIdentifiers) {
    if (row.id == id) return &row;
  }
  return nullptr;
}

// The buffer at dest must hold TRAP_SCRATCH_SIZE bytes, whatever the size of the field.
void FormatTrapValue(char* dest, const BYTE* field, WORD size) {
  if (size == TRAP_FIELD_NONE) {
    std::snprintf(dest, TRAP_SCRATCH_SIZE, "0");
  } else if (size & TRAP_FIELD_TEXT) {
    size_t width = size & 0x7FFFu;
    // The scratch buffer keeps its terminator whatever width a list gives.
    if (width > TRAP_SCRATCH_SIZE - 1) width = TRAP_SCRATCH_SIZE - 1;
    size_t length = 0;
    while (length < width && field[length] != 0) ++length;
    std::memcpy(dest, field, length);
    dest[length] = '\0';
  } else if (size == TRAP_FIELD_INT) {
    // Built byte by byte, low byte first, so the field need not be aligned: 2A 01 00 00 gives 298.
    // The signed cast below makes FF FF FF FF print as -1.
    DWORD value = (DWORD)field[0] | ((DWORD)field[1] << 8) | ((DWORD)field[2] << 16) |
                  ((DWORD)field[3] << 24);
    std::snprintf(dest, TRAP_SCRATCH_SIZE, "%d", (int)(int32_t)value);
  } else {
    dest[0] = '\0';
  }
}

// Per operation: whether "SetsEnabled" has been looked at, and what it said.
struct TrapSwitch {
  bool checked;
  bool recordsOff;
};

// Both start zeroed, so each report function looks the switch up at its own first call.
static TrapSwitch g_bladeSwitch;
static TrapSwitch g_enclosureSwitch;

static bool RecordsOff(TrapSwitch* sw) {
  if (!sw->checked) {
    // Set before the lookup, so a failed one is not tried again: the answer stands until the
    // process ends, and a later change of the value is not seen. A missing key or value leaves the
    // records on.
    sw->checked = true;
    HKEY key = nullptr;
    if (RegOpenKeyA(HKEY_LOCAL_MACHINE, TRAP_SWITCH_KEY, &key) == ERROR_SUCCESS) {
      BYTE value[4] = {0, 0, 0, 0};
      DWORD size = sizeof(value);
      DWORD type = 0;
      // Only the first byte is tested, and the type is not looked at. A value longer than 4 bytes
      // makes the query fail and so counts as not set.
      if (RegQueryValueExA(key, TRAP_SWITCH_VALUE, nullptr, &type, value, &size) == ERROR_SUCCESS &&
          (value[0] & TRAP_SWITCH_RECORDS_OFF) != 0) {
        sw->recordsOff = true;
      }
      RegCloseKey(key);
    }
  }
  return sw->recordsOff;
}

static void ReportTrap(DWORD id, const TrapIdentifier* row, const BYTE* record, WORD area,
                       WORD length) {
  char strings[TRAP_STRING_COUNT][TRAP_STRING_SLOT_SIZE];
  std::memset(strings, 0, sizeof(strings));
  std::snprintf(strings[0], TRAP_STRING_SLOT_SIZE, "%s", row->string0);
  std::snprintf(strings[1], TRAP_STRING_SLOT_SIZE, "4");
  std::snprintf(strings[2], TRAP_STRING_SLOT_SIZE, " = ");
  char scratch[TRAP_SCRATCH_SIZE];
  for (int i = 0; i < TRAP_FIELD_COUNT; ++i) {
    const TrapField& field = (*row->fields)[i];
    FormatTrapValue(scratch, record + field.offset, field.size);
    // A slot keeps at most 127 characters and its terminator.
    size_t length = strnlen(scratch, TRAP_STRING_SLOT_SIZE - 1);
    std::memcpy(strings[3 + i], scratch, length);
    strings[3 + i][length] = '\0';
  }
  LPCSTR pointers[TRAP_STRING_COUNT];
  for (int i = 0; i < TRAP_STRING_COUNT; ++i) pointers[i] = strings[i];

  DWORD rawSize = TRAP_RAW_HEADER_SIZE + length;
  BYTE* raw = (BYTE*)std::malloc(rawSize);
  if (raw == nullptr) return;
  raw[0] = (BYTE)area;
  raw[1] = (BYTE)(area >> 8);
  raw[2] = (BYTE)length;
  raw[3] = (BYTE)(length >> 8);
  std::memcpy(raw + TRAP_RAW_HEADER_SIZE, record, length);

  HANDLE log = OpenEventLogA(nullptr, TRAP_EVENT_SOURCE);
  if (log != nullptr) {
    ReportEventA(log, MessageEventType(id), (WORD)TRAP_CATEGORY(id), id, nullptr, TRAP_STRING_COUNT,
                 rawSize, pointers, raw);
    CloseEventLog(log);
  }
  std::free(raw);
}

void ReportBladeTrapEvent(DWORD id, const ServerBladeRecord* record) {
  if (RecordsOff(&g_bladeSwitch)) return;
  const TrapIdentifier* row = FindTrapIdentifier(id);
  // The record type is checked because the offsets fit only one layout: an enclosure id would have
  // its fields picked from a blade record at the wrong places.
  if (row == nullptr || row->bladeRecord == 0) return;
  ReportTrap(id, row, reinterpret_cast<const BYTE*>(record), DATA_AREA_SERVER_BLADE,
             SERVER_BLADE_RECORD_SIZE);
}

void ReportEnclosureTrapEvent(DWORD id, const CommonEnclosureRecord* record) {
  if (RecordsOff(&g_enclosureSwitch)) return;
  const TrapIdentifier* row = FindTrapIdentifier(id);
  if (row == nullptr || row->bladeRecord != 0) return;
  ReportTrap(id, row, reinterpret_cast<const BYTE*>(record), DATA_AREA_COMMON_ENCLOSURE,
             COMMON_ENCLOSURE_RECORD_SIZE);
}

// The sizes are the ones handed to ReportTrap, so a field that passes also lies inside the bytes
// copied as raw data.
static_assert(FieldsInside(BladeTrapFieldsShort, SERVER_BLADE_RECORD_SIZE));
static_assert(FieldsInside(BladeTrapFieldsLong, SERVER_BLADE_RECORD_SIZE));
static_assert(FieldsInside(EnclosureTrapFields, COMMON_ENCLOSURE_RECORD_SIZE));
