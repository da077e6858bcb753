// Reading the published values and laying them out as the MIB's instances.
#include "rack_view.h"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>

#include "freshness.h"
#include "publication.h"
#include "rack_platform.h"
#include "rackagent.h"

namespace racksnmp {
namespace {

// BuildView serves only this many leading bytes of the revisions value, although ReadSnapshot
// accepts that value only at its full stored size.
constexpr size_t kServedRevisionBytes = 3;

// A value of the rack key of exactly size bytes of REG_BINARY, else empty.
std::vector<uint8_t> RackValue(const rackinv::Publication& publication, const char* name,
                               size_t size) {
  const rackinv::StoredValue* v = rackinv::FindValue(publication.rackValues, name);
  // The size must match exactly because BuildView reads status bytes at fixed offsets. A missing,
  // mistyped or missized value comes back as empty.
  if (v == nullptr || v->type != REG_BINARY || v->data.size() != size) return {};
  return v->data;
}

// Assembles a little-endian word byte by byte, so p needs no alignment but must have four readable
// bytes: 10 27 00 00 gives 0x2710, or 10000.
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
  rackinv::Publication publication;
  std::string error;
  LONG s = rackinv::ReadPublication(&publication, &error);
  if (s == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
  if (s != ERROR_SUCCESS) return s;
  // An area not created yet is empty; one that cannot be read fails the whole read.
  for (const rackinv::StoredArea& area : publication.areas) {
    if (area.status != ERROR_SUCCESS && !(area.status == ERROR_FILE_NOT_FOUND && !area.opened))
      return area.status;
  }
  // The failing returns all lie above this point, so an error leaves *snapshot as it was reset,
  // with published still false.
  snapshot->published = true;
  snapshot->mibStats = RackValue(publication, STATUS_VALUE_MIB_STATS, MIB_STATS_SIZE);
  if (snapshot->mibStats.empty()) ++snapshot->skipped;
  snapshot->revisions =
      RackValue(publication, STATUS_VALUE_SOFTWARE_REVISIONS, SOFTWARE_REVISIONS_SIZE);
  if (snapshot->revisions.empty()) ++snapshot->skipped;
  for (rackinv::StoredArea& area : publication.areas) {
    // Creates the map entry even when the area yields no records, so such an area is present with
    // an empty list.
    std::vector<std::vector<uint8_t>>& out = snapshot->records[area.word];
    auto records = rackinv::AreaRecords(
        area, [&](const rackinv::StoredValue&, const std::string&) { ++snapshot->skipped; });
    for (const auto& [index, position] : records)
      out.push_back(std::move(area.values[position].data));
  }
  return ERROR_SUCCESS;
}

std::string FieldText(const uint8_t* field, size_t width) {
  // A field filled to its width has no NUL, so width bounds the scan: at width 4, A B NUL X gives
  // "AB" and A B C D gives all four.
  size_t n = 0;
  while (n < width && field[n] != 0) ++n;
  return std::string(reinterpret_cast<const char*>(field), n);
}

DataFreshness ReadDataFreshness(int timeoutMs) {
  rackinv::Freshness f = rackinv::ReadFreshness(timeoutMs);
  DataFreshness out;
  out.state = f.state == rackinv::DataState::kCurrent ? kDataCurrent
              : f.state == rackinv::DataState::kStale ? kDataStale
                                                      : kDataUnknown;
  out.reason = f.reason;
  out.hostRunning = f.hostRunning;
  out.lastPublicationMs = f.lastPublicationMs;
  return out;
}

std::vector<Cell> FreshnessCells(const DataFreshness& freshness, uint32_t enterprise) {
  Oid status = Concat(ModuleRoot(enterprise), {kObjectsArc, kScalarsArc});
  std::string when(8, '\0');
  if (freshness.lastPublicationMs >= 0) {
    time_t seconds = time_t(freshness.lastPublicationMs / 1000);
    struct tm utc;
    gmtime_r(&seconds, &utc);
    int year = utc.tm_year + 1900;
    when = {char(year >> 8),
            char(year & 0xFF),
            char(utc.tm_mon + 1),
            char(utc.tm_mday),
            char(utc.tm_hour),
            char(utc.tm_min),
            char(utc.tm_sec),
            char(freshness.lastPublicationMs % 1000 / 100),
            '+',
            0,
            0};
  }
  return {
      {Concat(status, {kDataStateArc, 0}), CellType::Integer, freshness.state, {}},
      {Concat(status, {kDataStateReasonArc, 0}), CellType::Octets, 0,
       freshness.reason.substr(0, 255)},
      {Concat(status, {kLastPublicationArc, 0}), CellType::Octets, 0, when},
      {Concat(status, {kHostRunningArc, 0}), CellType::Integer, freshness.hostRunning ? 1 : 2, {}},
  };
}

View BuildView(const Snapshot& snapshot, uint32_t enterprise, const DataFreshness* freshness) {
  View view;
  Oid objects = Concat(ModuleRoot(enterprise), {kObjectsArc});
  if (freshness != nullptr) view.cells = FreshnessCells(*freshness, enterprise);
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
  // The search stops at the first cell not below oid, which may be a later one, hence the equality
  // test. The pointer refers into view.cells.
  return it != view.cells.end() && it->oid == oid ? &*it : nullptr;
}

const Cell* FindNext(const View& view, const Oid& oid) {
  // The oid need not exist in the view: a table's prefix leads to its first instance, and the last
  // cell's oid gives null.
  auto it = std::upper_bound(view.cells.begin(), view.cells.end(), oid,
                             [](const Oid& o, const Cell& c) { return o < c.oid; });
  return it != view.cells.end() ? &*it : nullptr;
}

}  // namespace racksnmp
