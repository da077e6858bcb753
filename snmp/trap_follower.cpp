// The event log through the platform's reader.
#include "trap_follower.h"

#include "rack_platform.h"
#include "rack_platform_test.h"

namespace racksnmp {

long TrapFollower::Start() {
  std::vector<rackplat::EventLogRecord> records;
  DWORD status = rackplat::EventLogRead(&records);
  if (status == ERROR_FILE_NOT_FOUND) return 0;
  if (status != ERROR_SUCCESS) return long(status);
  last_ = records.empty() ? 0 : records.back().record;
  return 0;
}

long TrapFollower::Poll(std::vector<TrapRecord>* fresh) {
  std::vector<rackplat::EventLogRecord> records;
  DWORD status = rackplat::EventLogRead(&records);
  if (status == ERROR_FILE_NOT_FOUND) return 0;
  if (status != ERROR_SUCCESS) return long(status);
  if (!records.empty() && records.back().record < last_) {
    // The store was replaced: its records are not the ones counted so far, and none of
    // them is known to be new.
    last_ = records.back().record;
    return 0;
  }
  for (const rackplat::EventLogRecord& r : records) {
    if (r.record <= last_) continue;
    last_ = r.record;
    if (r.source != kTrapSource) continue;
    fresh->push_back({r.source, r.id, r.strings, r.data});
  }
  return 0;
}

}  // namespace racksnmp
