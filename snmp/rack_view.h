// What rack-snmp serves: the published values read from the store in one unit of work
// (a snapshot), and the snapshot turned into the sorted list of the MIB's instances.
#ifndef RACK_SNMP_RACK_VIEW_H
#define RACK_SNMP_RACK_VIEW_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "rack_mib.h"

namespace racksnmp {

struct Snapshot {
  bool published = false;          // the rack key exists
  std::vector<uint8_t> mibStats;   // empty when not published
  std::vector<uint8_t> revisions;  // empty when not published
  // Records of each area (by area word), in value-index order; values of the wrong type
  // or size are left out and counted in skipped.
  std::map<std::string, std::vector<std::vector<uint8_t>>> records;
  size_t skipped = 0;
};

// Reads the rack key and every data area of the store of RACKAGENT_ROOT, all inside one
// unit of work, so no area is seen half-written. Returns 0, or the registry status that
// made the read fail (then *snapshot is empty). A store where nothing was published yet
// is not a failure: an empty snapshot and 0.
long ReadSnapshot(Snapshot* snapshot);

enum class CellType { Integer, Unsigned, Octets };

struct Cell {
  Oid oid;  // the instance's full object identifier
  CellType type = CellType::Integer;
  int64_t number = 0;
  std::string bytes;
};

struct View {
  std::vector<Cell> cells;   // sorted by oid
  size_t duplicateRows = 0;  // rows left out because an earlier record had the same index
};

// What the root's rack-host says about the published data (the freshness rule's verdict).
struct DataFreshness {
  uint32_t state = kDataUnknown;   // RackDataState
  std::string reason;              // why not current, "" when current
  bool hostRunning = false;        // a rack-host answered
  int64_t lastPublicationMs = -1;  // wall-clock ms since 1970, -1 when none is known
};

// Asks the root's rack-host, waiting at most timeoutMs, and judges the data.
DataFreshness ReadDataFreshness(int timeoutMs);

// The four scalars of the data's state: rackDataState, rackDataStateReason (at most 255
// bytes), rackLastPublication (a DateAndTime of 11 bytes in UTC, 8 zero bytes when no
// publication is known) and rackHostRunning (TruthValue), in that order.
std::vector<Cell> FreshnessCells(const DataFreshness& freshness, uint32_t enterprise);

// The instances of the snapshot, and the data's state when freshness is given.
View BuildView(const Snapshot& snapshot, uint32_t enterprise,
               const DataFreshness* freshness = nullptr);

// The first cell whose oid equals oid, or null.
const Cell* FindExact(const View& view, const Oid& oid);
// The first cell whose oid is greater than oid, or null.
const Cell* FindNext(const View& view, const Oid& oid);

// The text of a fixed-width field: its bytes up to the first NUL.
std::string FieldText(const uint8_t* field, size_t width);

}  // namespace racksnmp

#endif
