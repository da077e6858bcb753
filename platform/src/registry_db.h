// The registry's side of the store: its schema, one connection per thread, and the
// units of work. Shared by the registry's own files only (registry*.cpp).
//
// Tables (created on first use, in system.db beside the event log's):
//   reg_keys(id, parent, name, name_lc, volatile, boot_id, class, written)
//     ids never repeat (AUTOINCREMENT), so a handle to a deleted key never reaches a
//     newer one; (parent, name_lc) is unique, so names compare case-insensitively; the
//     four predefined keys are rows 1 to 4 and "SYSTEM" under HKEY_LOCAL_MACHINE always
//     exists.
//   reg_values(key, name, name_lc, type, data), unique on (key, name_lc), removed with
//     their key (ON DELETE CASCADE); rowid order is creation order, the order of
//     RegEnumValueA.
// A key's `written` (its last write time, to the second) is set once per transaction
// that changes its values or subkeys, and left alone when less than a second old, so a
// burst of publications does not rewrite the key's page each time.
// A volatile key stores the boot id of its creation. A key whose boot id is not the
// current one is treated as absent and purged by the next change that meets it.
//
// What a connection knows. Each connection keeps what it last read or wrote of the
// store: key rows by parent and lower-case name, values by key and lower-case name
// (rowid, type and bytes), and a lower bound of keys' write times. It holds while no
// other connection has committed: PRAGMA data_version, read once per transaction (or
// once per call made outside one), tells, and a change drops all of it. A transaction
// of this connection that wrote and did not commit drops it too, as do deletions of
// keys (their values and subkeys go with them). A value set again with the bytes it
// already holds is then no statement under the write lock (which the set takes all the
// same: only a snapshot that is the newest shows what the store holds), a changed one an
// UPDATE by rowid, and a path below an open key is walked without SQL.
//
// Units of work. Each thread uses its own connection. A key handle opened by a thread
// joins that thread's unit of work; the unit begins at the first statement issued while
// one of its handles is open (a read snapshot, upgraded to the write lock at the first
// change) and commits when the last of its handles closes, so another process sees all
// of a publication or none of it. A call made with no handle of the thread open is its
// own transaction. A watchdog ends a unit that has been open for UnitOfWorkMaxMs(), or
// has made no call for UnitIdleMs(), or has only read for UnitIdleMs(), and commits
// every open unit at process exit, so a handle left open neither blocks other
// writers for good nor loses what was written through it.
#ifndef RACK_PLATFORM_REGISTRY_DB_H
#define RACK_PLATFORM_REGISTRY_DB_H

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "store.h"

namespace rackplat {
namespace regdb {

// Row ids of the predefined keys and of HKEY_LOCAL_MACHINE\SYSTEM.
constexpr int64_t kClassesRootId = 1;
constexpr int64_t kCurrentUserId = 2;
constexpr int64_t kLocalMachineId = 3;
constexpr int64_t kUsersId = 4;
constexpr int64_t kSystemId = 5;

enum Stmt {
  kLookupChild,  // ?1 parent, ?2 name_lc -> id, volatile, boot_id
  kKeyRow,       // ?1 id -> volatile, boot_id
  kInsertKey,    // ?1 parent, ?2 name, ?3 name_lc, ?4 volatile, ?5 boot_id, ?6 class, ?7 written
  kDeleteKey,    // ?1 id
  kHasChild,     // ?1 parent, ?2 boot_id
  kEnumChild,    // ?1 parent, ?2 boot_id, ?3 index -> name, class, written, name_lc
  kQueryValue,   // ?1 key, ?2 name_lc -> type, data
  kSetValue,     // ?1 key, ?2 name, ?3 name_lc, ?4 type, ?5 data -> rowid
  kDeleteValue,  // ?1 key, ?2 name_lc
  kEnumValue,    // ?1 key, ?2 index -> name, type, data, rowid
  kTouchKey,     // ?1 id, ?2 written (no change when within a second)
  kPurgeStale,   // ?1 boot_id
  kBegin,
  kBeginImmediate,
  kCommit,
  kRollback,
  kUpgrade,  // takes the write lock inside a read transaction, changes nothing
  kDataVersion,
  kUpdateValue,     // ?1 rowid, ?2 type, ?3 data
  kListValues,      // ?1 key -> name, type, data, in enumeration order
  kListChildren,    // ?1 parent, ?2 boot_id -> name, class, written, in enumeration order
  kEnumChildAfter,  // ?1 parent, ?2 boot_id, ?3 name_lc -> the next child, as kEnumChild
  kEnumValueAfter,  // ?1 key, ?2 rowid -> the next value, as kEnumValue
  kStmtCount
};

enum class Txn { None, Read, Write };

// What the connection knows of the store (see above).
struct Known {
  struct KeyRow {
    int64_t id = 0;
    bool isVolatile = false;
    std::string bootId;
  };
  struct Value {
    int64_t rowid = 0;
    DWORD type = 0;
    std::string data;
  };
  std::unordered_map<int64_t, std::unordered_map<std::string, KeyRow>> children;
  std::unordered_map<int64_t, std::unordered_map<std::string, Value>> values;
  std::unordered_map<int64_t, int64_t> writtenAtLeast;  // key id -> FILETIME
  size_t bytes = 0;                                     // of values, as RememberValue counts
  size_t keyRows = 0;                                   // in children
  int64_t version = -1;                                 // data_version that it describes

  // The values, or the children, of the key enumerated last, listed whole by the call for
  // its first index that came: an enumeration then costs one statement, not one for every
  // index. Any change the connection makes drops them (DropListings).
  struct ListedValue {
    std::string name;
    DWORD type = 0;
    std::string data;
  };
  struct ListedChild {
    std::string name;
    std::string cls;
    int64_t written = 0;
  };
  int64_t valuesOf = 0;  // the key of valueList; 0: none
  std::vector<ListedValue> valueList;
  int64_t childrenOf = 0;    // the key of childList; 0: none
  std::string childrenBoot;  // the boot id the list was taken with
  std::vector<ListedChild> childList;

  // Where the last read by index of a list too long to keep stopped: the next index is
  // then one step from there, not a count from the first. Dropped with the listings.
  struct Position {
    int64_t of = 0;  // the key; 0: none
    DWORD index = 0;
    int64_t rowid = 0;   // a value's
    std::string nameLc;  // a child's
    std::string boot;    // the boot id a child was read with
  };
  Position valuePosition;
  Position childPosition;
  // The key whose values, or children, were found too long to list: read by index.
  int64_t valuesTooLongOf = 0;
  int64_t childrenTooLongOf = 0;

  void DropListings() {
    valuesOf = childrenOf = 0;
    valuesTooLongOf = childrenTooLongOf = 0;
    valueList.clear();
    childList.clear();
    valuePosition.of = childPosition.of = 0;
  }
  void Clear() {
    children.clear();
    values.clear();
    writtenAtLeast.clear();
    bytes = 0;
    keyRows = 0;
    DropListings();
  }
};

// A set of key ids, a few per transaction as a rule: the first ones in a short list
// searched in order (no allocation, nothing freed at clear()), the rest in a hash set.
class KeyIdSet {
 public:
  bool count(int64_t id) const {
    for (size_t i = 0; i < listed_; ++i)
      if (list_[i] == id) return true;
    return !spilled_.empty() && spilled_.count(id) != 0;
  }
  void insert(int64_t id) {
    if (count(id)) return;
    if (listed_ < kListed)
      list_[listed_++] = id;
    else
      spilled_.insert(id);
  }
  void clear() {
    listed_ = 0;
    if (!spilled_.empty()) spilled_.clear();
  }

 private:
  static constexpr size_t kListed = 16;
  int64_t list_[kListed] = {};
  size_t listed_ = 0;
  std::unordered_set<int64_t> spilled_;
};

struct Connection {
  std::mutex mutex;  // held for every use of db; the watchdog may commit from its thread
  sqlite3* db = nullptr;
  std::string path;          // DatabasePath() when opened
  store::Identity identity;  // the files it was opened on
  bool damaged = false;      // a statement found the store damaged
  sqlite3_stmt* stmts[kStmtCount] = {};
  int depth = 0;  // handles of this thread's unit that are open
  Txn txn = Txn::None;
  bool wrote = false;  // the open transaction holds changes
  bool lost = false;   // SQLite rolled back changes that had been reported done
  std::chrono::steady_clock::time_point txnStart;
  std::chrono::steady_clock::time_point lastUse;     // of the last registry call
  std::chrono::steady_clock::time_point readingDue;  // a reading snapshot's end
  KeyIdSet touched;                                  // keys whose write time this transaction set
  Known known;
  bool knownChecked = false;  // known checked in this transaction (or call, outside one)
  bool tracked = false;       // known to the watchdog
  std::string rootEnv;        // RACKAGENT_ROOT when opened

  ~Connection();
};

// The calling thread's connection, opened (and the schema created) when missing or when
// the instance root changed while the thread had no key open. When the thread has no
// key open, the store is checked first (store::Revalidate): a store removed, replaced or
// damaged under the connection is repaired and a new connection used. Null with *status
// set when the store cannot be opened.
std::shared_ptr<Connection> ThreadConnection(DWORD* status);

// A statement of the cache, reset and with its bindings cleared.
sqlite3_stmt* Prepare(Connection& c, Stmt which, DWORD* status);

// A cached statement, reset when it goes out of scope: a statement left on a row keeps
// its read snapshot open after the transaction has ended.
class Statement {
 public:
  Statement(Connection& c, Stmt which, DWORD* status) : st_(Prepare(c, which, status)) {}
  ~Statement() {
    if (st_ != nullptr) sqlite3_reset(st_);
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  operator sqlite3_stmt*() const { return st_; }

 private:
  sqlite3_stmt* st_;
};

// Brackets one registry call (c.mutex held by the caller). Enter starts a read
// transaction, or takes the write lock for a change; when the thread has no unit of
// work open, Leave ends what Enter began (commit on success, roll back on failure).
struct Scope {
  Connection* c = nullptr;
  bool own = false;
};
DWORD EnterRead(Connection& c, Scope* scope);
DWORD EnterWrite(Connection& c, Scope* scope);
DWORD Leave(Scope* scope, DWORD result);

// After a failed statement: notes a transaction that SQLite rolled back on its own.
// Returns the registry status for rc.
DWORD StatementFailed(Connection& c, int rc);

// True when c.known describes the store as this transaction (or call, outside one) sees
// it: checks data_version the first time it is asked, dropping what no longer holds.
// False when the check itself fails: the caller uses SQL.
bool KnownValid(Connection& c);

// Drops what c knows (c.mutex held).
void ForgetKnown(Connection& c);

// A handle of the unit was opened or closed (c.mutex held). Closing the last handle
// commits the unit; the status tells whether what it held reached the store.
void UnitOpened(Connection& c);
DWORD UnitClosed(Connection& c);

// The boot id that volatile keys carry: RACKAGENT_BOOT_ID when set (read at every call,
// so a test can simulate a reboot), else /proc/sys/kernel/random/boot_id. The string is
// the thread's own, good until its next call.
const std::string& BootId();

// Now, as a FILETIME count (100 ns since 1601).
int64_t NowFiletime();

}  // namespace regdb
}  // namespace rackplat

#endif
