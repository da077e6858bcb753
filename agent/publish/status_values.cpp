// "SoftwareRevisions", "MibStats": their start values, their publication and the overall
// condition.
#include "publish/status_values.h"

#include "ovsrvutl.h"
#include "publish/data_area_keys.h"

// The two condition values in the records that count towards the overall condition; other values
// leave it unchanged.
#define CONDITION_DEGRADED 3u
#define CONDITION_FAILED 4u

DWORD InitStatusValues(AgentContext* context) {
  context->mibStats[0] = MIB_STATS_TAG;
  // Stands until UpdateOverallCondition stores the first computed condition.
  context->mibStats[MIB_STATS_CONDITION_OFFSET] = OVERALL_CONDITION_UNKNOWN;
  // Whole seconds, rounded down, stored low byte first: 300000 ms gives 300, or 0x12C, and the
  // bytes 2C 01 00 00.
  DWORD seconds = context->timeoutMs / 1000;
  context->mibStats[MIB_STATS_TIMEOUT_OFFSET] = (BYTE)seconds;
  context->mibStats[MIB_STATS_TIMEOUT_OFFSET + 1] = (BYTE)(seconds >> 8);
  context->mibStats[MIB_STATS_TIMEOUT_OFFSET + 2] = (BYTE)(seconds >> 16);
  context->mibStats[MIB_STATS_TIMEOUT_OFFSET + 3] = (BYTE)(seconds >> 24);
  context->softwareRevisions[0] = 1;
  context->softwareRevisions[1] = 3;
  context->softwareRevisions[2] = 0;
  return 0;
}

// Opens the keys without creating them, so CreateRackDataAreaKeys must have succeeded earlier;
// otherwise the open fails and is reported. Data must hold at least size bytes.
static DWORD PublishRackValue(const char* name, const BYTE* data, DWORD size) {
  HKEY system = nullptr;
  LSTATUS status = RegOpenKeyA(HKEY_LOCAL_MACHINE, "SYSTEM", &system);
  if (status != ERROR_SUCCESS) {
    OrvMgmtReportError(REPORT_SYSTEM_KEY_OPEN_FAILED, nullptr, (DWORD)status);
    return (DWORD)status;
  }
  const char* path = DataAreaPathTable[DATA_AREA_RACK];
  HKEY rack = nullptr;
  status = RegOpenKeyA(system, path, &rack);
  if (status != ERROR_SUCCESS) {
    OrvMgmtReportError(REPORT_KEY_OPEN_FAILED, path, (DWORD)status);
    RegCloseKey(system);
    return (DWORD)status;
  }
  // A value that could not be written is not published: its status goes back, so that a
  // start does not succeed without its revisions and "MibStats" is not claimed written.
  status = RegSetValueExA(rack, name, 0, REG_BINARY, data, size);
  // The results of closing are not stored, so the status returned below is that of the write.
  RegCloseKey(rack);
  RegCloseKey(system);
  return (DWORD)status;
}

DWORD PublishSoftwareRevisions(const BYTE* softwareRevisions) {
  return PublishRackValue(STATUS_VALUE_SOFTWARE_REVISIONS, softwareRevisions,
                          SOFTWARE_REVISIONS_SIZE);
}

DWORD PublishMibStats(const BYTE* mibStats) {
  return PublishRackValue(STATUS_VALUE_MIB_STATS, mibStats, MIB_STATS_SIZE);
}

// Only sets flags and never clears one, so the records can be visited in any order.
static void Fold(DWORD condition, bool* failed, bool* degraded) {
  if (condition == CONDITION_FAILED) {
    *failed = true;
  } else if (condition == CONDITION_DEGRADED) {
    *degraded = true;
  }
}

static DWORD Capped(DWORD count, DWORD capacity) {
  return count < capacity ? count : capacity;
}

// Starts from the two flags the builders left and adds the conditions in the records. Failed
// outranks degraded wherever each was found.
DWORD UpdateOverallCondition(AgentContext* context, DWORD withRevisions) {
  bool failed = context->failedSeen != 0;
  bool degraded = context->degradedSeen != 0;
  DWORD status = 0;
  // A failure here is kept until after the walk, where it ends the update before the condition
  // byte is changed or "MibStats" is written.
  if (withRevisions != 0) status = PublishSoftwareRevisions(context->softwareRevisions);

  // Counts are taken no further than the containers hold.
  DWORD enclosureCount = Capped(context->enclosureCount, MAX_ENCLOSURES);
  for (DWORD e = 0; e < enclosureCount; ++e) {
    const EnclosureRecord* record = &context->enclosures[e];
    Fold(record->commonEnclosure.condition, &failed, &degraded);
    if (record->isPowerEnclosure != 0) {
      Fold(record->powerEnclosure.condition, &failed, &degraded);
      DWORD supplies = Capped(record->powerSupplyCount, MAX_POWER_SUPPLY_RECORDS);
      for (DWORD s = 0; s < supplies; ++s) {
        // A supply carries two condition fields and the worse one counts: 3 in one and 4 in the
        // other make the supply failed.
        DWORD a = record->powerSupplies[s].condition;
        DWORD b = record->powerSupplies[s].conditionCopy;
        if (a == CONDITION_FAILED || b == CONDITION_FAILED) {
          failed = true;
        } else if (a == CONDITION_DEGRADED || b == CONDITION_DEGRADED) {
          degraded = true;
        }
      }
    }
    DWORD temps = Capped(record->tempCount, MAX_TEMP_RECORDS);
    for (DWORD i = 0; i < temps; ++i) Fold(record->temps[i].condition, &failed, &degraded);
    DWORD fans = Capped(record->fanCount, MAX_FAN_RECORDS);
    for (DWORD i = 0; i < fans; ++i) Fold(record->fans[i].condition, &failed, &degraded);
    DWORD fuses = Capped(record->fuseCount, MAX_FUSE_RECORDS);
    for (DWORD i = 0; i < fuses; ++i) Fold(record->fuses[i].condition, &failed, &degraded);
  }

  if (status != 0) return status;
  // One fan at 3 and one fuse at 4 give failed; the fan alone gives degraded. With neither flag
  // set the result is OK, also when there are no records. The byte is stored before publication
  // and stays even if the write fails.
  context->mibStats[MIB_STATS_CONDITION_OFFSET] =
      failed ? OVERALL_CONDITION_FAILED
             : (degraded ? OVERALL_CONDITION_DEGRADED : OVERALL_CONDITION_OK);
  return PublishMibStats(context->mibStats);
}
