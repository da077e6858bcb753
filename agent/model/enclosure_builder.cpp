// The builder of the agent's own enclosure: its CommonEnclosure record, twenty fuses,
// up to ten FRUs, the ServerEnclosure and ServerBlade records and the two network
// connectors, from the enclosure area of the poll image and from SMBIOS. The fuse and
// connector steps copy fields of the finished CommonEnclosure record and the blade step
// reads the finished ServerEnclosure record, so the steps run in a fixed order.
#include <cstdio>
#include <cstring>

#include "model/builder_support.h"
#include "model/builders.h"
#include "model/field_helpers.h"
#include "ovsrvutl.h"

#define OWN_BAY_BASE_ADDRESS 0xB0
#define PRODUCT_ID_TAG "Product ID: "
#define PRODUCT_ID_SEARCH_LENGTH 25
#define PRODUCT_ID_START 12
#define PRODUCT_ID_COPY_LENGTH 13
#define SYSTEM_SERIAL_COPY_LENGTH 31
#define NET_COPY_LENGTH 31

// SMBIOS structure layout: byte 1 is the length of the formatted area.
#define SMBIOS_LENGTH_OFFSET 1
// Byte offsets from the start of a structure. Structures vary in length, so each offset is checked
// with SmbiosHasByte before its byte is read.
#define SMBIOS_BAYS_COUNT_OFFSET 8
#define SMBIOS_BAYS_UNITS_OFFSET 9
#define SMBIOS_OEM_COUNT_OFFSET 4
#define SMBIOS_SYSTEM_SERIAL_OFFSET 7
#define SMBIOS_SYSTEM_UUID_OFFSET 8
#define SMBIOS_SYSTEM_UUID_SIZE 16

// The first structure of the type when SMBIOS can be read, else null.
static const BYTE* FindSmbiosStructure(DWORD type) {
  // Null stands both for SMBIOS that cannot be read and for a type that is not there, so callers
  // need a single test and then keep their defaults.
  if (!IsSMBIOSAvailable()) return nullptr;
  BYTE* structure = nullptr;
  if (!SmbGetRecordByType(type, 0, &structure)) return nullptr;
  return structure;
}

// True when the structure's formatted area reaches the byte at offset.
static bool SmbiosHasByte(const BYTE* structure, DWORD offset) {
  // The length counts from byte 0, so the comparison is strict: a length of 8 ends at byte 7 and
  // has no byte 8, a length of 9 has it.
  return structure[SMBIOS_LENGTH_OFFSET] > offset;
}

DWORD BuildCommonEnclosure(PollImage* image, DWORD rackIndex, DWORD enclosureIndex,
                           CommonEnclosureRecord* common) {
  EnclosureArea* area = &image->enclosure;
  // This must come before every copy below, because the copy functions neither clear a field nor
  // pad it.
  StartCommonEnclosure(common, rackIndex, enclosureIndex);

  CopyAttributeText(common->rackAttribute2, sizeof(common->rackAttribute2), &area->attribute2,
                    false);
  CopyAttributeText(common->rackAttribute5, sizeof(common->rackAttribute5), &area->attribute5,
                    false);
  FormatRevision(image, image->ownEnclosureAddress, common->revision);
  common->switchState = SwitchState(&area->attribute6);
  common->busAddress = image->ownEnclosureAddress;
  // These answers are fixed for the own enclosure and match the tables that
  // BuildServerEnclosureTables fills: a blade, connectors and fuses, but no power supplies.
  common->hasServerBlades = YESNO_YES;
  common->hasPowerSupplies = YESNO_NO;
  common->hasNetConnectors = YESNO_YES;
  common->hasTempSensors = YESNO_NO;
  common->hasFans = YESNO_NO;
  common->hasFuses = YESNO_YES;

  FillEnclosureNames(common, area->name, area->typeCode, &area->link1, &area->link2);

  CopyAttributeText(common->enclosureAttribute3, sizeof(common->enclosureAttribute3),
                    &area->attribute3, false);
  CopyAttributeText(common->link1Attribute3, sizeof(common->link1Attribute3),
                    &area->link1.attribute3, false);
  CopyAttributeText(common->link2Attribute3, sizeof(common->link2Attribute3),
                    &area->link2.attribute3, false);

  // One buffer serves all three reads. Each extraction clears it first, so a failed one cannot
  // show strings of the read before, but whatever is needed must be copied out before the next
  // call.
  ReadStrings strings;
  if (ExtractText7Strings(&area->signalText7, &strings) == 0) {
    CopyString(common->productName, sizeof(common->productName), &strings, 1);
    CopyString(common->productPartNumber, sizeof(common->productPartNumber), &strings, 2);
  }
  // The strings of the 8/2 read are not used, but its chassis values count only when
  // they can be extracted.
  if (ExtractText5Strings(&area->signalText5, &strings) == 0) {
    // The values come from the raw data of the read, not from its strings. When this step is
    // skipped they keep FIELD_NO_VALUE from StartCommonEnclosure.
    ReadChassisValues(area->signalText5.data, &common->chassisValue1, &common->chassisValue2,
                      &common->chassisValue3);
  }
  // Here the library gets the descriptor inside the poll image, while BuildFruTable splits the
  // same read through a copy.
  if (ExtractFruStrings(&area->signalFru, false, &strings) == 0) {
    CopyString(common->partNumber, sizeof(common->partNumber), &strings, 3);
  }
  return 0;
}

// The fuses in table order: mask byte of the enclosure status, bit, and label.
struct FuseRow {
  BYTE maskByte;
  BYTE bit;
  const char* side;  // null for a blade slot fuse
  char letter;
};

// Maps a row from 0 to 19 to its status bit. Rows 0 to 7 are the A fuses of the blade slots, 8 to
// 15 their B fuses, then come two for network side B and two for side A. Row 10 gives byte 16, bit
// 2, letter B, which is slot 3; row 19 gives byte 18, bit 1, side A, fuse B.
static FuseRow FuseRowAt(int i) {
  if (i < 8) return {15, (BYTE)i, nullptr, 'A'};
  if (i < 16) return {16, (BYTE)(i - 8), nullptr, 'B'};
  if (i < 18) return {17, (BYTE)(i - 16), "Network Side B", i == 16 ? 'A' : 'B'};
  return {18, (BYTE)(i - 18), "Network Side A", i == 18 ? 'A' : 'B'};
}

// Eight slots with two fuses each and two network sides with two each.
#define FUSE_TABLE_ROWS 20

// A label depends on its row alone: the rows' labels are formatted once, zero-padded
// as the record's field is.
struct FuseLabels {
  // The row width is taken from the record's field, so BuildFuseTable can copy a whole label with
  // one memcpy of that size.
  char text[FUSE_TABLE_ROWS][sizeof(CommonEnclosureFuseRecord::label)];
};

static const FuseLabels& TheFuseLabels() {
  // A local static is initialised once, on the first call, and later calls only return it.
  static const FuseLabels labels = [] {
    // The braces zero the array, so the bytes behind each label's NUL are zero as well.
    FuseLabels all{};
    for (int i = 0; i < FUSE_TABLE_ROWS; ++i) {
      FuseRow row = FuseRowAt(i);
      if (row.side) {
        std::snprintf(all.text[i], sizeof(all.text[i]), "%s - Fuse %c", row.side, row.letter);
      } else {
        // Bits count from 0 and slots from 1: row 10 has bit 2 and reads "Server Blade Slot 3 -
        // Fuse B".
        std::snprintf(all.text[i], sizeof(all.text[i]), "Server Blade Slot %d - Fuse %c",
                      row.bit + 1, row.letter);
      }
    }
    return all;
  }();
  return labels;
}

// Needs the CommonEnclosure record finished, as three of its fields are copied into every fuse. It
// only adds to *failed and never clears it.
DWORD BuildFuseTable(PollImage* image, DWORD rackIndex, DWORD enclosureIndex,
                     const CommonEnclosureRecord* common, CommonEnclosureFuseRecord* fuses,
                     LONG capacity, DWORD* fuseCount, DWORD* failed) {
  EnclosureArea* area = &image->enclosure;
  // Without a usable status no fuse can be judged, so the table stays empty instead of listing
  // fuses with an invented condition.
  if (!IsReadUsable(area->status.status)) {
    *fuseCount = 0;
    return 0;
  }
  DWORD built = 0;
  // Each pass builds one record, so built equals i. A capacity of zero or less builds none.
  for (int i = 0; i < FUSE_TABLE_ROWS && (LONG)built < capacity; ++i) {
    FuseRow row = FuseRowAt(i);
    CommonEnclosureFuseRecord* fuse = &fuses[built];
    std::memset(fuse, 0, sizeof(*fuse));
    fuse->rackIndex = rackIndex;
    fuse->enclosureIndex = enclosureIndex;
    fuse->fuseIndex = built + 1;
    fuse->present = PRESENCE_PRESENT;
    fuse->lastAlertNumber = FIELD_NO_VALUE;
    // A set bit means a failed fuse. With 0x04 in byte 16, row 10 fails, and its record has
    // fuseIndex 11.
    if (area->status.data[row.maskByte] & (1u << row.bit)) {
      fuse->condition = CONDITION_FAILED;
      *failed |= FAILED_FLAG_FUSE;
    } else {
      fuse->condition = CONDITION_OK;
    }
    std::memcpy(fuse->label, TheFuseLabels().text[i], sizeof(fuse->label));
    std::memcpy(fuse->enclosureAttribute3, common->enclosureAttribute3,
                sizeof(fuse->enclosureAttribute3));
    std::memcpy(fuse->partNumber, common->partNumber, sizeof(fuse->partNumber));
    std::memcpy(fuse->listName, common->listName, sizeof(fuse->listName));
    CopyAttributeText(fuse->rackAttribute2, sizeof(fuse->rackAttribute2), &area->attribute2, false);
    CopyAttributeText(fuse->rackAttribute5, sizeof(fuse->rackAttribute5), &area->attribute5, false);
    ++built;
  }
  *fuseCount = built;
  return 0;
}

#define SERVER_FRU_UNITS 10

DWORD BuildFruTable(PollImage* image, DWORD rackIndex, DWORD enclosureIndex,
                    CommonEnclosureFruRecord* frus, LONG capacity, DWORD* fruCount) {
  EnclosureArea* area = &image->enclosure;
  struct Unit {
    FruRead* read;
    const char* label;
  };
  // The order here decides the fruIndex of each record, so moving a row renumbers the units in the
  // table.
  const Unit units[SERVER_FRU_UNITS] = {
      {&area->signalFru, "Signal Backplane"},
      {&area->powerBackplaneAFru, "Power Backplane A"},
      {&area->powerBackplaneBFru, "Power Backplane B"},
      {&area->managementFru, "Management Processor"},
      {&area->networkBFru, "Network Side B"},
      {&area->networkAFru, "Network Side A"},
      {&area->upperBFru, "Upper Side B"},
      {&area->upperAFru, "Upper Side A"},
      {&area->lowerBFru, "Lower Side B"},
      {&area->lowerAFru, "Lower Side A"},
  };
  DWORD built = 0;
  // The capacity limits the units tried, not the records built. As built never exceeds i, the
  // write to frus[built] stays inside the capacity.
  for (LONG i = 0; i < SERVER_FRU_UNITS && i < capacity; ++i) {
    // The result is ignored on purpose of the table's shape: a unit that gives no strings is left
    // out and built does not move. If only "Power Backplane B" fails, "Management Processor"
    // becomes record 3.
    AppendFruRecord(units[i].read, units[i].label, rackIndex, enclosureIndex, &area->attribute3,
                    frus, &built);
  }
  *fruCount = built;
  return 0;
}

DWORD BuildServerEnclosure(PollImage* image, DWORD rackIndex, DWORD enclosureIndex,
                           ServerEnclosureRecord* serverEnclosure) {
  EnclosureArea* area = &image->enclosure;
  std::memset(serverEnclosure, 0, sizeof(*serverEnclosure));
  serverEnclosure->rackIndex = rackIndex;
  serverEnclosure->enclosureIndex = enclosureIndex;
  serverEnclosure->noValue20 = FIELD_NO_VALUE;

  // The default, which stands when SMBIOS has no such structure or one too short to hold the
  // count.
  serverEnclosure->bladeBayCount = 8;
  const BYTE* bays = FindSmbiosStructure(SMBIOS_TYPE_ENCLOSURE_BAYS);
  if (bays && SmbiosHasByte(bays, SMBIOS_BAYS_COUNT_OFFSET)) {
    serverEnclosure->bladeBayCount = bays[SMBIOS_BAYS_COUNT_OFFSET];
  }
  serverEnclosure->rowCount = 1;
  // This type code overrides the SMBIOS count, so the test must come after it: 16 bays in 2 rows
  // make 8 per row below.
  if (area->typeCode == 7) {
    serverEnclosure->bladeBayCount = 16;
    serverEnclosure->rowCount = 2;
  }
  // rowCount is 1 or 2 here, so the division is never by zero. BuildServerBlade later reads the
  // same rowCount.
  serverEnclosure->baysPerRow = serverEnclosure->bladeBayCount / serverEnclosure->rowCount;

  CopyAttributeText(serverEnclosure->enclosureAttribute3,
                    sizeof(serverEnclosure->enclosureAttribute3), &area->attribute3, false);
  CopyListName(serverEnclosure->listName, sizeof(serverEnclosure->listName), area->name);
  CopyAttributeText(serverEnclosure->rackAttribute2, sizeof(serverEnclosure->rackAttribute2),
                    &area->attribute2, false);
  CopyAttributeText(serverEnclosure->rackAttribute5, sizeof(serverEnclosure->rackAttribute5),
                    &area->attribute5, false);
  return 0;
}

// The product ID from the last OEM string that holds "Product ID: " in its first 25
// characters: the characters at positions 12 to 24 of that string.
static void FindProductId(char* productId) {
  const BYTE* oem = FindSmbiosStructure(SMBIOS_TYPE_OEM_STRINGS);
  if (!oem || !SmbiosHasByte(oem, SMBIOS_OEM_COUNT_OFFSET)) return;
  for (DWORD number = oem[SMBIOS_OEM_COUNT_OFFSET]; number >= 1; --number) {
    const char* s = SmbGetStringByNumber(oem, number);
    if (!s) continue;
    char head[PRODUCT_ID_SEARCH_LENGTH + 1] = {0};
    size_t length = strnlen(s, PRODUCT_ID_SEARCH_LENGTH);
    std::memcpy(head, s, length);
    if (!std::strstr(head, PRODUCT_ID_TAG)) continue;
    if (length > PRODUCT_ID_START) {
      CopyText(productId, PRODUCT_ID_COPY_LENGTH, head + PRODUCT_ID_START,
               length - PRODUCT_ID_START);
    }
    return;
  }
}

DWORD BuildServerBlade(PollImage* image, DWORD rackIndex, DWORD enclosureIndex,
                       const ServerEnclosureRecord* serverEnclosure, ServerBladeRecord* blade) {
  EnclosureArea* area = &image->enclosure;
  std::memset(blade, 0, sizeof(*blade));

  // Address 0xB0 gives bay 1 and 0xB6 gives 6 / 2 + 1 = 4. The arithmetic is signed, so an address
  // below the base gives a small or negative number and does not wrap: 0xAE gives 0.
  LONG ownBay = ((LONG)image->ownBusAddress - OWN_BAY_BASE_ADDRESS) / 2 + 1;
  blade->ownBay = (DWORD)ownBay;
  // ownBay keeps the bay computed from the address, while the index and bay number take what
  // FindOccupiedBay makes of it; the two can differ.
  blade->bladeIndex = blade->bayNumber = (DWORD)FindOccupiedBay(image, ownBay);

  DWORD rowCount = serverEnclosure->rowCount;
  // The default of one unit per row, kept when SMBIOS does not give the byte read below.
  blade->bayUnits = rowCount;
  const BYTE* bays = FindSmbiosStructure(SMBIOS_TYPE_ENCLOSURE_BAYS);
  if (bays && SmbiosHasByte(bays, SMBIOS_BAYS_UNITS_OFFSET)) {
    BYTE f = bays[SMBIOS_BAYS_UNITS_OFFSET];
    // The low five bits are a number m, and bit 7 says whether rowCount is divided or multiplied
    // by it. With 2 rows, 0x82 gives 2 / 2 = 1 unit and 0x02 gives 2 * 2 = 4.
    DWORD m = f & 0x1F;
    if (f & 0x80) {
      // An m of 0 cannot divide and leaves the default in place.
      if (m != 0) blade->bayUnits = rowCount / m;
    } else {
      blade->bayUnits = rowCount * m;
    }
  }
  // A blade spans no more rows than it has units. In an enclosure of 2 rows, 4 units make 2 rows
  // by 2 columns, and 1 unit makes 1 by 1.
  blade->bayRows = blade->bayUnits < rowCount ? blade->bayUnits : rowCount;
  // bayUnits can be 0, when m is 0 in the product or larger than rowCount in the quotient. bayRows
  // is then 0 too, and the columns keep their zero instead of dividing by it.
  if (blade->bayRows != 0) blade->bayColumns = blade->bayUnits / blade->bayRows;

  FindProductId(blade->productId);

  // A type-1 structure shorter than the field it would hold keeps that field empty.
  const BYTE* system = FindSmbiosStructure(SMBIOS_TYPE_SYSTEM);
  if (system) {
    // The last byte of the UUID is 8 + 16 - 1 = 23, so the structure must be at least 24 bytes
    // long.
    if (SmbiosHasByte(system, SMBIOS_SYSTEM_UUID_OFFSET + SMBIOS_SYSTEM_UUID_SIZE - 1)) {
      std::memcpy(blade->systemUuid, system + SMBIOS_SYSTEM_UUID_OFFSET, SMBIOS_SYSTEM_UUID_SIZE);
    }
    // The byte holds the number of a string, not the text. It is tested apart from the UUID,
    // because a shorter structure can have the one without the other.
    if (SmbiosHasByte(system, SMBIOS_SYSTEM_SERIAL_OFFSET)) {
      const char* serial = SmbGetStringByNumber(system, system[SMBIOS_SYSTEM_SERIAL_OFFSET]);
      // CopyText accepts a null serial and leaves the field empty. The string's real size is not
      // known here, so the copy length bounds the reading as well, and it stops earlier at the
      // NUL.
      CopyText(blade->systemSerialNumber, SYSTEM_SERIAL_COPY_LENGTH, serial,
               SYSTEM_SERIAL_COPY_LENGTH);
    }
  }

  blade->rackIndex = rackIndex;
  blade->enclosureIndex = enclosureIndex;
  blade->lastAlertNumber = FIELD_NO_VALUE;
  // Start values that ReadChassisValues replaces further down, so they must be set before that
  // step.
  blade->chassisValue1 = FIELD_NO_VALUE;
  blade->chassisValue2 = FIELD_NO_VALUE;
  blade->chassisValue3 = FIELD_NO_VALUE;
  // Presence and condition are fixed values; no read decides them.
  blade->present = PRESENCE_PRESENT;
  blade->condition = CONDITION_OK;

  CopyAttributeText(blade->enclosureAttribute4, sizeof(blade->enclosureAttribute4),
                    &area->attribute4, false);
  CopyAttributeText(blade->enclosureAttribute3, sizeof(blade->enclosureAttribute3),
                    &area->attribute3, false);
  CopyListName(blade->listName, sizeof(blade->listName), area->name);
  CopyAttributeText(blade->rackAttribute2, sizeof(blade->rackAttribute2), &area->attribute2, false);
  CopyAttributeText(blade->rackAttribute5, sizeof(blade->rackAttribute5), &area->attribute5, false);

  ReadStrings strings;
  if (ExtractText5Strings(&area->bladeText5, &strings) == 0) {
    // This read has the part number as string 0, whereas the FRU reads have it as string 3.
    CopyString(blade->partNumber, sizeof(blade->partNumber), &strings, 0);
    ReadChassisValues(area->bladeText5.data, &blade->chassisValue1, &blade->chassisValue2,
                      &blade->chassisValue3);
  }
  if (ExtractText7Strings(&area->bladeText7, &strings) == 0) {
    CopyString(blade->productPartNumber, sizeof(blade->productPartNumber), &strings, 2);
  }
  return 0;
}

DWORD BuildNetConnectorTable(PollImage* image, DWORD rackIndex, DWORD enclosureIndex,
                             const CommonEnclosureRecord* common, NetConnectorRecord* connectors,
                             LONG capacity, DWORD* netConnectorCount) {
  EnclosureArea* area = &image->enclosure;
  struct Side {
    Text7Read* text7;
    Text5Read* text5;
    const char* label;
  };
  // The order sets connectorIndex and also the bit tested in status byte 19: side B is index 1 and
  // bit 0, side A is index 2 and bit 1.
  const Side sides[MAX_NET_CONNECTOR_RECORDS] = {
      {&area->networkBText7, &area->networkBText5, "Network Side B"},
      {&area->networkAText7, &area->networkAText5, "Network Side A"},
  };
  DWORD built = 0;
  for (LONG j = 0; j < MAX_NET_CONNECTOR_RECORDS && j < capacity; ++j) {
    // Both sides get a record even when nothing answers there, so j serves as the array index and
    // the row number alike.
    NetConnectorRecord* connector = &connectors[j];
    std::memset(connector, 0, sizeof(*connector));
    connector->rackIndex = rackIndex;
    connector->enclosureIndex = enclosureIndex;
    connector->connectorIndex = (DWORD)j + 1;
    connector->sideStatus = 1;
    // Absent until the type 7 read below gives its strings; that read alone decides presence.
    connector->present = PRESENCE_ABSENT;
    connector->condition = CONDITION_OK;
    connector->lastAlertNumber = FIELD_NO_VALUE;
    std::memcpy(connector->listName, common->listName, sizeof(connector->listName));
    std::memcpy(connector->enclosureAttribute3, common->enclosureAttribute3,
                sizeof(connector->enclosureAttribute3));
    CopyText(connector->label, sizeof(connector->label), sides[j].label, sizeof(connector->label));

    ReadStrings strings;
    if (ExtractText7Strings(sides[j].text7, &strings) == 0) {
      connector->present = PRESENCE_PRESENT;
      CopyString(connector->serialNumber, NET_COPY_LENGTH, &strings, 4);
      CopyString(connector->productName, NET_COPY_LENGTH, &strings, 1);
      CopyString(connector->productPartNumber, NET_COPY_LENGTH, &strings, 2);
    }
    CopyAttributeText(connector->rackAttribute2, sizeof(connector->rackAttribute2),
                      &area->attribute2, false);
    CopyAttributeText(connector->rackAttribute5, sizeof(connector->rackAttribute5),
                      &area->attribute5, false);
    if (ExtractText5Strings(sides[j].text5, &strings) == 0) {
      CopyString(connector->partNumber, sizeof(connector->partNumber), &strings, 0);
      // The type 7 serial number comes first. String 1 of this read fills in only when that one
      // was missing or empty, which the test can tell because the record was zeroed above.
      if (connector->serialNumber[0] == '\0') {
        CopyString(connector->serialNumber, NET_COPY_LENGTH, &strings, 1);
      }
    }
    if (IsReadUsable(area->status.status)) {
      // Three outcomes: 1 when the status is not usable, 2 for a clear bit, 3 for a set one. A
      // byte of 0x02 gives side B 2 and side A 3. Byte 19 is the last of the 20 status bytes.
      connector->sideStatus = (area->status.data[19] & (1u << j)) ? 3 : 2;
    }
    ++built;
  }
  *netConnectorCount = built;
  return 0;
}

DWORD BuildServerEnclosureTables(PollImage* image, DWORD rackIndex, DWORD enclosureIndex,
                                 EnclosureRecord* record, DWORD* degraded, DWORD* failed) {
  // This clears every table at full size, so rows behind the counts set below are zero and hold
  // nothing of an earlier poll.
  std::memset(record, 0, sizeof(*record));
  record->isServerEnclosure = 1;
  // The failures are collected apart from *failed, which may already hold flags of the caller;
  // otherwise those would mark this enclosure as failed.
  DWORD localFailed = 0;

  BuildCommonEnclosure(image, rackIndex, enclosureIndex, &record->commonEnclosure);
  // Runs after BuildCommonEnclosure, whose list name, part number and attribute 3 it copies. It is
  // the one step here that can set localFailed.
  BuildFuseTable(image, rackIndex, enclosureIndex, &record->commonEnclosure, record->fuses,
                 MAX_FUSE_RECORDS, &record->fuseCount, &localFailed);
  BuildFruTable(image, rackIndex, enclosureIndex, record->frus, MAX_FRU_RECORDS, &record->fruCount);
  BuildServerEnclosure(image, rackIndex, enclosureIndex, &record->serverEnclosure);
  BuildServerBlade(image, rackIndex, enclosureIndex, &record->serverEnclosure,
                   &record->serverBlade);
  BuildNetConnectorTable(image, rackIndex, enclosureIndex, &record->commonEnclosure,
                         record->netConnectors, MAX_NET_CONNECTOR_RECORDS,
                         &record->netConnectorCount);

  // Written after the fuses are judged, replacing the start value. One failed fuse is enough,
  // while missing FRUs or connectors do not count.
  record->commonEnclosure.condition = localFailed ? CONDITION_FAILED : CONDITION_OK;
  // Nothing in the own enclosure is judged degraded.
  (void)degraded;
  *failed |= localFailed;
  return 0;
}
