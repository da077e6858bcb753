// Reading the published values and laying them out as the MIB's instances.
#include "rack_view.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>

#include "rack_platform.h"
#include "rackagent.h"

namespace racksnmp {
namespace {

constexpr const char* kRackKey = "SYSTEM\\OrvaneServer\\Rack";
constexpr size_t kServedRevisionBytes = 3;

// One value of an open key, or false when it is missing, not REG_BINARY or not size
// bytes long.
bool ReadBinary(HKEY key, const char* name, size_t size, std::vector<uint8_t>* data) {
  DWORD type = 0;
  DWORD got = DWORD(size);
  data->assign(size, 0);
  LONG s = RegQueryValueExA(key, name, nullptr, &type, data->data(), &got);
  if (s != ERROR_SUCCESS || type != REG_BINARY || got != size) {
    data->clear();
    return false;
  }
  return true;
}

// The index of a value named word + three upper-case hex digits, or -1.
int ValueIndex(const char* name, size_t nameLength, const std::string& word) {
  if (nameLength != word.size() + 3 || strncasecmp(name, word.c_str(), word.size()) != 0) {
    return -1;
  }
  int index = 0;
  for (size_t i = word.size(); i < nameLength; ++i) {
    char c = name[i];
    int digit = (c >= '0' && c <= '9') ? c - '0' : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
    if (digit < 0) return -1;
    index = index * 16 + digit;
  }
  return index;
}

// Every record value of one area, ordered by index. Returns the registry status.
LONG ReadArea(HKEY rack, const TableDef& table, Snapshot* snapshot) {
  std::vector<std::vector<uint8_t>>& out = snapshot->records[table.area];
  HKEY area = nullptr;
  LONG s = RegOpenKeyExA(rack, table.area, 0, KEY_READ, &area);
  if (s == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;  // an area not created yet is empty
  if (s != ERROR_SUCCESS) return s;
  std::map<int, std::vector<uint8_t>> ordered;
  std::vector<uint8_t> data(table.recordSize + 1);
  for (DWORD index = 0;; ++index) {
    char name[256];
    DWORD nameSize = sizeof(name);
    DWORD type = 0;
    DWORD dataSize = DWORD(data.size());
    s = RegEnumValueA(area, index, name, &nameSize, nullptr, &type, data.data(), &dataSize);
    if (s == ERROR_NO_MORE_ITEMS) {
      s = ERROR_SUCCESS;
      break;
    }
    if (s == ERROR_MORE_DATA) {  // longer than any record: not one
      ++snapshot->skipped;
      continue;
    }
    if (s != ERROR_SUCCESS) break;
    int valueIndex = ValueIndex(name, nameSize, table.area);
    if (valueIndex < 0 || type != REG_BINARY || dataSize != table.recordSize) {
      ++snapshot->skipped;
      continue;
    }
    ordered[valueIndex].assign(data.begin(), data.begin() + long(table.recordSize));
  }
  RegCloseKey(area);
  if (s != ERROR_SUCCESS) return s;
  for (auto& [valueIndex, record] : ordered) out.push_back(std::move(record));
  return ERROR_SUCCESS;
}

uint32_t Word32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

Oid Concat(const Oid& a, std::initializer_list<uint32_t> b) {
  Oid out = a;
  out.insert(out.end(), b);
  return out;
}

}  // namespace

long ReadSnapshot(Snapshot* snapshot) {
  *snapshot = Snapshot();
  HKEY rack = nullptr;
  LONG s = RegOpenKeyExA(HKEY_LOCAL_MACHINE, kRackKey, 0, KEY_READ, &rack);
  if (s == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
  if (s != ERROR_SUCCESS) return s;
  // Every read below happens while the rack key is open: one unit of work, one snapshot.
  snapshot->published = true;
  if (!ReadBinary(rack, STATUS_VALUE_MIB_STATS, MIB_STATS_SIZE, &snapshot->mibStats))
    ++snapshot->skipped;
  if (!ReadBinary(rack, STATUS_VALUE_SOFTWARE_REVISIONS, SOFTWARE_REVISIONS_SIZE,
                  &snapshot->revisions)) {
    ++snapshot->skipped;
  }
  for (const TableDef& table : Tables()) {
    s = ReadArea(rack, table, snapshot);
    if (s != ERROR_SUCCESS) break;
  }
  LONG closed = RegCloseKey(rack);
  if (s == ERROR_SUCCESS) s = closed;  // a unit that failed to end read nothing whole
  if (s != ERROR_SUCCESS) *snapshot = Snapshot();
  return s;
}

std::string FieldText(const uint8_t* field, size_t width) {
  size_t n = 0;
  while (n < width && field[n] != 0) ++n;
  return std::string(reinterpret_cast<const char*>(field), n);
}

View BuildView(const Snapshot& snapshot, uint32_t enterprise) {
  View view;
  Oid objects = Concat(ModuleRoot(enterprise), {kObjectsArc});
  if (snapshot.mibStats.size() == MIB_STATS_SIZE) {
    const uint8_t* b = snapshot.mibStats.data();
    Oid status = Concat(objects, {kScalarsArc});
    view.cells.push_back({Concat(status, {kStatsMarkerArc, 0}), CellType::Integer, b[0], {}});
    view.cells.push_back({Concat(status, {kOverallConditionArc, 0}), CellType::Integer, b[1], {}});
    view.cells.push_back(
        {Concat(status, {kPollIntervalArc, 0}), CellType::Unsigned, Word32(b + 2), {}});
  }
  if (snapshot.revisions.size() >= kServedRevisionBytes) {
    Oid status = Concat(objects, {kScalarsArc});
    view.cells.push_back({Concat(status, {kSoftwareRevisionsArc, 0}), CellType::Octets, 0,
                          std::string(snapshot.revisions.begin(),
                                      snapshot.revisions.begin() + kServedRevisionBytes)});
  }
  for (const TableDef& table : Tables()) {
    auto found = snapshot.records.find(table.area);
    if (found == snapshot.records.end()) continue;
    std::set<Oid> seen;
    for (const std::vector<uint8_t>& record : found->second) {
      if (record.size() != table.recordSize) continue;
      Oid index;
      for (size_t i = 0; i < table.indexCount; ++i) {
        index.push_back(Word32(record.data() + table.columns[i].offset));
      }
      if (!seen.insert(index).second) {
        ++view.duplicateRows;
        continue;
      }
      for (size_t i = table.indexCount; i < table.columnCount; ++i) {
        const Column& c = table.columns[i];
        Cell cell;
        cell.oid = Concat(objects, {table.arc, 1, uint32_t(i + 1)});
        cell.oid.insert(cell.oid.end(), index.begin(), index.end());
        const uint8_t* p = record.data() + c.offset;
        switch (c.kind) {
          case ColumnKind::Text:
            cell.type = CellType::Octets;
            cell.bytes = FieldText(p, c.width);
            break;
          case ColumnKind::Octets:
            cell.type = CellType::Octets;
            cell.bytes.assign(reinterpret_cast<const char*>(p), c.width);
            break;
          case ColumnKind::Byte:
            cell.number = p[0];
            break;
          default:
            cell.number = int32_t(Word32(p));
            break;
        }
        view.cells.push_back(std::move(cell));
      }
    }
  }
  std::sort(view.cells.begin(), view.cells.end(),
            [](const Cell& a, const Cell& b) { return a.oid < b.oid; });
  return view;
}

const Cell* FindExact(const View& view, const Oid& oid) {
  auto it = std::lower_bound(view.cells.begin(), view.cells.end(), oid,
                             [](const Cell& c, const Oid& o) { return c.oid < o; });
  return it != view.cells.end() && it->oid == oid ? &*it : nullptr;
}

const Cell* FindNext(const View& view, const Oid& oid) {
  auto it = std::upper_bound(view.cells.begin(), view.cells.end(), oid,
                             [](const Oid& o, const Cell& c) { return o < c.oid; });
  return it != view.cells.end() ? &*it : nullptr;
}

}  // namespace racksnmp
