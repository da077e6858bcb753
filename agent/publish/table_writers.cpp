// The table writers. Every writer gathers the records it publishes, in model order, and
// hands them to one procedure that opens "SYSTEM" and the area key once, empties the
// key when the table has shrunk, and writes each record as its own value. The model's
// counts are walked up to the containers' capacities and no further.
#include "publish/table_writers.h"

#include <cstdio>

#include "core/worker_thread.h"
#include "ovsrvutl.h"
#include "publish/data_area_keys.h"

// The records due at one publication and those written, in order. due can exceed the
// written count: the first-found writers count every server enclosure but write one.
struct TableValues {
  DWORD due;
  DWORD count;
  const void* records[kMaxAreaRecords];
};

static void AddRecord(TableValues* values, const void* record) {
  if (values->count < kMaxAreaRecords) values->records[values->count++] = record;
}

static DWORD ModelEnclosureCount(const AgentContext* context) {
  return context->enclosureCount < MAX_ENCLOSURES ? context->enclosureCount : MAX_ENCLOSURES;
}

static DWORD Capped(DWORD count, DWORD capacity) {
  return count < capacity ? count : capacity;
}

// Steps 2 to 6 of every writer: open, empty the key when it shrank, open the area,
// write each value under "%s%03X". *lastWritten is replaced only once the area is open.
static DWORD WriteTable(DWORD dataArea, const TableValues* values, DWORD* lastWritten) {
  ASSERT_WORKER_THREAD(TheAgentContext());
  const char* valueWord = FindDataArea(dataArea)->word;
  const DWORD recordSize = FindDataArea(dataArea)->layout->size;
  HKEY system = nullptr;
  LSTATUS status = RegOpenKeyA(HKEY_LOCAL_MACHINE, "SYSTEM", &system);
  if (status != ERROR_SUCCESS) {
    OrvMgmtReportError(REPORT_SYSTEM_KEY_OPEN_FAILED, nullptr, (DWORD)status);
    return (DWORD)status;
  }
  const char* path = DataAreaPathTable[dataArea];
  if (*lastWritten > values->due) {
    // A deletion that fails leaves the old values; a recreation that fails is reported
    // by CreateDataAreaKey and shows at the open below.
    if (RegDeleteKeyA(system, path) == ERROR_SUCCESS) CreateDataAreaKey(system, dataArea);
  }
  HKEY area = nullptr;
  status = RegOpenKeyA(system, path, &area);
  if (status != ERROR_SUCCESS) {
    OrvMgmtReportError(REPORT_KEY_OPEN_FAILED, path, (DWORD)status);
    RegCloseKey(system);
    return (DWORD)status;
  }
  *lastWritten = 0;
  char name[VALUE_NAME_BUFFER_SIZE];
  for (DWORD i = 0; i < values->count; ++i) {
    std::snprintf(name, sizeof(name), "%s%03X", valueWord, (unsigned)*lastWritten);
    ++*lastWritten;
    RegSetValueExA(area, name, 0, REG_BINARY, (const BYTE*)values->records[i], recordSize);
  }
  RegCloseKey(area);
  RegCloseKey(system);
  return 0;
}

static DWORD g_assetWritten;
static DWORD g_commonEnclosureWritten;
static DWORD g_serverEnclosureWritten;
static DWORD g_powerEnclosureWritten;
static DWORD g_serverBladeWritten;
static DWORD g_tempWritten;
static DWORD g_fanWritten;
static DWORD g_fuseWritten;
static DWORD g_fruWritten;
static DWORD g_netConnectorWritten;
static DWORD g_powerSupplyWritten;

DWORD PublishAsset(const AgentContext* context) {
  TableValues values = {};
  values.due = context->assetPresent ? 1 : 0;
  if (context->assetPresent) AddRecord(&values, &context->asset);
  return WriteTable(DATA_AREA_ASSET, &values, &g_assetWritten);
}

DWORD PublishCommonEnclosure(const AgentContext* context) {
  TableValues values = {};
  DWORD enclosures = ModelEnclosureCount(context);
  values.due = enclosures;
  for (DWORD e = 0; e < enclosures; ++e)
    AddRecord(&values, &context->enclosures[e].commonEnclosure);
  return WriteTable(DATA_AREA_COMMON_ENCLOSURE, &values, &g_commonEnclosureWritten);
}

// The first-found writers: every server enclosure is due, the first one is written.
static void GatherFirstServer(const AgentContext* context, TableValues* values, bool blade) {
  DWORD enclosures = ModelEnclosureCount(context);
  for (DWORD e = 0; e < enclosures; ++e) {
    const EnclosureRecord* record = &context->enclosures[e];
    if (!record->isServerEnclosure) continue;
    if (values->due++ == 0) {
      AddRecord(values,
                blade ? (const void*)&record->serverBlade : (const void*)&record->serverEnclosure);
    }
  }
}

DWORD PublishServerEnclosure(const AgentContext* context) {
  TableValues values = {};
  GatherFirstServer(context, &values, false);
  return WriteTable(DATA_AREA_SERVER_ENCLOSURE, &values, &g_serverEnclosureWritten);
}

DWORD PublishServerBlade(const AgentContext* context) {
  TableValues values = {};
  GatherFirstServer(context, &values, true);
  return WriteTable(DATA_AREA_SERVER_BLADE, &values, &g_serverBladeWritten);
}

DWORD PublishPowerEnclosure(const AgentContext* context) {
  TableValues values = {};
  DWORD enclosures = ModelEnclosureCount(context);
  for (DWORD e = 0; e < enclosures; ++e) {
    const EnclosureRecord* record = &context->enclosures[e];
    if (!record->isPowerEnclosure) continue;
    ++values.due;
    AddRecord(&values, &record->powerEnclosure);
  }
  return WriteTable(DATA_AREA_POWER_ENCLOSURE, &values, &g_powerEnclosureWritten);
}

// The nested walks: the first count entries of one sub-table of every record (of the
// power enclosures only, when powerOnly is set), records in model order.
template <typename Entry, size_t Capacity>
static void GatherNested(const AgentContext* context, TableValues* values,
                         DWORD EnclosureRecord::*countField,
                         Entry (EnclosureRecord::*arrayField)[Capacity], bool powerOnly) {
  DWORD enclosures = ModelEnclosureCount(context);
  for (DWORD e = 0; e < enclosures; ++e) {
    const EnclosureRecord* record = &context->enclosures[e];
    if (powerOnly && !record->isPowerEnclosure) continue;
    DWORD n = Capped(record->*countField, Capacity);
    for (DWORD j = 0; j < n; ++j) {
      ++values->due;
      AddRecord(values, &(record->*arrayField)[j]);
    }
  }
}

DWORD PublishCommonEnclosureTemp(const AgentContext* context) {
  TableValues values = {};
  GatherNested(context, &values, &EnclosureRecord::tempCount, &EnclosureRecord::temps, false);
  return WriteTable(DATA_AREA_COMMON_ENCLOSURE_TEMP, &values, &g_tempWritten);
}

DWORD PublishCommonEnclosureFan(const AgentContext* context) {
  TableValues values = {};
  GatherNested(context, &values, &EnclosureRecord::fanCount, &EnclosureRecord::fans, false);
  return WriteTable(DATA_AREA_COMMON_ENCLOSURE_FAN, &values, &g_fanWritten);
}

DWORD PublishCommonEnclosureFuse(const AgentContext* context) {
  TableValues values = {};
  GatherNested(context, &values, &EnclosureRecord::fuseCount, &EnclosureRecord::fuses, false);
  return WriteTable(DATA_AREA_COMMON_ENCLOSURE_FUSE, &values, &g_fuseWritten);
}

DWORD PublishCommonEnclosureFru(const AgentContext* context) {
  TableValues values = {};
  GatherNested(context, &values, &EnclosureRecord::fruCount, &EnclosureRecord::frus, false);
  return WriteTable(DATA_AREA_COMMON_ENCLOSURE_FRU, &values, &g_fruWritten);
}

DWORD PublishNetConnector(const AgentContext* context) {
  TableValues values = {};
  GatherNested(context, &values, &EnclosureRecord::netConnectorCount,
               &EnclosureRecord::netConnectors, false);
  return WriteTable(DATA_AREA_NET_CONNECTOR, &values, &g_netConnectorWritten);
}

DWORD PublishPowerSupply(const AgentContext* context) {
  TableValues values = {};
  GatherNested(context, &values, &EnclosureRecord::powerSupplyCount,
               &EnclosureRecord::powerSupplies, true);
  return WriteTable(DATA_AREA_POWER_SUPPLY, &values, &g_powerSupplyWritten);
}

HKEY BeginPublicationUnit(void) {
  HKEY rack = nullptr;
  if (RegOpenKeyA(HKEY_LOCAL_MACHINE, RACK_KEY_PATH, &rack) != ERROR_SUCCESS) rack = nullptr;
  return rack;
}

void EndPublicationUnit(HKEY unit) {
  if (unit != nullptr) RegCloseKey(unit);
}

DWORD PublishAllTables(const AgentContext* context) {
  DWORD(*const writers[])
  (const AgentContext*) = {
      PublishAsset,
      PublishCommonEnclosure,
      PublishServerEnclosure,
      PublishPowerEnclosure,
      PublishServerBlade,
      PublishCommonEnclosureTemp,
      PublishCommonEnclosureFan,
      PublishCommonEnclosureFuse,
      PublishCommonEnclosureFru,
      PublishNetConnector,
      PublishPowerSupply,
  };
  // The writers' own opens and reports are unchanged inside the unit.
  HKEY unit = BeginPublicationUnit();
  DWORD result = 0;
  for (auto writer : writers) {
    result = writer(context);
    if (result != 0) break;
  }
  EndPublicationUnit(unit);
  return result;
}
