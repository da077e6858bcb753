// The MIB table model: the records that the agent publishes byte for byte as registry
// values, and the containers that hold them in the agent context. The records are a
// persisted format read by the host's SNMP side, so every size and offset is fixed and
// checked below. Records are packed; integers are 32-bit little-endian, unsigned, with
// FIELD_NO_VALUE (-1) for "no value"; texts are fixed-width, NUL-padded single-byte
// characters, not necessarily NUL-terminated when they fill their field.
#ifndef RACK_TABLE_RECORDS_H
#define RACK_TABLE_RECORDS_H

#include <bit>
#include <cstddef>

#include "rack_platform.h"

static_assert(std::endian::native == std::endian::little,
              "records are published in host byte order, which must be little-endian");

#define FIELD_NO_VALUE 0xFFFFFFFFu

// Condition
#define CONDITION_OTHER 1u
#define CONDITION_OK 2u
#define CONDITION_DEGRADED 3u
#define CONDITION_FAILED 4u
// Presence
#define PRESENCE_ABSENT 2u
#define PRESENCE_PRESENT 3u
// PresenceEvent: the last presence alert of an enclosure (0 before any)
#define PRESENCE_EVENT_BACK 2u
#define PRESENCE_EVENT_GONE 3u
// YesNo (CommonEnclosure record only)
#define YESNO_NO 1u
#define YESNO_YES 2u

// Published sizes, the number of bytes each table writer copies.
#define ASSET_RECORD_SIZE 117
#define COMMON_ENCLOSURE_RECORD_SIZE 591
#define SERVER_ENCLOSURE_RECORD_SIZE 152
#define POWER_ENCLOSURE_RECORD_SIZE 252
#define SERVER_BLADE_RECORD_SIZE 369
#define COMMON_ENCLOSURE_TEMP_RECORD_SIZE 256
#define COMMON_ENCLOSURE_FAN_RECORD_SIZE 320
#define COMMON_ENCLOSURE_FUSE_RECORD_SIZE 248
#define COMMON_ENCLOSURE_FRU_RECORD_SIZE 284
#define NET_CONNECTOR_RECORD_SIZE 412
#define POWER_SUPPLY_RECORD_SIZE 316

// Capacities of the containers.
#define MAX_ENCLOSURES 3
#define MAX_TEMP_RECORDS 20
#define MAX_FAN_RECORDS 10
#define MAX_FUSE_RECORDS 20
#define MAX_FRU_RECORDS 20
#define MAX_NET_CONNECTOR_RECORDS 2
#define MAX_POWER_SUPPLY_RECORDS 6

// ---- what the fields mean ------------------------------------------------------------------
// Each field names its meaning (kFieldMeaning##meaning): the unit of its number, "" for a
// number without one (an index, a count of alerts, a text), and the names of its codes.
// Readings, levels and the supply rating come from the enclosure without a defined unit, so
// they have none here either. Flags are 0 until the alert decoding sets them.
struct FieldCode {
  DWORD value;
  const char* name;
};

struct FieldMeaning {
  const char* word;  // "Condition", "Presence", ...: the meaning's own name
  const char* unit;  // "" when the number has no unit
  const FieldCode* codes;
  DWORD codeCount;  // 0 for a plain number or a text
};

// X(meaning, unit, codes...): every meaning and the names of its codes, in value order.
#define FIELD_MEANINGS(X)                                                               \
  X(Plain, "")                                                                          \
  X(Condition, "", {1, "other"}, {2, "ok"}, {3, "degraded"}, {4, "failed"})             \
  X(Presence, "", {2, "absent"}, {3, "present"})                                        \
  X(PresenceEvent, "", {2, "back on the bus"}, {3, "gone from the bus"})                \
  X(YesNo, "", {1, "no"}, {2, "yes"})                                                   \
  X(Flag, "", {0, "clear"}, {1, "set"})                                                 \
  X(SwitchState, "", {0, "not read"}, {3, "on"}, {4, "off"})                            \
  X(SideStatus, "", {1, "not read"}, {2, "bit clear"}, {3, "bit set"})                  \
  X(PowerStateA, "", {1, "not read"}, {2, "status bits set"}, {3, "status bits clear"}) \
  X(PowerStateB, "", {1, "not read"}, {2, "bit clear"}, {3, "bit set"},                 \
    {4, "single power enclosure"})                                                      \
  X(SupplyStatus, "", {2, "degraded or failed"})                                        \
  X(Bays, "bays")                                                                       \
  X(Rows, "rows")                                                                       \
  X(Columns, "columns")                                                                 \
  X(Seconds, "seconds")

#define FIELD_MEANING_CODES(meaning, unit, ...) \
  inline constexpr FieldCode kFieldCodes##meaning[] = {{0, nullptr} __VA_OPT__(, ) __VA_ARGS__};
FIELD_MEANINGS(FIELD_MEANING_CODES)
#undef FIELD_MEANING_CODES

// Each code list starts with an unused entry, so that a meaning without codes
// still has an array.
#define FIELD_MEANING_ENTRY(meaning, unit, ...)            \
  inline constexpr FieldMeaning kFieldMeaning##meaning = { \
      #meaning, unit, kFieldCodes##meaning + 1,            \
      DWORD(sizeof(kFieldCodes##meaning) / sizeof(FieldCode) - 1)};
FIELD_MEANINGS(FIELD_MEANING_ENTRY)
#undef FIELD_MEANING_ENTRY

inline constexpr const FieldMeaning* kFieldMeanings[] = {
#define FIELD_MEANING_POINTER(meaning, unit, ...) &kFieldMeaning##meaning,
    FIELD_MEANINGS(FIELD_MEANING_POINTER)
#undef FIELD_MEANING_POINTER
};

// The name of `value` among the meaning's codes, or nullptr when it has none.
constexpr const char* FieldCodeName(const FieldMeaning& meaning, DWORD value) {
  for (DWORD i = 0; i < meaning.codeCount; ++i) {
    if (meaning.codes[i].value == value) return meaning.codes[i].name;
  }
  return nullptr;
}

#pragma pack(push, 1)

// Each record is one list of its fields, X(R, kind, type, name, dims, offset, meaning),
// from which the struct, its offset checks and its field table (RecordField) are made.
// Kinds: Int (a 32-bit integer), Byte, Text (fixed-width, NUL-padded), Hex (raw bytes),
// Reserved (always zero) and NoValue (always FIELD_NO_VALUE).
#define RECORD_MEMBER(R, kind, type, name, dims, offset, meaning) type name dims;
#define RECORD_OFFSET_CHECK(R, kind, type, name, dims, offset, meaning) \
  static_assert(offsetof(R, name) == offset, #R "::" #name);

// One per enclosure. Published whole as one CommonEnclosure value.
#define COMMON_ENCLOSURE_RECORD_FIELDS(X, R)              \
  X(R, Int, DWORD, rackIndex, , 0, Plain)                 \
  X(R, Int, DWORD, enclosureIndex, , 4, Plain)            \
  X(R, Int, DWORD, chassisValue1, , 8, Plain)             \
  X(R, Int, DWORD, chassisValue2, , 12, Plain)            \
  X(R, Int, DWORD, chassisValue3, , 16, Plain)            \
  X(R, Int, DWORD, presenceAlertNumber, , 20, Plain)      \
  X(R, Int, DWORD, condition, , 24, Condition)            \
  X(R, Int, DWORD, hasServerBlades, , 28, YesNo)          \
  X(R, Int, DWORD, hasPowerSupplies, , 32, YesNo)         \
  X(R, Int, DWORD, hasNetConnectors, , 36, YesNo)         \
  X(R, Int, DWORD, hasTempSensors, , 40, YesNo)           \
  X(R, Int, DWORD, hasFans, , 44, YesNo)                  \
  X(R, Int, DWORD, hasFuses, , 48, YesNo)                 \
  X(R, Int, DWORD, switchState, , 52, SwitchState)        \
  X(R, Int, DWORD, busAddress, , 56, Plain)               \
  X(R, Int, DWORD, nameUpdated, , 60, Flag)               \
  X(R, Int, DWORD, presenceEvent, , 64, PresenceEvent)    \
  X(R, Int, DWORD, lastAlertNumber, , 68, Plain)          \
  X(R, Text, char, productName, [32], 72, Plain)          \
  X(R, Reserved, BYTE, reserved104, [32], 104, Plain)     \
  X(R, Text, char, productPartNumber, [32], 136, Plain)   \
  X(R, Text, char, partNumber, [32], 168, Plain)          \
  X(R, Text, char, listName, [32], 200, Plain)            \
  X(R, Text, char, revision, [32], 232, Plain)            \
  X(R, Text, char, enclosureAttribute3, [32], 264, Plain) \
  X(R, Text, char, link1Attribute3, [32], 296, Plain)     \
  X(R, Text, char, link2Attribute3, [32], 328, Plain)     \
  X(R, Text, char, link1ListName, [32], 360, Plain)       \
  X(R, Text, char, link2ListName, [32], 392, Plain)       \
  X(R, Text, char, rackAttribute2, [32], 424, Plain)      \
  X(R, Text, char, rackAttribute5, [32], 456, Plain)      \
  X(R, Int, DWORD, alertFlag, , 488, Flag)                \
  X(R, Text, char, typeCodeText, [16], 492, Plain)        \
  X(R, Text, char, link1TypeCodeText, [16], 508, Plain)   \
  X(R, Text, char, link2TypeCodeText, [16], 524, Plain)   \
  X(R, Text, char, paddedName, [17], 540, Plain)          \
  X(R, Text, char, link1PaddedName, [17], 557, Plain)     \
  X(R, Text, char, link2PaddedName, [17], 574, Plain)
struct CommonEnclosureRecord {
  COMMON_ENCLOSURE_RECORD_FIELDS(RECORD_MEMBER, CommonEnclosureRecord)
};
static_assert(sizeof(CommonEnclosureRecord) == 591);
COMMON_ENCLOSURE_RECORD_FIELDS(RECORD_OFFSET_CHECK, CommonEnclosureRecord)

// No builder fills temperature or fan records; only their size and the position of
// their condition are fixed.
#define COMMON_ENCLOSURE_TEMP_RECORD_FIELDS(X, R)  \
  X(R, Int, DWORD, rackIndex, , 0, Plain)          \
  X(R, Int, DWORD, enclosureIndex, , 4, Plain)     \
  X(R, Int, DWORD, tempIndex, , 8, Plain)          \
  X(R, Reserved, BYTE, reserved12, [8], 12, Plain) \
  X(R, Int, DWORD, condition, , 20, Condition)     \
  X(R, Reserved, BYTE, reserved24, [232], 24, Plain)
struct CommonEnclosureTempRecord {
  COMMON_ENCLOSURE_TEMP_RECORD_FIELDS(RECORD_MEMBER, CommonEnclosureTempRecord)
};
static_assert(sizeof(CommonEnclosureTempRecord) == 256);
COMMON_ENCLOSURE_TEMP_RECORD_FIELDS(RECORD_OFFSET_CHECK, CommonEnclosureTempRecord)

#define COMMON_ENCLOSURE_FAN_RECORD_FIELDS(X, R)    \
  X(R, Int, DWORD, rackIndex, , 0, Plain)           \
  X(R, Int, DWORD, enclosureIndex, , 4, Plain)      \
  X(R, Int, DWORD, fanIndex, , 8, Plain)            \
  X(R, Reserved, BYTE, reserved12, [12], 12, Plain) \
  X(R, Int, DWORD, condition, , 24, Condition)      \
  X(R, Reserved, BYTE, reserved28, [292], 28, Plain)
struct CommonEnclosureFanRecord {
  COMMON_ENCLOSURE_FAN_RECORD_FIELDS(RECORD_MEMBER, CommonEnclosureFanRecord)
};
static_assert(sizeof(CommonEnclosureFanRecord) == 320);
COMMON_ENCLOSURE_FAN_RECORD_FIELDS(RECORD_OFFSET_CHECK, CommonEnclosureFanRecord)

// Twenty per enclosure, built only for the agent's own enclosure.
#define COMMON_ENCLOSURE_FUSE_RECORD_FIELDS(X, R)        \
  X(R, Int, DWORD, rackIndex, , 0, Plain)                \
  X(R, Int, DWORD, enclosureIndex, , 4, Plain)           \
  X(R, Int, DWORD, fuseIndex, , 8, Plain)                \
  X(R, Int, DWORD, present, , 12, Presence)              \
  X(R, Int, DWORD, condition, , 16, Condition)           \
  X(R, Int, DWORD, lastAlertNumber, , 20, Plain)         \
  X(R, Text, char, enclosureAttribute3, [32], 24, Plain) \
  X(R, Text, char, label, [64], 56, Plain)               \
  X(R, Text, char, rackAttribute2, [32], 120, Plain)     \
  X(R, Text, char, rackAttribute5, [32], 152, Plain)     \
  X(R, Text, char, partNumber, [32], 184, Plain)         \
  X(R, Text, char, listName, [32], 216, Plain)
struct CommonEnclosureFuseRecord {
  COMMON_ENCLOSURE_FUSE_RECORD_FIELDS(RECORD_MEMBER, CommonEnclosureFuseRecord)
};
static_assert(sizeof(CommonEnclosureFuseRecord) == 248);
COMMON_ENCLOSURE_FUSE_RECORD_FIELDS(RECORD_OFFSET_CHECK, CommonEnclosureFuseRecord)

// One per usable DK_FRU read of the enclosure's units; fruIndex counts without gaps.
#define COMMON_ENCLOSURE_FRU_RECORD_FIELDS(X, R)         \
  X(R, Int, DWORD, rackIndex, , 0, Plain)                \
  X(R, Int, DWORD, enclosureIndex, , 4, Plain)           \
  X(R, Int, DWORD, fruIndex, , 8, Plain)                 \
  X(R, Text, char, enclosureAttribute3, [32], 12, Plain) \
  X(R, Text, char, productName, [64], 44, Plain)         \
  X(R, Text, char, label, [64], 108, Plain)              \
  X(R, Text, char, custom2Text, [32], 172, Plain)        \
  X(R, Text, char, partNumber, [32], 204, Plain)         \
  X(R, Text, char, custom1Text, [16], 236, Plain)        \
  X(R, Text, char, serialNumber, [32], 252, Plain)
struct CommonEnclosureFruRecord {
  COMMON_ENCLOSURE_FRU_RECORD_FIELDS(RECORD_MEMBER, CommonEnclosureFruRecord)
};
static_assert(sizeof(CommonEnclosureFruRecord) == 284);
COMMON_ENCLOSURE_FRU_RECORD_FIELDS(RECORD_OFFSET_CHECK, CommonEnclosureFruRecord)

// Only in the record of the agent's own enclosure. noValue20 is always -1.
#define SERVER_ENCLOSURE_RECORD_FIELDS(X, R)             \
  X(R, Int, DWORD, rackIndex, , 0, Plain)                \
  X(R, Int, DWORD, enclosureIndex, , 4, Plain)           \
  X(R, Int, DWORD, bladeBayCount, , 8, Bays)             \
  X(R, Int, DWORD, baysPerRow, , 12, Bays)               \
  X(R, Int, DWORD, rowCount, , 16, Rows)                 \
  X(R, NoValue, DWORD, noValue20, , 20, Plain)           \
  X(R, Text, char, enclosureAttribute3, [32], 24, Plain) \
  X(R, Text, char, listName, [32], 56, Plain)            \
  X(R, Text, char, rackAttribute2, [32], 88, Plain)      \
  X(R, Text, char, rackAttribute5, [32], 120, Plain)
struct ServerEnclosureRecord {
  SERVER_ENCLOSURE_RECORD_FIELDS(RECORD_MEMBER, ServerEnclosureRecord)
};
static_assert(sizeof(ServerEnclosureRecord) == 152);
SERVER_ENCLOSURE_RECORD_FIELDS(RECORD_OFFSET_CHECK, ServerEnclosureRecord)

// The server blade on which the agent runs, in the own enclosure's record.
#define SERVER_BLADE_RECORD_FIELDS(X, R)                                        \
  X(R, Int, DWORD, rackIndex, , 0, Plain)                                       \
  X(R, Int, DWORD, enclosureIndex, , 4, Plain)                                  \
  X(R, Int, DWORD, bladeIndex, , 8, Plain)                                      \
  X(R, Int, DWORD, bayNumber, , 12, Plain)                                      \
  X(R, Int, DWORD, chassisValue1, , 16, Plain)                                  \
  X(R, Int, DWORD, chassisValue2, , 20, Plain)                                  \
  X(R, Int, DWORD, chassisValue3, , 24, Plain)                                  \
  X(R, Int, DWORD, present, , 28, Presence)                                     \
  X(R, Int, DWORD, condition, , 32, Condition)                                  \
  X(R, Int, DWORD, bayUnits, , 36, Bays)                                        \
  X(R, Int, DWORD, bayColumns, , 40, Columns)                                   \
  X(R, Int, DWORD, bayRows, , 44, Rows)                                         \
  X(R, Int, DWORD, alertFlag, , 48, Flag)                                       \
  X(R, Int, DWORD, faultFlag1, , 52, Flag)                                      \
  X(R, Int, DWORD, faultFlag2, , 56, Flag)                                      \
  X(R, Int, DWORD, faultFlag3, , 60, Flag)                                      \
  X(R, Int, DWORD, faultFlag4, , 64, Flag)                                      \
  X(R, Int, DWORD, trapFlag, , 68, Flag)                                        \
  X(R, Int, DWORD, lastAlertNumber, , 72, Plain)                                \
  X(R, Text, char, enclosureAttribute4, [32], 76, Plain)                        \
  X(R, Text, char, enclosureAttribute3, [32], 108, Plain)                       \
  X(R, Text, char, productPartNumber, [32], 140, Plain)                         \
  X(R, Text, char, partNumber, [32], 172, Plain)                                \
  X(R, Text, char, listName, [32], 204, Plain)                                  \
  X(R, Text, char, rackAttribute2, [32], 236, Plain)                            \
  X(R, Text, char, rackAttribute5, [32], 268, Plain)                            \
  X(R, Text, char, systemSerialNumber, [32], 300, Plain)                        \
  X(R, Text, char, productId, [16], 332, Plain)                                 \
  X(R, Hex, BYTE, systemUuid, [16], 348, Plain) /* as SMBIOS type 1 holds it */ \
  X(R, Reserved, BYTE, reserved364, , 364, Plain)                               \
  X(R, Int, DWORD, ownBay, , 365, Plain)
struct ServerBladeRecord {
  SERVER_BLADE_RECORD_FIELDS(RECORD_MEMBER, ServerBladeRecord)
};
static_assert(sizeof(ServerBladeRecord) == 369);
SERVER_BLADE_RECORD_FIELDS(RECORD_OFFSET_CHECK, ServerBladeRecord)

// Two per own enclosure: entry 0 network side B, entry 1 side A.
#define NET_CONNECTOR_RECORD_FIELDS(X, R)                \
  X(R, Int, DWORD, rackIndex, , 0, Plain)                \
  X(R, Int, DWORD, enclosureIndex, , 4, Plain)           \
  X(R, Int, DWORD, connectorIndex, , 8, Plain)           \
  X(R, Int, DWORD, sideStatus, , 12, SideStatus)         \
  X(R, Int, DWORD, present, , 16, Presence)              \
  X(R, Int, DWORD, condition, , 20, Condition)           \
  X(R, Int, DWORD, lastAlertNumber, , 24, Plain)         \
  X(R, Text, char, enclosureAttribute3, [32], 28, Plain) \
  X(R, Reserved, BYTE, reserved60, [32], 60, Plain)      \
  X(R, Text, char, productName, [32], 92, Plain)         \
  X(R, Text, char, serialNumber, [32], 124, Plain)       \
  X(R, Text, char, productPartNumber, [32], 156, Plain)  \
  X(R, Text, char, partNumber, [32], 188, Plain)         \
  X(R, Reserved, BYTE, reserved220, [32], 220, Plain)    \
  X(R, Text, char, label, [64], 252, Plain)              \
  X(R, Text, char, listName, [32], 316, Plain)           \
  X(R, Text, char, rackAttribute2, [32], 348, Plain)     \
  X(R, Text, char, rackAttribute5, [32], 380, Plain)
struct NetConnectorRecord {
  NET_CONNECTOR_RECORD_FIELDS(RECORD_MEMBER, NetConnectorRecord)
};
static_assert(sizeof(NetConnectorRecord) == 412);
NET_CONNECTOR_RECORD_FIELDS(RECORD_OFFSET_CHECK, NetConnectorRecord)

// Only in the records of power enclosures.
#define POWER_ENCLOSURE_RECORD_FIELDS(X, R)              \
  X(R, Int, DWORD, rackIndex, , 0, Plain)                \
  X(R, Int, DWORD, enclosureIndex, , 4, Plain)           \
  X(R, Int, DWORD, stateA, , 8, PowerStateA)             \
  X(R, Int, DWORD, stateB, , 12, PowerStateB)            \
  X(R, Int, DWORD, stateC, , 16, Plain)                  \
  X(R, Int, DWORD, supplyRating, , 20, Plain)            \
  X(R, Int, DWORD, condition, , 24, Condition)           \
  X(R, Int, DWORD, lastAlertNumber, , 28, Plain)         \
  X(R, Int, DWORD, alertFlag1, , 32, Flag)               \
  X(R, Reserved, DWORD, reserved36, , 36, Plain)         \
  X(R, Int, DWORD, alertFlag2, , 40, Flag)               \
  X(R, Int, DWORD, alertFlag3, , 44, Flag)               \
  X(R, Int, DWORD, alertFlag4, , 48, Flag)               \
  X(R, Int, DWORD, alertFlag5, , 52, Flag)               \
  X(R, Int, DWORD, alertFlag6, , 56, Flag)               \
  X(R, Text, char, enclosureAttribute3, [32], 60, Plain) \
  X(R, Text, char, boardString4, [32], 92, Plain)        \
  X(R, Text, char, listName, [32], 124, Plain)           \
  X(R, Text, char, rackAttribute2, [32], 156, Plain)     \
  X(R, Text, char, rackAttribute5, [32], 188, Plain)     \
  X(R, Text, char, partNumber, [32], 220, Plain)
struct PowerEnclosureRecord {
  POWER_ENCLOSURE_RECORD_FIELDS(RECORD_MEMBER, PowerEnclosureRecord)
};
static_assert(sizeof(PowerEnclosureRecord) == 252);
POWER_ENCLOSURE_RECORD_FIELDS(RECORD_OFFSET_CHECK, PowerEnclosureRecord)

// Six per power enclosure, one per bay 1 to 6 whether or not a supply sits in it.
// presentCopy and conditionCopy are 0 after a build; only the alert decoding sets them.
#define POWER_SUPPLY_RECORD_FIELDS(X, R)                 \
  X(R, Int, DWORD, rackIndex, , 0, Plain)                \
  X(R, Int, DWORD, enclosureIndex, , 4, Plain)           \
  X(R, Int, DWORD, bayNumber, , 8, Plain)                \
  X(R, Int, DWORD, readingA, , 12, Plain)                \
  X(R, Int, DWORD, readingB, , 16, Plain)                \
  X(R, Int, DWORD, supplyIndex, , 20, Plain)             \
  X(R, Int, DWORD, levelA, , 24, Plain)                  \
  X(R, Int, DWORD, levelB, , 28, Plain)                  \
  X(R, Int, DWORD, supplyStatus, , 32, SupplyStatus)     \
  X(R, Int, DWORD, supplyState, , 36, Plain)             \
  X(R, Int, DWORD, present, , 40, Presence)              \
  X(R, Int, DWORD, condition, , 44, Condition)           \
  X(R, Int, DWORD, lastAlertNumber, , 48, Plain)         \
  X(R, Text, char, listName, [32], 52, Plain)            \
  X(R, Text, char, enclosureAttribute3, [32], 84, Plain) \
  X(R, Text, char, serialNumber, [32], 116, Plain)       \
  X(R, Reserved, BYTE, reserved148, [32], 148, Plain)    \
  X(R, Text, char, productPartNumber, [32], 180, Plain)  \
  X(R, Text, char, revision, [32], 212, Plain)           \
  X(R, Text, char, rackAttribute2, [32], 244, Plain)     \
  X(R, Text, char, rackAttribute5, [32], 276, Plain)     \
  X(R, Int, DWORD, presentCopy, , 308, Presence)         \
  X(R, Int, DWORD, conditionCopy, , 312, Condition)
struct PowerSupplyRecord {
  POWER_SUPPLY_RECORD_FIELDS(RECORD_MEMBER, PowerSupplyRecord)
};
static_assert(sizeof(PowerSupplyRecord) == 316);
POWER_SUPPLY_RECORD_FIELDS(RECORD_OFFSET_CHECK, PowerSupplyRecord)

// One for the rack. noValue8/12/16 are always -1; rackAttribute2 starts at byte 21.
#define ASSET_RECORD_FIELDS(X, R)                     \
  X(R, Int, DWORD, rackIndex, , 0, Plain)             \
  X(R, Int, DWORD, lastAlertNumber, , 4, Plain)       \
  X(R, NoValue, DWORD, noValue8, , 8, Plain)          \
  X(R, NoValue, DWORD, noValue12, , 12, Plain)        \
  X(R, NoValue, DWORD, noValue16, , 16, Plain)        \
  X(R, Byte, BYTE, rackAttribute2Updated, , 20, Flag) \
  X(R, Text, char, rackAttribute2, [32], 21, Plain)   \
  X(R, Text, char, rackAttribute5, [32], 53, Plain)   \
  X(R, Reserved, BYTE, reserved85, [32], 85, Plain)
struct AssetRecord {
  ASSET_RECORD_FIELDS(RECORD_MEMBER, AssetRecord)
};
static_assert(sizeof(AssetRecord) == 117);
ASSET_RECORD_FIELDS(RECORD_OFFSET_CHECK, AssetRecord)

#pragma pack(pop)

static_assert(sizeof(AssetRecord) == ASSET_RECORD_SIZE);
static_assert(sizeof(CommonEnclosureRecord) == COMMON_ENCLOSURE_RECORD_SIZE);
static_assert(sizeof(ServerEnclosureRecord) == SERVER_ENCLOSURE_RECORD_SIZE);
static_assert(sizeof(PowerEnclosureRecord) == POWER_ENCLOSURE_RECORD_SIZE);
static_assert(sizeof(ServerBladeRecord) == SERVER_BLADE_RECORD_SIZE);
static_assert(sizeof(CommonEnclosureTempRecord) == COMMON_ENCLOSURE_TEMP_RECORD_SIZE);
static_assert(sizeof(CommonEnclosureFanRecord) == COMMON_ENCLOSURE_FAN_RECORD_SIZE);
static_assert(sizeof(CommonEnclosureFuseRecord) == COMMON_ENCLOSURE_FUSE_RECORD_SIZE);
static_assert(sizeof(CommonEnclosureFruRecord) == COMMON_ENCLOSURE_FRU_RECORD_SIZE);
static_assert(sizeof(NetConnectorRecord) == NET_CONNECTOR_RECORD_SIZE);
static_assert(sizeof(PowerSupplyRecord) == POWER_SUPPLY_RECORD_SIZE);

// ---- the field tables ---------------------------------------------------------------------
// The same lists as tables, for code that reads or checks records field by field (the
// decoder of rackctl show, the tests, the fuzz targets): one per record, in field order.
// The tables themselves, one per data area, are made from the list of the data areas
// (data_areas.h).
enum RecordFieldKind {
  RECORD_FIELD_Int,
  RECORD_FIELD_Byte,
  RECORD_FIELD_Text,
  RECORD_FIELD_Hex,
  RECORD_FIELD_Reserved,
  RECORD_FIELD_NoValue,
};

struct RecordField {
  const char* name;
  DWORD offset;
  DWORD width;
  RecordFieldKind kind;
  const FieldMeaning* meaning;  // its unit and the names of its codes
};

#define RECORD_FIELD_ENTRY(R, kind, type, name, dims, offset, meaning) \
  RecordField{#name, offset, sizeof(R::name), RECORD_FIELD_##kind, &kFieldMeaning##meaning},

struct RecordLayout {
  const char* word;  // "Asset", "CommonEnclosure", ...: the table's value names and key
  DWORD size;
  const RecordField* fields;
  DWORD fieldCount;
};

// One enclosure that the agent knows: entry 0 of the context's enclosures is the
// agent's own enclosure, entries 1 and 2 the power enclosures of poll-image slots 0
// and 1. In-memory only; the writers publish its records one by one. Counts never
// exceed the capacities.
struct EnclosureRecord {
  CommonEnclosureRecord commonEnclosure;
  DWORD tempCount;  // always 0
  CommonEnclosureTempRecord temps[MAX_TEMP_RECORDS];
  DWORD fanCount;  // always 0
  CommonEnclosureFanRecord fans[MAX_FAN_RECORDS];
  DWORD fuseCount;  // 0 or 20 for the own enclosure, 0 for a power enclosure
  CommonEnclosureFuseRecord fuses[MAX_FUSE_RECORDS];
  DWORD fruCount;  // 0 to 10 for the own enclosure, 0 to 2 for a power enclosure
  CommonEnclosureFruRecord frus[MAX_FRU_RECORDS];
  DWORD isServerEnclosure;
  ServerEnclosureRecord serverEnclosure;                        // valid when isServerEnclosure is 1
  ServerBladeRecord serverBlade;                                // valid when isServerEnclosure is 1
  DWORD netConnectorCount;                                      // 2 for the own enclosure, else 0
  NetConnectorRecord netConnectors[MAX_NET_CONNECTOR_RECORDS];  // side B, side A
  DWORD isPowerEnclosure;
  PowerEnclosureRecord powerEnclosure;                        // valid when isPowerEnclosure is 1
  DWORD powerSupplyCount;                                     // 6 for a power enclosure, else 0
  PowerSupplyRecord powerSupplies[MAX_POWER_SUPPLY_RECORDS];  // entry j for bay j + 1
};

#endif
