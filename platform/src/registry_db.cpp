// The registry's connections, schema and units of work (see registry_db.h), and the
// watchdog that bounds how long a unit may hold the store.
#include "registry_db.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>
#include <vector>

#include "rack_assert.h"

namespace rackplat {
namespace regdb {
namespace {

const char* const kSchema =
    "BEGIN IMMEDIATE;"
    "CREATE TABLE IF NOT EXISTS reg_keys("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " parent INTEGER REFERENCES reg_keys(id),"
    " name TEXT NOT NULL,"
    " name_lc TEXT NOT NULL,"
    " volatile INTEGER NOT NULL DEFAULT 0,"
    " boot_id TEXT NOT NULL DEFAULT '',"
    " class TEXT NOT NULL DEFAULT '',"
    " written INTEGER NOT NULL DEFAULT 0,"
    " UNIQUE(parent, name_lc));"
    "CREATE TABLE IF NOT EXISTS reg_values("
    " key INTEGER NOT NULL REFERENCES reg_keys(id) ON DELETE CASCADE,"
    " name TEXT NOT NULL,"
    " name_lc TEXT NOT NULL,"
    " type INTEGER NOT NULL,"
    " data BLOB NOT NULL,"
    " UNIQUE(key, name_lc));"
    // A key's values in enumeration order, so that the next one is one step away.
    "CREATE INDEX IF NOT EXISTS reg_values_by_key ON reg_values(key);"
    "INSERT OR IGNORE INTO reg_keys(id, parent, name, name_lc) VALUES"
    " (1, NULL, 'HKEY_CLASSES_ROOT', 'hkey_classes_root'),"
    " (2, NULL, 'HKEY_CURRENT_USER', 'hkey_current_user'),"
    " (3, NULL, 'HKEY_LOCAL_MACHINE', 'hkey_local_machine'),"
    " (4, NULL, 'HKEY_USERS', 'hkey_users'),"
    " (5, 3, 'SYSTEM', 'system');"
    "COMMIT;";

const char* const kSql[kStmtCount] = {
    "SELECT id, volatile, boot_id FROM reg_keys WHERE parent = ?1 AND name_lc = ?2",
    "SELECT volatile, boot_id FROM reg_keys WHERE id = ?1",
    "INSERT INTO reg_keys(parent, name, name_lc, volatile, boot_id, class, written)"
    " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
    "DELETE FROM reg_keys WHERE id = ?1",
    "SELECT 1 FROM reg_keys WHERE parent = ?1 AND (volatile = 0 OR boot_id = ?2) LIMIT 1",
    "SELECT name, class, written, name_lc FROM reg_keys"
    " WHERE parent = ?1 AND (volatile = 0 OR boot_id = ?2) ORDER BY name_lc LIMIT 1 OFFSET ?3",
    "SELECT type, data FROM reg_values WHERE key = ?1 AND name_lc = ?2",
    "INSERT INTO reg_values(key, name, name_lc, type, data) VALUES (?1, ?2, ?3, ?4, ?5)"
    " ON CONFLICT(key, name_lc) DO UPDATE SET type = excluded.type, data = excluded.data"
    " RETURNING rowid",
    "DELETE FROM reg_values WHERE key = ?1 AND name_lc = ?2",
    "SELECT name, type, data, rowid FROM reg_values WHERE key = ?1 ORDER BY rowid LIMIT 1 OFFSET "
    "?2",
    "UPDATE reg_keys SET written = ?2 WHERE id = ?1 AND written < ?2 - 10000000",
    "DELETE FROM reg_keys WHERE volatile = 1 AND boot_id <> ?1",
    "BEGIN",
    "BEGIN IMMEDIATE",
    "COMMIT",
    "ROLLBACK",
    "UPDATE reg_keys SET written = written WHERE id = 0",
    "PRAGMA data_version",
    "UPDATE reg_values SET type = ?2, data = ?3 WHERE rowid = ?1",
    "SELECT name, type, data FROM reg_values WHERE key = ?1 ORDER BY rowid",
    "SELECT name, class, written FROM reg_keys WHERE parent = ?1 AND (volatile = 0 OR boot_id = ?2)"
    " ORDER BY name_lc",
    "SELECT name, class, written, name_lc FROM reg_keys"
    " WHERE parent = ?1 AND (volatile = 0 OR boot_id = ?2) AND name_lc > ?3 ORDER BY name_lc LIMIT "
    "1",
    "SELECT name, type, data, rowid FROM reg_values WHERE key = ?1 AND rowid > ?2"
    " ORDER BY rowid LIMIT 1",
};

// True when the schema and the predefined rows are there, so that a connection need
// not take the write lock to create them.
bool SchemaReady(sqlite3* db) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT count(*) FROM reg_keys WHERE id <= 5", -1, &st, nullptr) !=
      SQLITE_OK) {
    sqlite3_finalize(st);
    return false;
  }
  bool ready = sqlite3_step(st) == SQLITE_ROW && sqlite3_column_int(st, 0) == 5;
  sqlite3_finalize(st);
  return ready;
}

// True when the index of values by key is there (a store made by an earlier build lacks
// it until a connection that may write opens it).
bool IndexReady(sqlite3* db) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db,
                         "SELECT 1 FROM sqlite_master WHERE type = 'index' AND"
                         " name = 'reg_values_by_key'",
                         -1, &st, nullptr) != SQLITE_OK) {
    sqlite3_finalize(st);
    return false;
  }
  bool ready = sqlite3_step(st) == SQLITE_ROW;
  sqlite3_finalize(st);
  return ready;
}

DWORD InitConnection(sqlite3* db) {
  DWORD status = store::Exec(db, "PRAGMA foreign_keys=ON");
  if (status != ERROR_SUCCESS) return status;
  if (SchemaReady(db)) {
    // A reader works without the index, only slower on a long enumeration.
    if (store::ExistingOnly() || IndexReady(db)) return ERROR_SUCCESS;
  } else if (store::ExistingOnly()) {
    return ERROR_FILE_NOT_FOUND;  // nothing was ever kept here
  }
  status = store::ExecPatiently(db, kSchema);
  if (status != ERROR_SUCCESS) {
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return status;
  }
  return SchemaReady(db) ? ERROR_SUCCESS : ERROR_REGISTRY_CORRUPT;
}

// Steps one of the transaction statements; the SQLite result.
int Control(Connection& c, Stmt which) {
  DWORD status;
  sqlite3_stmt* st = Prepare(c, which, &status);
  if (st == nullptr) return SQLITE_ERROR;
  int rc = sqlite3_step(st);
  sqlite3_reset(st);
  return rc == SQLITE_DONE ? SQLITE_OK : sqlite3_extended_errcode(c.db);
}

// Forgets the transaction's state; what it wrote and did not commit is no longer known.
void Ended(Connection& c, bool committed) {
  if (c.wrote && !committed) c.known.Clear();
  c.txn = Txn::None;
  c.wrote = false;
  c.knownChecked = false;
  c.touched.clear();
}

void Rollback(Connection& c) {
  if (!sqlite3_get_autocommit(c.db) && Control(c, kRollback) != SQLITE_OK)
    sqlite3_exec(c.db, "ROLLBACK", nullptr, nullptr, nullptr);
  Ended(c, false);
}

// Ends the open transaction. A failed commit is rolled back, so the connection is never
// left inside a transaction that nobody will end.
DWORD Commit(Connection& c) {
  if (c.txn == Txn::None) return ERROR_SUCCESS;
  // A transaction is only ever open on an open store.
  RACK_ASSERT(c.db != nullptr);
  DWORD status = ERROR_SUCCESS;
  bool committed = false;
  if (!sqlite3_get_autocommit(c.db)) {
    int rc = SQLITE_OK;
    // The fail point of a commit that holds changes: they are rolled back instead.
    if (c.wrote && FailPointsArmed() &&
        FailPointHit(FailPointId::kStoreCommit, std::string(), &status))
      rc = SQLITE_ABORT;
    else
      rc = Control(c, kCommit);
    if (rc == SQLITE_OK)
      committed = true;
    else if (status == ERROR_SUCCESS)
      status = store::StatusFromSqlite(rc);
  }
  if (status != ERROR_SUCCESS && c.wrote) c.lost = true;
  if (committed)
    Ended(c, true);
  else
    Rollback(c);
  return status;
}

// ---- the watchdog ---------------------------------------------------------------------
// One thread per process. It sleeps until the next open transaction is due
// (UnitOfWorkMaxMs() old, or UnitIdleMs() without a call, or UnitIdleMs() old and only
// reading) and ends it. With units open it looks again after the shorter of the two
// limits at the latest, before which no unit that begins meanwhile is due, so that such a
// beginning wakes nobody; with nothing open it sleeps until a unit begins, so that an
// idle process is not woken every second (the first unit after that wakes it once). At
// process exit it commits every open transaction.
//
// It starts with the first unit that takes the write lock: other writers must never wait
// on a thread that went idle. A thread costs a short process more than its whole read of
// the store, so units that only read start it later: when a thread is about to block
// with a unit open (a wait or a sleep of this layer), or when a registry call of the
// process finds the first reading unit older than half the shorter limit. A unit's own
// call ends its reading snapshot when it is due, so that no read waits for the thread.
class Watchdog {
 public:
  // Never destroyed, so that threads still running while the process exits find it;
  // it stops at exit.
  static Watchdog& Get() {
    static Watchdog* const watchdog = [] {
      auto* w = new Watchdog();
      std::atexit([] { Get().Shutdown(); });
      return w;
    }();
    return *watchdog;
  }

  // A unit began on c (c->mutex held), holding the write lock or only reading. Only a
  // connection new to the watchdog wakes it.
  void Began(const std::shared_ptr<Connection>& c, bool writing) {
    if (!c->tracked) {
      c->tracked = true;
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) return;
      tracked_.push_back(c);
      ++generation_;
      cv_.notify_one();
    }
    // The watchdog marks itself idle before it looks at the connections, and looks at c
    // under c->mutex: a unit that it did not see open sees the mark here.
    if (idle_.load() && Started()) {
      std::lock_guard<std::mutex> lock(mutex_);
      idle_.store(false);
      ++generation_;
      cv_.notify_one();
    }
    if (writing) {
      Start();
    } else if (!Started()) {
      int64_t none = 0;
      firstReading_.compare_exchange_strong(none, NowNs(), std::memory_order_relaxed);
    }
  }

  bool Started() const { return started_.load(std::memory_order_acquire); }

  // Starts the thread unless it runs (or the process is ending).
  void Start() {
    if (Started()) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_ || thread_.joinable()) return;
    thread_ = std::thread([this] { Loop(); });
    started_.store(true, std::memory_order_release);
  }

  // At every registry call: starts the thread once the first reading unit met before it
  // ran is half the shorter limit old.
  void Nudge() {
    if (Started()) return;
    int64_t since = firstReading_.load(std::memory_order_relaxed);
    if (since == 0) return;
    const int64_t grace =
        int64_t(std::min(store::UnitIdleMs(), store::UnitOfWorkMaxMs())) * 1000000 / 2;
    if (NowNs() - since >= grace) Start();
  }

  // Stops the thread and commits every open unit, as a Windows registry would have
  // kept those writes. Units that begin later are their own (no watchdog).
  void Shutdown() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
      cv_.notify_one();
    }
    if (thread_.joinable()) thread_.join();
    for (auto& c : Snapshot()) {
      std::lock_guard<std::mutex> lock(c->mutex);
      if (c->db != nullptr) Commit(*c);
    }
  }

 private:
  Watchdog() = default;

  std::vector<std::shared_ptr<Connection>> Snapshot() {
    std::vector<std::shared_ptr<Connection>> live;
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::weak_ptr<Connection>> kept;
    for (auto& weak : tracked_)
      if (auto c = weak.lock()) {
        live.push_back(c);
        kept.push_back(weak);
      }
    tracked_.swap(kept);
    return live;
  }

  // When the open transaction of c is due to end.
  static std::chrono::steady_clock::time_point Due(const Connection& c,
                                                   std::chrono::milliseconds max,
                                                   std::chrono::milliseconds idle) {
    auto due = c.lastUse + idle;
    auto byAge = c.txnStart + (c.txn == Txn::Read ? idle : max);
    return byAge < due ? byAge : due;
  }

  void Loop() {
    const auto max = std::chrono::milliseconds(store::UnitOfWorkMaxMs());
    const auto idle = std::chrono::milliseconds(store::UnitIdleMs());
    const auto period = idle < max ? idle : max;
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
      uint64_t seen = generation_;
      idle_.store(true);
      lock.unlock();
      auto now = std::chrono::steady_clock::now();
      // A unit that begins from now on is due no sooner than this.
      auto next = now + period;
      bool open = false;
      for (auto& c : Snapshot()) {
        // A connection in a call is not idle; it may be waiting for the lock that the
        // unit this round ends holds, so never wait for it here.
        std::unique_lock<std::mutex> clock(c->mutex, std::try_to_lock);
        if (!clock.owns_lock()) {
          open = true;
          auto soon = now + std::chrono::milliseconds(5);
          if (soon < next) next = soon;
          continue;
        }
        if (c->txn == Txn::None || c->db == nullptr) continue;
        open = true;
        auto due = Due(*c, max, idle);
        if (due <= now)
          Commit(*c);
        else if (due < next)
          next = due;
      }
      lock.lock();
      auto woken = [&] { return stopping_ || generation_ != seen; };
      if (open) {
        idle_.store(false);
        cv_.wait_until(lock, next, woken);
      } else {
        cv_.wait(lock, woken);
      }
    }
  }

  static int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::weak_ptr<Connection>> tracked_;
  std::thread thread_;
  std::atomic<bool> started_{false};
  std::atomic<bool> idle_{false};         // the thread sleeps until a unit begins
  std::atomic<int64_t> firstReading_{0};  // steady ns; 0 while no reading unit waits for it
  bool stopping_ = false;
  uint64_t generation_ = 0;  // connections tracked so far
};

// The thread's connection. Its destructor (thread exit) commits a unit that the thread
// left open; the connection itself lives on while handles of it remain.
struct ThreadSlot {
  std::shared_ptr<Connection> conn;
  ~ThreadSlot() {
    if (!conn) return;
    std::lock_guard<std::mutex> lock(conn->mutex);
    if (conn->db != nullptr) Commit(*conn);
  }
};

thread_local ThreadSlot t_slot;

// Units of work only ever begin on the calling thread's own connection.
void BeginTracking(Connection& c, bool writing) {
  c.txnStart = c.lastUse = std::chrono::steady_clock::now();
  if (!writing) c.readingDue = c.txnStart + std::chrono::milliseconds(store::UnitIdleMs());
  if (t_slot.conn.get() == &c) Watchdog::Get().Began(t_slot.conn, writing);
}

// True when the unit's reading snapshot is as old as the watchdog lets one be, at the time
// of the call (lastUse): the call ends it itself, whether or not the watchdog runs yet.
bool ReadingDue(const Connection& c) {
  return c.txn == Txn::Read && c.depth > 0 && c.lastUse >= c.readingDue;
}

}  // namespace

Connection::~Connection() {
  for (auto* st : stmts) sqlite3_finalize(st);
  store::CloseConnection(db, &identity);
}

namespace {

// Before the thread blocks in a wait or a sleep: a unit of work it keeps open gets the
// watchdog, which ends the unit if the thread stays away.
void StoreBeforeBlocking() {
  auto& conn = t_slot.conn;
  if (!conn || Watchdog::Get().Started()) return;
  bool open;
  {
    std::lock_guard<std::mutex> lock(conn->mutex);
    open = conn->txn != Txn::None;
  }
  if (open) Watchdog::Get().Start();
}

std::shared_ptr<Connection> NewConnection(sqlite3* db, const store::Identity& identity,
                                          std::string path, std::string rootEnv, DWORD* status) {
  DWORD init = InitConnection(db);
  if (init != ERROR_SUCCESS) {
    store::CloseConnection(db, &identity);
    *status = init;
    return nullptr;
  }
  // From the first connection on, a thread that blocks with a unit open gets the watchdog.
  static const bool hooked = (SetBeforeBlockingHook(&StoreBeforeBlocking), true);
  (void)hooked;
  auto conn = std::make_shared<Connection>();
  conn->db = db;
  conn->identity = identity;
  conn->path = std::move(path);
  conn->rootEnv = std::move(rootEnv);
  *status = ERROR_SUCCESS;
  return conn;
}

}  // namespace

std::shared_ptr<Connection> ThreadConnection(DWORD* status) {
  auto& slot = t_slot.conn;
  if (slot) Watchdog::Get().Nudge();
  // A unit in progress stays on its store to the end.
  if (slot && slot->db != nullptr && slot->depth > 0) {
    *status = ERROR_SUCCESS;
    return slot;
  }
  const char* env = std::getenv("RACKAGENT_ROOT");
  if (env == nullptr) env = "";
  if (slot && slot->db != nullptr && slot->rootEnv == env) {
    std::shared_ptr<Connection> old = slot;        // outlives the lock of its mutex
    std::lock_guard<std::mutex> lock(old->mutex);  // the watchdog may be using it
    store::Identity identity;
    sqlite3* db = store::Revalidate(old->db, &old->identity, old->damaged, &identity, status);
    if (db == old->db) return old;
    if (db == nullptr) return nullptr;
    Commit(*old);
    auto conn = NewConnection(db, identity, store::DatabasePath(), env, status);
    if (conn) slot = conn;
    return conn;
  }
  if (slot) {
    std::lock_guard<std::mutex> lock(slot->mutex);
    if (slot->db != nullptr) Commit(*slot);
  }
  store::Identity identity;
  sqlite3* db = store::OpenConnection(status, &identity);
  if (db == nullptr) return nullptr;
  auto conn = NewConnection(db, identity, store::DatabasePath(), env, status);
  if (conn) slot = conn;
  return conn;
}

sqlite3_stmt* Prepare(Connection& c, Stmt which, DWORD* status) {
  sqlite3_stmt*& st = c.stmts[which];
  if (st == nullptr) {
    int rc = sqlite3_prepare_v3(c.db, kSql[which], -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr);
    if (rc != SQLITE_OK) {
      sqlite3_finalize(st);
      st = nullptr;
      *status = StatementFailed(c, sqlite3_extended_errcode(c.db));
      return nullptr;
    }
  } else {
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
  }
  *status = ERROR_SUCCESS;
  return st;
}

DWORD StatementFailed(Connection& c, int rc) {
  // Revalidate sets such a store aside when the next unit begins.
  if ((rc & 0xff) == SQLITE_NOTADB || (rc & 0xff) == SQLITE_CORRUPT) c.damaged = true;
  if (c.txn != Txn::None && sqlite3_get_autocommit(c.db)) {
    // SQLite ended the transaction itself (I/O error, disk full): what it held is gone.
    if (c.wrote) c.lost = true;
    Ended(c, false);
  }
  return store::StatusFromSqlite(rc);
}

DWORD EnterRead(Connection& c, Scope* scope) {
  scope->c = &c;
  scope->own = false;
  // Outside a unit every statement reads on its own; inside, the unit keeps one snapshot.
  if (ReadingDue(c)) Commit(c);
  if (c.txn != Txn::None || c.depth == 0) return ERROR_SUCCESS;
  int rc = Control(c, kBegin);
  if (rc != SQLITE_OK) return StatementFailed(c, rc);
  c.txn = Txn::Read;
  c.knownChecked = false;
  BeginTracking(c, false);
  return ERROR_SUCCESS;
}

DWORD EnterWrite(Connection& c, Scope* scope) {
  scope->c = &c;
  scope->own = false;
  c.known.DropListings();  // whatever the call changes, an enumeration lists anew
  if (c.txn == Txn::Write) return ERROR_SUCCESS;
  if (c.txn == Txn::Read) {
    // Take the write lock within the snapshot when it is still the newest; otherwise
    // (another writer committed since, or holds the lock) end the snapshot, which holds
    // nothing written, and wait for the lock below.
    if (Control(c, kUpgrade) == SQLITE_OK) {
      c.txn = Txn::Write;
      if (t_slot.conn.get() == &c) Watchdog::Get().Start();
      return ERROR_SUCCESS;
    }
    Commit(c);
  }
  int rc = Control(c, kBeginImmediate);
  if (rc != SQLITE_OK) return StatementFailed(c, rc);
  c.txn = Txn::Write;
  c.knownChecked = false;
  if (c.depth == 0)
    scope->own = true;
  else
    BeginTracking(c, true);
  return ERROR_SUCCESS;
}

DWORD Leave(Scope* scope, DWORD result) {
  Connection* c = scope->c;
  if (c == nullptr || !scope->own || c->txn == Txn::None) return result;
  if (result != ERROR_SUCCESS && c->txn == Txn::Write) {
    Rollback(*c);
    return result;
  }
  DWORD committed = Commit(*c);
  c->lost = false;  // a call of its own reports its loss itself
  return result != ERROR_SUCCESS ? result : committed;
}

bool KnownValid(Connection& c) {
  if (c.knownChecked) return true;
  DWORD status;
  sqlite3_stmt* st = Prepare(c, kDataVersion, &status);
  if (st == nullptr) return false;
  int rc = sqlite3_step(st);
  if (rc != SQLITE_ROW) {
    sqlite3_reset(st);
    StatementFailed(c, sqlite3_extended_errcode(c.db));
    return false;
  }
  int64_t version = sqlite3_column_int64(st, 0);
  sqlite3_reset(st);
  if (version != c.known.version) {
    c.known.Clear();
    c.known.version = version;
  }
  c.knownChecked = true;
  return true;
}

void ForgetKnown(Connection& c) {
  c.known.Clear();
}

void UnitOpened(Connection& c) {
  ++c.depth;
}

DWORD UnitClosed(Connection& c) {
  // Every handle of the unit was counted when it was opened.
  RACK_ASSERT(c.depth > 0);
  if (c.depth > 0) --c.depth;
  if (c.depth > 0) return ERROR_SUCCESS;
  DWORD status = c.db != nullptr ? Commit(c) : ERROR_SUCCESS;
  if (status == ERROR_SUCCESS && c.lost) status = ERROR_REGISTRY_IO_FAILED;
  c.lost = false;
  return status;
}

const std::string& BootId() {
  const char* env = std::getenv("RACKAGENT_BOOT_ID");
  if (env != nullptr && *env != 0) {
    thread_local std::string t_fromEnv;
    t_fromEnv.assign(env);
    return t_fromEnv;
  }
  static const std::string kernel = [] {
    std::string id;
    if (FILE* f = std::fopen("/proc/sys/kernel/random/boot_id", "r")) {
      char buf[128] = {};
      if (std::fgets(buf, sizeof buf, f) != nullptr) id = buf;
      std::fclose(f);
    }
    while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
    // Without a boot id, volatile keys last until the store is removed.
    return id.empty() ? std::string("unknown-boot") : id;
  }();
  return kernel;
}

int64_t NowFiletime() {
  struct timespec ts;
  std::timespec_get(&ts, TIME_UTC);
  const int64_t kEpochDelta = 116444736000000000LL;  // 1601-01-01 to 1970-01-01, 100 ns
  return kEpochDelta + static_cast<int64_t>(ts.tv_sec) * 10000000LL + ts.tv_nsec / 100;
}

}  // namespace regdb

void RegDiscardUnit() {
  auto& conn = regdb::t_slot.conn;
  if (!conn) return;
  std::lock_guard<std::mutex> lock(conn->mutex);
  if (conn->txn != regdb::Txn::None) regdb::Rollback(*conn);
}

namespace store {

void ReleaseForWriter() {
  auto& conn = regdb::t_slot.conn;
  if (!conn) return;
  std::lock_guard<std::mutex> lock(conn->mutex);
  if (conn->txn == regdb::Txn::Write) regdb::Commit(*conn);
}

}  // namespace store
}  // namespace rackplat
