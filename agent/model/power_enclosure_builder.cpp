// The builder of one power enclosure: its CommonEnclosure record, up to two FRUs, the
// PowerEnclosure record and six power-supply records, from its slot of the poll image.
// Each supply is judged from its status bytes against thresholds that the supply itself
// reports; the worst judgement raises the power enclosure's conditions and the flags.
#include <cstdio>
#include <cstring>

#include "model/builder_support.h"
#include "model/builders.h"
#include "model/field_helpers.h"

// Bytes of a supply's status (the 3/b read).
#define SUPPLY_VALUE_B 13   // 24-bit
#define SUPPLY_VALUE_A 16   // 24-bit
#define SUPPLY_FACTOR_R 22  // 16-bit
#define SUPPLY_LEVEL_A 24
// Each level byte is followed by its own two thresholds, degraded then failed, so JudgeSupply
// compares values taken from the same read and needs no table of limits.
#define SUPPLY_LEVEL_A_DEGRADED 25
#define SUPPLY_LEVEL_A_FAILED 26
#define SUPPLY_LEVEL_B 27
#define SUPPLY_LEVEL_B_DEGRADED 28
#define SUPPLY_LEVEL_B_FAILED 29
#define SUPPLY_FLAGS 30
#define SUPPLY_FLAG_FAILED 0x04
#define SUPPLY_FLAG_DEGRADED 0x40
#define SUPPLY_REVISION_MAJOR 31
#define SUPPLY_REVISION_MINOR 32

// Bytes of the power-enclosure status (the 4/0 read).
#define POWER_STATUS_STATE_B 15
#define POWER_STATUS_STATE_A 16
// Selects bits 1 and 4; either one alone is enough to change stateA.
#define POWER_STATUS_STATE_A_MASK 0x12

#define POWER_FRU_UNITS 2

// Joins three bytes, lowest first: 0x40, 0x0D, 0x03 give 0x030D40, which is 200000. Each byte is
// widened before its shift, so the result lies between 0 and 16777215.
static DWORD Bus24(const BYTE* p) {
  return (DWORD)p[0] | ((DWORD)p[1] << 8) | ((DWORD)p[2] << 16);
}

// Mixes two sources: the rack attributes come from the image's own enclosure area, everything else
// from the slot. The final condition is not decided here, because it depends on the supplies;
// BuildPowerEnclosureTables sets it afterwards. The slot must already be within range, as it is
// used as an index unchecked.
DWORD BuildPowerCommonEnclosure(PollImage* image, DWORD rackIndex, DWORD enclosureIndex, DWORD slot,
                                CommonEnclosureRecord* common) {
  PowerEnclosureSlot* power = &image->powerEnclosures[slot];
  EnclosureArea* own = &image->enclosure;
  StartCommonEnclosure(common, rackIndex, enclosureIndex);

  // The result can be ignored: when the list is unusable or lacks this address, the revision keeps
  // what StartCommonEnclosure left there.
  FormatRevision(image, power->address, common->revision);
  common->switchState = SwitchState(&power->attribute6);
  common->busAddress = power->address;
  common->hasServerBlades = YESNO_NO;
  common->hasPowerSupplies = YESNO_YES;
  common->hasNetConnectors = YESNO_NO;
  common->hasTempSensors = YESNO_NO;
  common->hasFans = YESNO_NO;
  common->hasFuses = YESNO_NO;

  FillEnclosureNames(common, power->name, power->typeCode, &power->link1, &power->link2);

  CopyAttributeText(common->rackAttribute2, sizeof(common->rackAttribute2), &own->attribute2,
                    false);
  CopyAttributeText(common->rackAttribute5, sizeof(common->rackAttribute5), &own->attribute5,
                    false);
  CopyAttributeText(common->enclosureAttribute3, sizeof(common->enclosureAttribute3),
                    &power->attribute3, false);
  CopyAttributeText(common->link1Attribute3, sizeof(common->link1Attribute3),
                    &power->link1.attribute3, false);
  CopyAttributeText(common->link2Attribute3, sizeof(common->link2Attribute3),
                    &power->link2.attribute3, false);

  // One buffer serves both extractions, so strings are copied out before the next read is
  // extracted, and only after a return of 0.
  ReadStrings strings;
  if (ExtractText7Strings(&power->backplaneText7, &strings) == 0) {
    CopyString(common->productName, sizeof(common->productName), &strings, 1);
  }
  if (ExtractText5Strings(&power->backplaneText5, &strings) == 0) {
    CopyString(common->partNumber, sizeof(common->partNumber), &strings, 0);
    // Also without a check of the result: if the offset word is 0 or the six bytes fall outside
    // the data, all three values stay as they were.
    ReadChassisValues(power->backplaneText5.data, &common->chassisValue1, &common->chassisValue2,
                      &common->chassisValue3);
  }
  return 0;
}

// The order of the units decides which one survives a small capacity: with 1 only the management
// processor is tried, with 0 or less neither is and the count is 0. The running count is passed by
// address to AppendFruRecord, and the loop itself never advances it.
DWORD BuildPowerFruTable(PollImage* image, DWORD rackIndex, DWORD enclosureIndex, DWORD slot,
                         CommonEnclosureFruRecord* frus, LONG capacity, DWORD* fruCount) {
  PowerEnclosureSlot* power = &image->powerEnclosures[slot];
  struct Unit {
    FruRead* read;
    const char* label;
  };
  const Unit units[POWER_FRU_UNITS] = {
      {&power->managementFru, "Management Processor"},
      {&power->backplaneFru, "Power Backplane"},
  };
  DWORD built = 0;
  for (LONG i = 0; i < POWER_FRU_UNITS && i < capacity; ++i) {
    AppendFruRecord(units[i].read, units[i].label, rackIndex, enclosureIndex, &power->attribute3,
                    frus, &built);
  }
  *fruCount = built;
  return 0;
}

// Clears the whole record first, so it has to run before BuildPowerSupplyTable, which adds
// supplyRating and raises the condition in the same record.
DWORD BuildPowerEnclosure(PollImage* image, DWORD rackIndex, DWORD enclosureIndex, DWORD slot,
                          PowerEnclosureRecord* powerEnclosure) {
  PowerEnclosureSlot* power = &image->powerEnclosures[slot];
  EnclosureArea* own = &image->enclosure;
  std::memset(powerEnclosure, 0, sizeof(*powerEnclosure));
  powerEnclosure->rackIndex = rackIndex;
  powerEnclosure->enclosureIndex = enclosureIndex;
  // Starting value for the comparison in BuildPowerSupplyTable, which replaces it only by a
  // numerically greater condition. With no supply present it remains.
  powerEnclosure->condition = CONDITION_OTHER;
  powerEnclosure->stateA = 1;
  powerEnclosure->stateB = 1;
  powerEnclosure->stateC = 1;
  powerEnclosure->lastAlertNumber = FIELD_NO_VALUE;

  CopyAttributeText(powerEnclosure->enclosureAttribute3,
                    sizeof(powerEnclosure->enclosureAttribute3), &power->attribute3, true);
  CopyListName(powerEnclosure->listName, sizeof(powerEnclosure->listName), power->name);
  ReadStrings strings;
  if (ExtractText5Strings(&power->backplaneText5, &strings) == 0) {
    CopyString(powerEnclosure->partNumber, sizeof(powerEnclosure->partNumber), &strings, 0);
  }
  CopyAttributeText(powerEnclosure->rackAttribute2, sizeof(powerEnclosure->rackAttribute2),
                    &own->attribute2, false);
  CopyAttributeText(powerEnclosure->rackAttribute5, sizeof(powerEnclosure->rackAttribute5),
                    &own->attribute5, false);
  if (ExtractFruStrings(&power->backplaneFru, false, &strings) == 0) {
    CopyString(powerEnclosure->boardString4, sizeof(powerEnclosure->boardString4), &strings, 4);
  }
  // Without a usable status read, both states keep the 1 set above.
  if (IsReadUsable(power->status.status)) {
    const BYTE* status = power->status.data;
    // A lone power enclosure gets 4 whatever its status says. Otherwise bit 0 chooses between 2
    // and 3: a byte of 0x05 gives 3, 0x04 gives 2.
    powerEnclosure->stateB =
        image->powerEnclosureCount == 1 ? 4 : 2 + (status[POWER_STATUS_STATE_B] & 1u);
    powerEnclosure->stateA = (status[POWER_STATUS_STATE_A] & POWER_STATUS_STATE_A_MASK) ? 2 : 3;
  }
  return 0;
}

// Judges one present supply and fills its readings; returns its condition.
static DWORD JudgeSupply(const BYTE* status, PowerSupplyRecord* supply, DWORD* degraded,
                         DWORD* failed) {
  BYTE levelA = status[SUPPLY_LEVEL_A];
  BYTE levelB = status[SUPPLY_LEVEL_B];
  BYTE flags = status[SUPPLY_FLAGS];
  // Whole-number division drops the remainder: a raw 54900 becomes 54.
  supply->readingA = Bus24(&status[SUPPLY_VALUE_A]) / 1000;
  supply->readingB = Bus24(&status[SUPPLY_VALUE_B]) / 1000;
  supply->levelA = levelA;
  supply->levelB = levelB;
  // Failure is tested first because a level past its failed threshold would normally pass the
  // degraded one too. Reaching a threshold counts: with limits 60 and 80, level 59 passes, 60 is
  // degraded and 80 is failed. One supply sets only one of the two flags, but different supplies
  // can set both.
  if ((flags & SUPPLY_FLAG_FAILED) || levelA >= status[SUPPLY_LEVEL_A_FAILED] ||
      levelB >= status[SUPPLY_LEVEL_B_FAILED]) {
    supply->condition = CONDITION_FAILED;
    supply->supplyStatus = 2;
    *failed |= CONDITION_FLAG_SUPPLY;
  } else if ((flags & SUPPLY_FLAG_DEGRADED) || levelA >= status[SUPPLY_LEVEL_A_DEGRADED] ||
             levelB >= status[SUPPLY_LEVEL_B_DEGRADED]) {
    supply->condition = CONDITION_DEGRADED;
    supply->supplyStatus = 2;
    *degraded |= CONDITION_FLAG_SUPPLY;
  } else {
    supply->condition = CONDITION_OK;
  }
  return supply->condition;
}

// Writes a record for every bay up to the limit, present or not, and the count covers them all.
// The common record must be filled beforehand, since its names are copied, and the power enclosure
// record initialised, since its condition is compared.
DWORD BuildPowerSupplyTable(PollImage* image, DWORD rackIndex, DWORD enclosureIndex, DWORD slot,
                            const CommonEnclosureRecord* common,
                            PowerEnclosureRecord* powerEnclosure, LONG capacity,
                            DWORD* powerSupplyCount, PowerSupplyRecord* supplies, DWORD* degraded,
                            DWORD* failed) {
  PowerEnclosureSlot* power = &image->powerEnclosures[slot];
  EnclosureArea* own = &image->enclosure;
  LONG bays = capacity < MAX_POWER_SUPPLY_SLOTS ? capacity : MAX_POWER_SUPPLY_SLOTS;
  bool ratingTaken = false;
  for (LONG b = 1; b <= bays; ++b) {
    PowerSupplyRecord* supply = &supplies[b - 1];
    PowerSupplySlot* bay = &power->supplies[b - 1];
    std::memset(supply, 0, sizeof(*supply));
    supply->rackIndex = rackIndex;
    supply->enclosureIndex = enclosureIndex;
    // Bays are numbered from 1, while the arrays start at 0.
    supply->bayNumber = supply->supplyIndex = (DWORD)b;
    supply->readingA = supply->readingB = FIELD_NO_VALUE;
    supply->levelA = supply->levelB = FIELD_NO_VALUE;
    supply->lastAlertNumber = FIELD_NO_VALUE;
    supply->supplyStatus = 1;
    supply->supplyState = 1;
    supply->present = PRESENCE_ABSENT;
    supply->condition = CONDITION_OTHER;
    // The size is that of the destination, so the field in the common record must be at least as
    // large.
    std::memcpy(supply->listName, common->listName, sizeof(supply->listName));
    std::memcpy(supply->enclosureAttribute3, common->enclosureAttribute3,
                sizeof(supply->enclosureAttribute3));
    CopyAttributeText(supply->rackAttribute2, sizeof(supply->rackAttribute2), &own->attribute2,
                      false);
    CopyAttributeText(supply->rackAttribute5, sizeof(supply->rackAttribute5), &own->attribute5,
                      false);

    // The order matters: the summary word is consulted only once its read is known to be usable.
    // An occupied bay whose own status read is unusable is still reported as absent.
    bool present = IsReadUsable(power->summary.status) &&
                   BusWord16(&power->summary.data[SUMMARY_BAY_OFFSET(b)]) != 0 &&
                   IsReadUsable(bay->supplyStatus.status);
    if (present) {
      const BYTE* status = bay->supplyStatus.data;
      supply->present = PRESENCE_PRESENT;
      // A major byte of 0x82 and a minor byte of 0x13 give "2.13": the top bit is dropped and the
      // minor byte is split into its two halves.
      WriteRevisionText(supply->revision, sizeof(supply->revision),
                        status[SUPPLY_REVISION_MAJOR] & 0x7F, status[SUPPLY_REVISION_MINOR] >> 4,
                        status[SUPPLY_REVISION_MINOR] & 0x0F);
      DWORD condition = JudgeSupply(status, supply, degraded, failed);
      if (powerEnclosure->condition < condition) powerEnclosure->condition = condition;
      // The rating comes from the first present supply alone, even if that one is judged failed.
      if (!ratingTaken) {
        ratingTaken = true;
        // At most 16777 times 65535: within the signed 32-bit range.
        int32_t a = (int32_t)(Bus24(&status[SUPPLY_VALUE_A]) / 1000);
        int32_t r = (int32_t)BusWord16(&status[SUPPLY_FACTOR_R]);
        // Multiplying before dividing keeps the precision: 54 times 1250 over 100 is 675, whereas
        // 54 / 100 would already be 0.
        powerEnclosure->supplyRating = (DWORD)(a * r / 100);
      }
    }

    ReadStrings strings;
    // Not tied to presence: a bay reported as absent still gets its serial and part numbers if its
    // text can be extracted.
    if (ExtractText7Strings(&bay->supplyText, &strings) == 0) {
      CopyString(supply->serialNumber, sizeof(supply->serialNumber), &strings, 4);
      CopyString(supply->productPartNumber, sizeof(supply->productPartNumber), &strings, 2);
    }
  }
  *powerSupplyCount = bays > 0 ? (DWORD)bays : 0;
  return 0;
}

// Runs the four builders in the order their data requires. A slot out of range is refused before
// anything is written, which also protects the builders' own indexing.
DWORD BuildPowerEnclosureTables(PollImage* image, DWORD rackIndex, DWORD enclosureIndex, DWORD slot,
                                EnclosureRecord* record, DWORD* degraded, DWORD* failed) {
  if (slot >= MAX_POWER_ENCLOSURE_SLOTS) return ERROR_INVALID_PARAMETER;
  std::memset(record, 0, sizeof(*record));
  record->isPowerEnclosure = 1;
  // Local flags keep this enclosure's verdict apart from bits the caller's flags may already hold;
  // they are merged only at the end.
  DWORD localDegraded = 0;
  DWORD localFailed = 0;

  BuildPowerCommonEnclosure(image, rackIndex, enclosureIndex, slot, &record->commonEnclosure);
  BuildPowerFruTable(image, rackIndex, enclosureIndex, slot, record->frus, MAX_FRU_RECORDS,
                     &record->fruCount);
  BuildPowerEnclosure(image, rackIndex, enclosureIndex, slot, &record->powerEnclosure);
  BuildPowerSupplyTable(image, rackIndex, enclosureIndex, slot, &record->commonEnclosure,
                        &record->powerEnclosure, MAX_POWER_SUPPLY_RECORDS,
                        &record->powerSupplyCount, record->powerSupplies, &localDegraded,
                        &localFailed);

  // Failed outranks degraded when both are set. With no supply present neither is, so this
  // condition becomes OK while that of the power enclosure record stays at CONDITION_OTHER.
  if (localFailed) {
    record->commonEnclosure.condition = CONDITION_FAILED;
  } else if (localDegraded) {
    record->commonEnclosure.condition = CONDITION_DEGRADED;
  } else {
    record->commonEnclosure.condition = CONDITION_OK;
  }
  *degraded |= localDegraded;
  *failed |= localFailed;
  return 0;
}
