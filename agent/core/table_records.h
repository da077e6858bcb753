// The MIB table model: the records that the agent publishes byte for byte as registry
// values, and the containers that hold them in the agent context. The records are a
// persisted format read by the host's SNMP side, so every size and offset is fixed and
// checked below. Records are packed; integers are 32-bit little-endian, unsigned, with
// FIELD_NO_VALUE (-1) for "no value"; texts are fixed-width, NUL-padded single-byte
// characters, not necessarily NUL-terminated when they fill their field.
#ifndef RACK_TABLE_RECORDS_H
#define RACK_TABLE_RECORDS_H

#include <cstddef>

#include "rack_platform.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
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

#pragma pack(push, 1)

// One per enclosure. Published whole as one CommonEnclosure value.
struct CommonEnclosureRecord {
  DWORD rackIndex;
  DWORD enclosureIndex;
  DWORD chassisValue1;
  DWORD chassisValue2;
  DWORD chassisValue3;
  DWORD presenceAlertNumber;
  DWORD condition;
  DWORD hasServerBlades;
  DWORD hasPowerSupplies;
  DWORD hasNetConnectors;
  DWORD hasTempSensors;
  DWORD hasFans;
  DWORD hasFuses;
  DWORD switchState;
  DWORD busAddress;
  DWORD nameUpdated;
  DWORD presenceEvent;
  DWORD lastAlertNumber;
  char productName[32];
  BYTE reserved104[32];
  char productPartNumber[32];
  char partNumber[32];
  char listName[32];
  char revision[32];
  char enclosureAttribute3[32];
  char link1Attribute3[32];
  char link2Attribute3[32];
  char link1ListName[32];
  char link2ListName[32];
  char rackAttribute2[32];
  char rackAttribute5[32];
  DWORD alertFlag;
  char typeCodeText[16];
  char link1TypeCodeText[16];
  char link2TypeCodeText[16];
  char paddedName[17];
  char link1PaddedName[17];
  char link2PaddedName[17];
};
static_assert(sizeof(CommonEnclosureRecord) == 591);
static_assert(offsetof(CommonEnclosureRecord, rackIndex) == 0);
static_assert(offsetof(CommonEnclosureRecord, enclosureIndex) == 4);
static_assert(offsetof(CommonEnclosureRecord, chassisValue1) == 8);
static_assert(offsetof(CommonEnclosureRecord, chassisValue2) == 12);
static_assert(offsetof(CommonEnclosureRecord, chassisValue3) == 16);
static_assert(offsetof(CommonEnclosureRecord, presenceAlertNumber) == 20);
static_assert(offsetof(CommonEnclosureRecord, condition) == 24);
static_assert(offsetof(CommonEnclosureRecord, hasServerBlades) == 28);
static_assert(offsetof(CommonEnclosureRecord, hasPowerSupplies) == 32);
static_assert(offsetof(CommonEnclosureRecord, hasNetConnectors) == 36);
static_assert(offsetof(CommonEnclosureRecord, hasTempSensors) == 40);
static_assert(offsetof(CommonEnclosureRecord, hasFans) == 44);
static_assert(offsetof(CommonEnclosureRecord, hasFuses) == 48);
static_assert(offsetof(CommonEnclosureRecord, switchState) == 52);
static_assert(offsetof(CommonEnclosureRecord, busAddress) == 56);
static_assert(offsetof(CommonEnclosureRecord, nameUpdated) == 60);
static_assert(offsetof(CommonEnclosureRecord, presenceEvent) == 64);
static_assert(offsetof(CommonEnclosureRecord, lastAlertNumber) == 68);
static_assert(offsetof(CommonEnclosureRecord, productName) == 72);
static_assert(offsetof(CommonEnclosureRecord, reserved104) == 104);
static_assert(offsetof(CommonEnclosureRecord, productPartNumber) == 136);
static_assert(offsetof(CommonEnclosureRecord, partNumber) == 168);
static_assert(offsetof(CommonEnclosureRecord, listName) == 200);
static_assert(offsetof(CommonEnclosureRecord, revision) == 232);
static_assert(offsetof(CommonEnclosureRecord, enclosureAttribute3) == 264);
static_assert(offsetof(CommonEnclosureRecord, link1Attribute3) == 296);
static_assert(offsetof(CommonEnclosureRecord, link2Attribute3) == 328);
static_assert(offsetof(CommonEnclosureRecord, link1ListName) == 360);
static_assert(offsetof(CommonEnclosureRecord, link2ListName) == 392);
static_assert(offsetof(CommonEnclosureRecord, rackAttribute2) == 424);
static_assert(offsetof(CommonEnclosureRecord, rackAttribute5) == 456);
static_assert(offsetof(CommonEnclosureRecord, alertFlag) == 488);
static_assert(offsetof(CommonEnclosureRecord, typeCodeText) == 492);
static_assert(offsetof(CommonEnclosureRecord, link1TypeCodeText) == 508);
static_assert(offsetof(CommonEnclosureRecord, link2TypeCodeText) == 524);
static_assert(offsetof(CommonEnclosureRecord, paddedName) == 540);
static_assert(offsetof(CommonEnclosureRecord, link1PaddedName) == 557);
static_assert(offsetof(CommonEnclosureRecord, link2PaddedName) == 574);

// No builder fills temperature or fan records; only their size and the position of
// their condition are fixed.
struct CommonEnclosureTempRecord {
  DWORD rackIndex;
  DWORD enclosureIndex;
  DWORD tempIndex;
  BYTE reserved12[8];
  DWORD condition;
  BYTE reserved24[232];
};
static_assert(sizeof(CommonEnclosureTempRecord) == 256);
static_assert(offsetof(CommonEnclosureTempRecord, condition) == 20);

struct CommonEnclosureFanRecord {
  DWORD rackIndex;
  DWORD enclosureIndex;
  DWORD fanIndex;
  BYTE reserved12[12];
  DWORD condition;
  BYTE reserved28[292];
};
static_assert(sizeof(CommonEnclosureFanRecord) == 320);
static_assert(offsetof(CommonEnclosureFanRecord, condition) == 24);

// Twenty per enclosure, built only for the agent's own enclosure.
struct CommonEnclosureFuseRecord {
  DWORD rackIndex;
  DWORD enclosureIndex;
  DWORD fuseIndex;
  DWORD present;
  DWORD condition;
  DWORD lastAlertNumber;
  char enclosureAttribute3[32];
  char label[64];
  char rackAttribute2[32];
  char rackAttribute5[32];
  char partNumber[32];
  char listName[32];
};
static_assert(sizeof(CommonEnclosureFuseRecord) == 248);
static_assert(offsetof(CommonEnclosureFuseRecord, rackIndex) == 0);
static_assert(offsetof(CommonEnclosureFuseRecord, enclosureIndex) == 4);
static_assert(offsetof(CommonEnclosureFuseRecord, fuseIndex) == 8);
static_assert(offsetof(CommonEnclosureFuseRecord, present) == 12);
static_assert(offsetof(CommonEnclosureFuseRecord, condition) == 16);
static_assert(offsetof(CommonEnclosureFuseRecord, lastAlertNumber) == 20);
static_assert(offsetof(CommonEnclosureFuseRecord, enclosureAttribute3) == 24);
static_assert(offsetof(CommonEnclosureFuseRecord, label) == 56);
static_assert(offsetof(CommonEnclosureFuseRecord, rackAttribute2) == 120);
static_assert(offsetof(CommonEnclosureFuseRecord, rackAttribute5) == 152);
static_assert(offsetof(CommonEnclosureFuseRecord, partNumber) == 184);
static_assert(offsetof(CommonEnclosureFuseRecord, listName) == 216);

// One per usable DK_FRU read of the enclosure's units; fruIndex counts without gaps.
struct CommonEnclosureFruRecord {
  DWORD rackIndex;
  DWORD enclosureIndex;
  DWORD fruIndex;
  char enclosureAttribute3[32];
  char productName[64];
  char label[64];
  char custom2Text[32];
  char partNumber[32];
  char custom1Text[16];
  char serialNumber[32];
};
static_assert(sizeof(CommonEnclosureFruRecord) == 284);
static_assert(offsetof(CommonEnclosureFruRecord, rackIndex) == 0);
static_assert(offsetof(CommonEnclosureFruRecord, enclosureIndex) == 4);
static_assert(offsetof(CommonEnclosureFruRecord, fruIndex) == 8);
static_assert(offsetof(CommonEnclosureFruRecord, enclosureAttribute3) == 12);
static_assert(offsetof(CommonEnclosureFruRecord, productName) == 44);
static_assert(offsetof(CommonEnclosureFruRecord, label) == 108);
static_assert(offsetof(CommonEnclosureFruRecord, custom2Text) == 172);
static_assert(offsetof(CommonEnclosureFruRecord, partNumber) == 204);
static_assert(offsetof(CommonEnclosureFruRecord, custom1Text) == 236);
static_assert(offsetof(CommonEnclosureFruRecord, serialNumber) == 252);

// Only in the record of the agent's own enclosure. noValue20 is always -1.
struct ServerEnclosureRecord {
  DWORD rackIndex;
  DWORD enclosureIndex;
  DWORD bladeBayCount;
  DWORD baysPerRow;
  DWORD rowCount;
  DWORD noValue20;
  char enclosureAttribute3[32];
  char listName[32];
  char rackAttribute2[32];
  char rackAttribute5[32];
};
static_assert(sizeof(ServerEnclosureRecord) == 152);
static_assert(offsetof(ServerEnclosureRecord, rackIndex) == 0);
static_assert(offsetof(ServerEnclosureRecord, enclosureIndex) == 4);
static_assert(offsetof(ServerEnclosureRecord, bladeBayCount) == 8);
static_assert(offsetof(ServerEnclosureRecord, baysPerRow) == 12);
static_assert(offsetof(ServerEnclosureRecord, rowCount) == 16);
static_assert(offsetof(ServerEnclosureRecord, noValue20) == 20);
static_assert(offsetof(ServerEnclosureRecord, enclosureAttribute3) == 24);
static_assert(offsetof(ServerEnclosureRecord, listName) == 56);
static_assert(offsetof(ServerEnclosureRecord, rackAttribute2) == 88);
static_assert(offsetof(ServerEnclosureRecord, rackAttribute5) == 120);

// The server blade on which the agent runs, in the own enclosure's record.
struct ServerBladeRecord {
  DWORD rackIndex;
  DWORD enclosureIndex;
  DWORD bladeIndex;
  DWORD bayNumber;
  DWORD chassisValue1;
  DWORD chassisValue2;
  DWORD chassisValue3;
  DWORD present;
  DWORD condition;
  DWORD bayUnits;
  DWORD bayColumns;
  DWORD bayRows;
  DWORD alertFlag;
  DWORD faultFlag1;
  DWORD faultFlag2;
  DWORD faultFlag3;
  DWORD faultFlag4;
  DWORD trapFlag;
  DWORD lastAlertNumber;
  char enclosureAttribute4[32];
  char enclosureAttribute3[32];
  char productPartNumber[32];
  char partNumber[32];
  char listName[32];
  char rackAttribute2[32];
  char rackAttribute5[32];
  char systemSerialNumber[32];
  char productId[16];
  BYTE systemUuid[16];  // as SMBIOS type 1 holds it
  BYTE reserved364;
  DWORD ownBay;
};
static_assert(sizeof(ServerBladeRecord) == 369);
static_assert(offsetof(ServerBladeRecord, rackIndex) == 0);
static_assert(offsetof(ServerBladeRecord, enclosureIndex) == 4);
static_assert(offsetof(ServerBladeRecord, bladeIndex) == 8);
static_assert(offsetof(ServerBladeRecord, bayNumber) == 12);
static_assert(offsetof(ServerBladeRecord, chassisValue1) == 16);
static_assert(offsetof(ServerBladeRecord, chassisValue2) == 20);
static_assert(offsetof(ServerBladeRecord, chassisValue3) == 24);
static_assert(offsetof(ServerBladeRecord, present) == 28);
static_assert(offsetof(ServerBladeRecord, condition) == 32);
static_assert(offsetof(ServerBladeRecord, bayUnits) == 36);
static_assert(offsetof(ServerBladeRecord, bayColumns) == 40);
static_assert(offsetof(ServerBladeRecord, bayRows) == 44);
static_assert(offsetof(ServerBladeRecord, alertFlag) == 48);
static_assert(offsetof(ServerBladeRecord, faultFlag1) == 52);
static_assert(offsetof(ServerBladeRecord, faultFlag2) == 56);
static_assert(offsetof(ServerBladeRecord, faultFlag3) == 60);
static_assert(offsetof(ServerBladeRecord, faultFlag4) == 64);
static_assert(offsetof(ServerBladeRecord, trapFlag) == 68);
static_assert(offsetof(ServerBladeRecord, lastAlertNumber) == 72);
static_assert(offsetof(ServerBladeRecord, enclosureAttribute4) == 76);
static_assert(offsetof(ServerBladeRecord, enclosureAttribute3) == 108);
static_assert(offsetof(ServerBladeRecord, productPartNumber) == 140);
static_assert(offsetof(ServerBladeRecord, partNumber) == 172);
static_assert(offsetof(ServerBladeRecord, listName) == 204);
static_assert(offsetof(ServerBladeRecord, rackAttribute2) == 236);
static_assert(offsetof(ServerBladeRecord, rackAttribute5) == 268);
static_assert(offsetof(ServerBladeRecord, systemSerialNumber) == 300);
static_assert(offsetof(ServerBladeRecord, productId) == 332);
static_assert(offsetof(ServerBladeRecord, systemUuid) == 348);
static_assert(offsetof(ServerBladeRecord, reserved364) == 364);
static_assert(offsetof(ServerBladeRecord, ownBay) == 365);

// Two per own enclosure: entry 0 network side B, entry 1 side A.
struct NetConnectorRecord {
  DWORD rackIndex;
  DWORD enclosureIndex;
  DWORD connectorIndex;
  DWORD sideStatus;
  DWORD present;
  DWORD condition;
  DWORD lastAlertNumber;
  char enclosureAttribute3[32];
  BYTE reserved60[32];
  char productName[32];
  char serialNumber[32];
  char productPartNumber[32];
  char partNumber[32];
  BYTE reserved220[32];
  char label[64];
  char listName[32];
  char rackAttribute2[32];
  char rackAttribute5[32];
};
static_assert(sizeof(NetConnectorRecord) == 412);
static_assert(offsetof(NetConnectorRecord, rackIndex) == 0);
static_assert(offsetof(NetConnectorRecord, enclosureIndex) == 4);
static_assert(offsetof(NetConnectorRecord, connectorIndex) == 8);
static_assert(offsetof(NetConnectorRecord, sideStatus) == 12);
static_assert(offsetof(NetConnectorRecord, present) == 16);
static_assert(offsetof(NetConnectorRecord, condition) == 20);
static_assert(offsetof(NetConnectorRecord, lastAlertNumber) == 24);
static_assert(offsetof(NetConnectorRecord, enclosureAttribute3) == 28);
static_assert(offsetof(NetConnectorRecord, reserved60) == 60);
static_assert(offsetof(NetConnectorRecord, productName) == 92);
static_assert(offsetof(NetConnectorRecord, serialNumber) == 124);
static_assert(offsetof(NetConnectorRecord, productPartNumber) == 156);
static_assert(offsetof(NetConnectorRecord, partNumber) == 188);
static_assert(offsetof(NetConnectorRecord, reserved220) == 220);
static_assert(offsetof(NetConnectorRecord, label) == 252);
static_assert(offsetof(NetConnectorRecord, listName) == 316);
static_assert(offsetof(NetConnectorRecord, rackAttribute2) == 348);
static_assert(offsetof(NetConnectorRecord, rackAttribute5) == 380);

// Only in the records of power enclosures.
struct PowerEnclosureRecord {
  DWORD rackIndex;
  DWORD enclosureIndex;
  DWORD stateA;
  DWORD stateB;
  DWORD stateC;
  DWORD supplyRating;
  DWORD condition;
  DWORD lastAlertNumber;
  DWORD alertFlag1;
  DWORD reserved36;
  DWORD alertFlag2;
  DWORD alertFlag3;
  DWORD alertFlag4;
  DWORD alertFlag5;
  DWORD alertFlag6;
  char enclosureAttribute3[32];
  char boardString4[32];
  char listName[32];
  char rackAttribute2[32];
  char rackAttribute5[32];
  char partNumber[32];
};
static_assert(sizeof(PowerEnclosureRecord) == 252);
static_assert(offsetof(PowerEnclosureRecord, rackIndex) == 0);
static_assert(offsetof(PowerEnclosureRecord, enclosureIndex) == 4);
static_assert(offsetof(PowerEnclosureRecord, stateA) == 8);
static_assert(offsetof(PowerEnclosureRecord, stateB) == 12);
static_assert(offsetof(PowerEnclosureRecord, stateC) == 16);
static_assert(offsetof(PowerEnclosureRecord, supplyRating) == 20);
static_assert(offsetof(PowerEnclosureRecord, condition) == 24);
static_assert(offsetof(PowerEnclosureRecord, lastAlertNumber) == 28);
static_assert(offsetof(PowerEnclosureRecord, alertFlag1) == 32);
static_assert(offsetof(PowerEnclosureRecord, reserved36) == 36);
static_assert(offsetof(PowerEnclosureRecord, alertFlag2) == 40);
static_assert(offsetof(PowerEnclosureRecord, alertFlag3) == 44);
static_assert(offsetof(PowerEnclosureRecord, alertFlag4) == 48);
static_assert(offsetof(PowerEnclosureRecord, alertFlag5) == 52);
static_assert(offsetof(PowerEnclosureRecord, alertFlag6) == 56);
static_assert(offsetof(PowerEnclosureRecord, enclosureAttribute3) == 60);
static_assert(offsetof(PowerEnclosureRecord, boardString4) == 92);
static_assert(offsetof(PowerEnclosureRecord, listName) == 124);
static_assert(offsetof(PowerEnclosureRecord, rackAttribute2) == 156);
static_assert(offsetof(PowerEnclosureRecord, rackAttribute5) == 188);
static_assert(offsetof(PowerEnclosureRecord, partNumber) == 220);

// Six per power enclosure, one per bay 1 to 6 whether or not a supply sits in it.
// presentCopy and conditionCopy are 0 after a build; only the alert decoding sets them.
struct PowerSupplyRecord {
  DWORD rackIndex;
  DWORD enclosureIndex;
  DWORD bayNumber;
  DWORD readingA;
  DWORD readingB;
  DWORD supplyIndex;
  DWORD levelA;
  DWORD levelB;
  DWORD supplyStatus;
  DWORD supplyState;
  DWORD present;
  DWORD condition;
  DWORD lastAlertNumber;
  char listName[32];
  char enclosureAttribute3[32];
  char serialNumber[32];
  BYTE reserved148[32];
  char productPartNumber[32];
  char revision[32];
  char rackAttribute2[32];
  char rackAttribute5[32];
  DWORD presentCopy;
  DWORD conditionCopy;
};
static_assert(sizeof(PowerSupplyRecord) == 316);
static_assert(offsetof(PowerSupplyRecord, rackIndex) == 0);
static_assert(offsetof(PowerSupplyRecord, enclosureIndex) == 4);
static_assert(offsetof(PowerSupplyRecord, bayNumber) == 8);
static_assert(offsetof(PowerSupplyRecord, readingA) == 12);
static_assert(offsetof(PowerSupplyRecord, readingB) == 16);
static_assert(offsetof(PowerSupplyRecord, supplyIndex) == 20);
static_assert(offsetof(PowerSupplyRecord, levelA) == 24);
static_assert(offsetof(PowerSupplyRecord, levelB) == 28);
static_assert(offsetof(PowerSupplyRecord, supplyStatus) == 32);
static_assert(offsetof(PowerSupplyRecord, supplyState) == 36);
static_assert(offsetof(PowerSupplyRecord, present) == 40);
static_assert(offsetof(PowerSupplyRecord, condition) == 44);
static_assert(offsetof(PowerSupplyRecord, lastAlertNumber) == 48);
static_assert(offsetof(PowerSupplyRecord, listName) == 52);
static_assert(offsetof(PowerSupplyRecord, enclosureAttribute3) == 84);
static_assert(offsetof(PowerSupplyRecord, serialNumber) == 116);
static_assert(offsetof(PowerSupplyRecord, reserved148) == 148);
static_assert(offsetof(PowerSupplyRecord, productPartNumber) == 180);
static_assert(offsetof(PowerSupplyRecord, revision) == 212);
static_assert(offsetof(PowerSupplyRecord, rackAttribute2) == 244);
static_assert(offsetof(PowerSupplyRecord, rackAttribute5) == 276);
static_assert(offsetof(PowerSupplyRecord, presentCopy) == 308);
static_assert(offsetof(PowerSupplyRecord, conditionCopy) == 312);

// One for the rack. noValue8/12/16 are always -1; rackAttribute2 starts at byte 21.
struct AssetRecord {
  DWORD rackIndex;
  DWORD lastAlertNumber;
  DWORD noValue8;
  DWORD noValue12;
  DWORD noValue16;
  BYTE rackAttribute2Updated;
  char rackAttribute2[32];
  char rackAttribute5[32];
  BYTE reserved85[32];
};
static_assert(sizeof(AssetRecord) == 117);
static_assert(offsetof(AssetRecord, rackIndex) == 0);
static_assert(offsetof(AssetRecord, lastAlertNumber) == 4);
static_assert(offsetof(AssetRecord, noValue8) == 8);
static_assert(offsetof(AssetRecord, noValue12) == 12);
static_assert(offsetof(AssetRecord, noValue16) == 16);
static_assert(offsetof(AssetRecord, rackAttribute2Updated) == 20);
static_assert(offsetof(AssetRecord, rackAttribute2) == 21);
static_assert(offsetof(AssetRecord, rackAttribute5) == 53);
static_assert(offsetof(AssetRecord, reserved85) == 85);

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
