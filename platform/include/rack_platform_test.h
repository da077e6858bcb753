// Test and tool hooks of the platform layer: fail points, the clock's scale and its
// record of requested durations, the instance root, the event log's records. Agent code
// never includes this.
#ifndef RACK_PLATFORM_TEST_H
#define RACK_PLATFORM_TEST_H

#include <cstdint>
#include <string>
#include <vector>

#include "rack_platform.h"

namespace rackplat {

// ---- instance root -----------------------------------------------------------------
// RACKAGENT_ROOT, read at every call (default /var/lib/rackagent). Tests point it at a
// temporary directory before they touch the platform.
std::string InstanceRoot();
// Creates the root and its run/ and dev/ directories (0700). Returns false and sets the
// thread's last error when that is not possible.
bool EnsureInstanceRoot();
// The shared-memory objects (their names in /dev/shm) of the sections of an instance root
// (resolved when it exists) that exist now, for checks that nothing outlives its users.
std::vector<std::string> SharedSectionsOf(const std::string& root);
// Removes this user's shared-memory objects of sections whose instance root is gone and
// that no process holds (leftovers of killed processes), as every process does before it
// maps its first section; the names of those that a live process still holds.
std::vector<std::string> SweepLeftoverSections();

// ---- fail points --------------------------------------------------------------------
// One entry:  POINT[:PATTERN]=STATUS[@SKIP][xTIMES]
//   POINT    a point name, e.g. CreateEvent, RegOpenKey (see docs/architecture.md); '*'
//            matches any run of characters, so "Reg*" counts every registry call as one
//            sequence
//   PATTERN  matched case-insensitively against the call's detail (object name or key
//            path); '*' matches any run of characters; no pattern matches every call
//   STATUS   decimal or 0x hex status the call fails with
//   SKIP     let this many matching calls through first (default 0)
//   TIMES    fire this many times, then stop (default: for ever)
// Entries are separated by ';'. RACKAGENT_FAILPOINTS holds the same syntax for a whole
// process and is read once, at the first check. RACKAGENT_FAILPOINTS_FIRED=FILE appends a
// line "POINT DETAIL" to FILE whenever a point fires.
// Returns false (and changes nothing) when the text does not parse.
bool FailPointsSet(const std::string& spec);
bool FailPointsAdd(const std::string& spec);
void FailPointsClear();
// How often the points of that name fired since the last set or clear.
unsigned FailPointFired(const std::string& point);

// ---- the clock -----------------------------------------------------------------------
enum class ClockKind { Sleep, Wait };
struct ClockEntry {
  ClockKind kind;
  DWORD milliseconds;  // as the code asked, before scaling; INFINITE stays INFINITE
  DWORD threadId;      // GetCurrentThreadId() of the caller
};
// RACKAGENT_TIME_SCALE multiplies every finite duration (default 1); this overrides it
// for the process.
void ClockSetScale(double scale);
double ClockScale();
// Recording is off until started; starting clears the record.
void ClockStartRecording();
void ClockStopRecording();
std::vector<ClockEntry> ClockRecord();
void ClockClearRecord();

}  // namespace rackplat

// ---- registry ------------------------------------------------------------------------
namespace rackplat {
// For tools that only look: from now on this process never creates the instance root,
// the store or its tables, nor changes the store; a registry call on a root without a
// store fails with ERROR_FILE_NOT_FOUND. Returns ERROR_SUCCESS when the store exists,
// ERROR_PATH_NOT_FOUND when the root does not, ERROR_FILE_NOT_FOUND when the root has no
// store; *path (when given) is the store's file.
DWORD StoreOpenExistingOnly(std::string* path);

// The store's own integrity check of the instance root's system.db: "ok" when the file is
// sound, else what the check found (or why it could not run).
std::string StoreIntegrityCheck();
// Whether an open key is volatile (gone after a reboot). Predefined keys are not.
// ERROR_INVALID_HANDLE for a key that is not open.
LSTATUS RegKeyIsVolatile(HKEY key, bool* isVolatile);
// Drops what the calling thread's unit of work changed so far, for a tool that writes a
// whole file or nothing: the unit's handles stay open (closing them commits nothing more),
// and the next call begins a new unit. Without an open unit it does nothing.
void RegDiscardUnit();
}  // namespace rackplat

// ---- event log ------------------------------------------------------------------------
namespace rackplat {
// One record of the event log, as ReportEventA wrote it.
struct EventLogRecord {
  int64_t record = 0;  // ascending in the order of writing
  int64_t time = 0;    // seconds since 1970, UTC
  std::string source;
  unsigned type = 0;
  unsigned category = 0;
  uint32_t id = 0;
  std::vector<std::string> strings;  // as many as the call gave, each without its NUL
  std::vector<uint8_t> data;
};
// Every record of the instance root's event log, oldest first, read without creating or
// changing anything. ERROR_SUCCESS (a store without any record: an empty list),
// ERROR_FILE_NOT_FOUND (no store), or the store's status (ERROR_BADDB: not a store).
DWORD EventLogRead(std::vector<EventLogRecord>* records);
}  // namespace rackplat

#endif
