// The data-area path table and the creation of the rack agent's data-area keys.
#include "publish/data_area_keys.h"

#include <iterator>

#include "ovsrvutl.h"

namespace {

// Wraps the array so that BuildRows can return it by value, which C++ does not allow for a bare
// array.
struct PathRows {
  char row[DATA_AREA_ROWS][DATA_AREA_PATH_SIZE];
};

// Copies at most 128 characters and writes no terminator; it relies on the row being zero
// beforehand. A longer path would be cut at 128.
constexpr void PutRow(PathRows& rows, DWORD number, const char* path) {
  for (DWORD i = 0; path[i] != 0 && i + 1 < DATA_AREA_PATH_SIZE; ++i) rows.row[number][i] = path[i];
}

constexpr PathRows BuildRows() {
  PathRows rows{};
  PutRow(rows, DATA_AREA_RACK, RACK_AREA_PATH);
#define DATA_AREA_ROW(NAME, Word, number, capacity, arc, prefix) \
  PutRow(rows, number, RACK_AREA_PATH "\\" #Word);
  DATA_AREAS(DATA_AREA_ROW)
#undef DATA_AREA_ROW
  return rows;
}

// Built at compile time, so the table is ready before any code runs and a row number outside it
// would not compile.
constexpr PathRows kPathRows = BuildRows();

// The order of creation at start: the FRU area follows the fuse area.
constexpr DWORD kRackDataAreas[] = {
    DATA_AREA_RACK,
    DATA_AREA_ASSET,
    DATA_AREA_COMMON_ENCLOSURE,
    DATA_AREA_COMMON_ENCLOSURE_TEMP,
    DATA_AREA_COMMON_ENCLOSURE_FAN,
    DATA_AREA_COMMON_ENCLOSURE_FUSE,
    DATA_AREA_COMMON_ENCLOSURE_FRU,
    DATA_AREA_SERVER_ENCLOSURE,
    DATA_AREA_POWER_ENCLOSURE,
    DATA_AREA_SERVER_BLADE,
    DATA_AREA_POWER_SUPPLY,
    DATA_AREA_NET_CONNECTOR,
};

// The order names the rack key and every area of the list once.
constexpr bool NamesEveryAreaOnce() {
  if (std::size(kRackDataAreas) != std::size(kDataAreas) + 1) return false;
  for (const DataArea& area : kDataAreas) {
    int seen = 0;
    for (DWORD number : kRackDataAreas) seen += number == area.number;
    if (seen != 1) return false;
  }
  return kRackDataAreas[0] == DATA_AREA_RACK;
}
static_assert(NamesEveryAreaOnce(), "kRackDataAreas: the rack key, then every area once");

}  // namespace

// A reference to the table above, not a copy; it makes the rows visible outside the unnamed
// namespace.
const char (&DataAreaPathTable)[DATA_AREA_ROWS][DATA_AREA_PATH_SIZE] = kPathRows.row;

const char* DataAreaPath(DWORD dataArea) {
  // The range test has to come first, as it guards the index in the second test.
  if (dataArea >= DATA_AREA_ROWS || kPathRows.row[dataArea][0] == 0) return nullptr;
  return kPathRows.row[dataArea];
}

DWORD CreateDataAreaKey(HKEY parent, DWORD dataArea) {
  const char* path = DataAreaPath(dataArea);
  if (path == nullptr) {
    OrvMgmtReportError(REPORT_DATA_AREA_CREATE_FAILED, nullptr, ERROR_INVALID_PARAMETER);
    return ERROR_INVALID_PARAMETER;
  }
  HKEY key = nullptr;
  // Missing keys along the path are created too. The keys below the rack key must be volatile like
  // it, because Windows refuses a permanent subkey under a volatile key.
  LSTATUS status = RegCreateKeyExA(parent, path, 0, nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS,
                                   nullptr, &key, nullptr);
  if (status != ERROR_SUCCESS) {
    OrvMgmtReportError(REPORT_DATA_AREA_CREATE_FAILED, path, (DWORD)status);
    return (DWORD)status;
  }
  // Only the key's existence is wanted here; it remains after its handle is closed.
  RegCloseKey(key);
  return 0;
}

DWORD CreateRackDataAreaKeys(void) {
  HKEY system = nullptr;
  LSTATUS status = RegCreateKeyA(HKEY_LOCAL_MACHINE, "SYSTEM", &system);
  if (status != ERROR_SUCCESS) {
    OrvMgmtReportError(REPORT_SYSTEM_KEY_OPEN_FAILED, nullptr, (DWORD)status);
    return (DWORD)status;
  }
  DWORD result = 0;
  for (DWORD dataArea : kRackDataAreas) {
    result = CreateDataAreaKey(system, dataArea);
    // Keys created before the failure stay in place. CreateDataAreaKey has already reported the
    // error, so it is only passed on.
    if (result != 0) break;
  }
  RegCloseKey(system);
  return result;
}
