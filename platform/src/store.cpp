// Connections to the instance root's store (system.db): file mode, WAL, busy time-out,
// and the mapping of SQLite results to registry statuses. See store.h.
#include "store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

#include "rack_platform_test.h"

namespace rackplat {
namespace store {
namespace {

int EnvMilliseconds(const char* name, int fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == 0) return fallback;
  char* end = nullptr;
  long value = std::strtol(text, &end, 10);
  if (end == nullptr || *end != 0 || value < 0 || value > 3600000) return fallback;
  return static_cast<int>(value);
}

// Serialises, within the process, the creation of the store file with every other open
// of it (see CreateFileIfMissing), and the repairs of a store changed under its
// connections.
std::mutex g_createMutex;

// Held while the path of the store is changed (a new file made, a damaged one set
// aside, journal files of another store dropped): g_createMutex within the process, an
// exclusive flock on <root>/run/store.lock between processes. The lock file is not the
// store, so its descriptor holds none of the store's locks.
class PathLock {
 public:
  PathLock() {
    std::string path = InstanceRoot() + "/run/store.lock";
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~PathLock() {
    if (fd_ >= 0) ::close(fd_);  // releases the flock
  }
  PathLock(const PathLock&) = delete;
  PathLock& operator=(const PathLock&) = delete;

 private:
  int fd_ = -1;
};

bool Stat(const std::string& path, FileId* id) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  id->dev = st.st_dev;
  id->ino = st.st_ino;
  return true;
}

// Creates the file 0640 (less the umask) before SQLite does (SQLite would use 0644; its
// -wal and -shm files copy the mode of the database file), readable by the owner's group. An
// existing file is never opened here: POSIX record locks belong to the process, and closing any
// descriptor of the file would drop the locks of every open connection, after which another process
// may take the write-ahead log away. O_EXCL opens only a file that nobody can have
// opened yet; the mutex (held by every caller, also when the file exists) keeps the
// threads of this process from opening it through SQLite before that descriptor is
// closed. -wal and -shm files without their database belong to a store that was removed:
// they go first, or SQLite would read the old store's pages into the new one.
DWORD CreateFileIfMissing(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_createMutex);
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? ERROR_BADDB : ERROR_SUCCESS;
  PathLock pathLock;
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    ::unlink((path + "-wal").c_str());
    ::unlink((path + "-shm").c_str());
  }
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
  if (fd >= 0) {
    ::close(fd);
    return ERROR_SUCCESS;
  }
  if (errno == EEXIST) {
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return ERROR_BADDB;
    return ERROR_SUCCESS;  // SQLite reports what it can do with the file
  }
  if (errno == EACCES || errno == EPERM || errno == EROFS) return ERROR_ACCESS_DENIED;
  return ERROR_REGISTRY_IO_FAILED;
}

std::atomic<bool> g_existingOnly{false};

}  // namespace

DWORD ExecPatiently(sqlite3* db, const char* sql) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(BusyTimeoutMs());
  int pauseMs = 1;
  for (;;) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK) return ERROR_SUCCESS;
    int rc = sqlite3_extended_errcode(db);
    if ((rc & 0xff) != SQLITE_BUSY || std::chrono::steady_clock::now() >= deadline)
      return StatusFromSqlite(rc);
    sqlite3_sleep(pauseMs);
    if (pauseMs < 16) pauseMs *= 2;
  }
}

bool ExistingOnly() {
  return g_existingOnly.load(std::memory_order_relaxed);
}

std::string DatabasePath() {
  return InstanceRoot() + "/system.db";
}

int BusyTimeoutMs() {
  return EnvMilliseconds("RACKAGENT_STORE_BUSY_MS", 5000);
}

int UnitOfWorkMaxMs() {
  return EnvMilliseconds("RACKAGENT_STORE_UNIT_MS", 3000);
}

int UnitIdleMs() {
  return EnvMilliseconds("RACKAGENT_STORE_IDLE_MS", 1000);
}

DWORD StatusFromSqlite(int rc) {
  switch (rc & 0xff) {
    case SQLITE_OK:
    case SQLITE_ROW:
    case SQLITE_DONE:
      return ERROR_SUCCESS;
    case SQLITE_NOTADB:
      return ERROR_BADDB;
    case SQLITE_CORRUPT:
    case SQLITE_FORMAT:
    case SQLITE_SCHEMA:
      return ERROR_REGISTRY_CORRUPT;
    case SQLITE_PERM:
    case SQLITE_READONLY:
    case SQLITE_AUTH:
      return ERROR_ACCESS_DENIED;
    case SQLITE_NOMEM:
      return ERROR_OUTOFMEMORY;
    default:  // BUSY, LOCKED, IOERR, FULL, PROTOCOL, ...
      return ERROR_REGISTRY_IO_FAILED;
  }
}

DWORD Exec(sqlite3* db, const char* sql) {
  if (db == nullptr) return ERROR_INVALID_HANDLE;
  int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
  return rc == SQLITE_OK ? ERROR_SUCCESS : StatusFromSqlite(sqlite3_extended_errcode(db));
}

int OpenDatabase(const std::string& path, int flags, sqlite3** db) {
  // Configuration is allowed only before SQLite initializes; in a process that used SQLite
  // before the layer did, the call fails and the defaults stay, which is harmless.
  static std::once_flag configured;
  std::call_once(configured, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
  return sqlite3_open_v2(path.c_str(), db, flags, nullptr);
}

sqlite3* OpenConnection(DWORD* status, Identity* identity) {
  DWORD ignored = 0;
  if (status == nullptr) status = &ignored;
  const bool existingOnly = ExistingOnly();
  std::string path = DatabasePath();
  if (existingOnly) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
      *status = errno == ENOENT || errno == ENOTDIR ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED;
      return nullptr;
    }
  } else {
    if (!EnsureInstanceRoot()) {
      DWORD err = GetLastError();
      *status = err == ERROR_ACCESS_DENIED ? ERROR_ACCESS_DENIED : ERROR_REGISTRY_IO_FAILED;
      return nullptr;
    }
    DWORD created = CreateFileIfMissing(path);
    if (created != ERROR_SUCCESS) {
      *status = created;
      return nullptr;
    }
  }
  sqlite3* db = nullptr;
  int rc = OpenDatabase(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, &db);
  if (rc != SQLITE_OK) {
    *status = StatusFromSqlite(db != nullptr ? sqlite3_extended_errcode(db) : rc);
    if (rc == SQLITE_CANTOPEN && ::access(path.c_str(), F_OK) != 0)
      *status = existingOnly ? ERROR_FILE_NOT_FOUND : ERROR_REGISTRY_IO_FAILED;
    else if (rc == SQLITE_CANTOPEN && ::access(path.c_str(), R_OK | W_OK) != 0)
      *status = ERROR_ACCESS_DENIED;
    sqlite3_close(db);
    return nullptr;
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, BusyTimeoutMs());
  // The last connection to close checkpoints the log but keeps -wal (empty) and -shm: a
  // reader of the owner's group cannot create them, and SQLite reads a store in WAL mode
  // only through them. Kept files are also never removed by name when the store at the
  // path is already another one.
  int persist = 1;
  sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
  // A store that exists is in WAL mode already (the mode is kept in the file); one that
  // only looks never changes it. journal_mode reads the header: a file that is not a
  // database fails here, not later. An empty file holds nothing a lost write could
  // damage, so its switch to WAL (a first page written through a rollback journal) is
  // not synced: four syncs fewer for a new store.
  DWORD result = ERROR_SUCCESS;
  struct stat st;
  const bool empty = !existingOnly && ::stat(path.c_str(), &st) == 0 && st.st_size == 0;
  if (empty) result = Exec(db, "PRAGMA synchronous=OFF");
  if (result == ERROR_SUCCESS)
    result = ExecPatiently(db, existingOnly ? "PRAGMA journal_mode" : "PRAGMA journal_mode=WAL");
  // The same holds for the header of the new store's first write-ahead log, which SQLite
  // would sync (and the directory with it) at the first commit: one page written now,
  // unsynced, starts the log. The first checkpoint syncs it with the frames behind it.
  if (result == ERROR_SUCCESS && empty) result = ExecPatiently(db, "PRAGMA user_version=0");
  if (result == ERROR_SUCCESS) result = Exec(db, "PRAGMA synchronous=NORMAL");
  if (result == ERROR_SUCCESS && !existingOnly && sqlite3_db_readonly(db, "main") == 1)
    result = ERROR_ACCESS_DENIED;
  if (result != ERROR_SUCCESS) {
    *status = result;
    sqlite3_close(db);
    return nullptr;
  }
  if (identity != nullptr) {
    *identity = Identity{};
    Stat(path, &identity->db);
    Stat(path + "-wal", &identity->wal);
    Stat(path + "-shm", &identity->shm);
  }
  *status = ERROR_SUCCESS;
  return db;
}

void CloseConnection(sqlite3* db, const Identity* identity) {
  if (db == nullptr) return;
  (void)identity;
  // The last connection checkpoints the log at its close and, with this limit, leaves
  // it empty: the database file alone is the store again.
  sqlite3_exec(db, "PRAGMA journal_size_limit=0", nullptr, nullptr, nullptr);
  sqlite3_close_v2(db);
}

namespace {

enum class Change { None, Removed, Replaced, Damaged };

bool SameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// A stat of the file as it was when its header was last found whole.
bool Unchanged(const FileState& seen, const struct stat& st) {
  return seen.known && seen.size == st.st_size && SameTime(seen.mtime, st.st_mtim) &&
         SameTime(seen.ctime, st.st_ctim);
}

// Notes the stat of a file whose header was just found whole. It stands for the header
// only once a write could no longer leave the times as they are: the kernel stamps them
// from the real-time clock, cut to the file system's granularity, so a write after this
// check changes times that are a millisecond older than the clock now (granularity finer
// than a microsecond) or two seconds older (any granularity up to a second).
void NoteHeaderWhole(FileState* seen, const struct stat& st) {
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  const int64_t nowNs = int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
  auto settled = [&](const struct timespec& t) {
    const int64_t ns = int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
    return ns < nowNs - (t.tv_nsec % 1000 != 0 ? 1000000 : 2000000000);
  };
  seen->known = settled(st.st_mtim) && settled(st.st_ctim);
  seen->size = st.st_size;
  seen->mtime = st.st_mtim;
  seen->ctime = st.st_ctim;
}

Change Examine(sqlite3* db, const std::string& path, Identity* identity, bool damaged,
               std::string* reason) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    *reason = "was removed";
    return Change::Removed;
  }
  if (!(FileId{st.st_dev, st.st_ino} == identity->db)) {
    *reason = "was replaced by another file";
    return Change::Replaced;
  }
  if (damaged) {
    *reason = "is damaged";
    return Change::Damaged;
  }
  if (Unchanged(identity->header, st)) return Change::None;
  identity->header.known = false;
  // The header, read through the connection's own descriptor: another descriptor of
  // the file would drop the process's locks. Every store begins with it.
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK ||
      file == nullptr || file->pMethods == nullptr)
    return Change::None;
  static const char kMagic[16] = "SQLite format 3";
  char header[16] = {};
  int rc = file->pMethods->xRead(file, header, sizeof header, 0);
  if (rc == SQLITE_IOERR_SHORT_READ) {
    *reason = "was truncated";
    return Change::Damaged;
  }
  if (rc == SQLITE_OK && std::memcmp(header, kMagic, sizeof header) != 0) {
    *reason = "was overwritten";
    return Change::Damaged;
  }
  if (rc == SQLITE_OK) NoteHeaderWhole(&identity->header, st);
  return Change::None;
}

// Makes the path ready for a new connection after a change; returns the name a damaged
// store was set aside as, or "".
std::string PrepareReopen(Change change, const Identity& identity) {
  std::lock_guard<std::mutex> lock(g_createMutex);
  PathLock pathLock;
  const std::string path = DatabasePath();
  FileId now;
  std::string aside;
  if (change == Change::Damaged && Stat(path, &now) && now == identity.db) {
    char stamp[32];
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
    aside = path + ".damaged-" + stamp + "-" + std::to_string(::getpid());
    if (::rename(path.c_str(), aside.c_str()) != 0) return {};
    ::rename((path + "-wal").c_str(), (aside + "-wal").c_str());
    ::rename((path + "-shm").c_str(), (aside + "-shm").c_str());
    return aside;
  }
  // A removed or replaced store leaves its journal files at the path; those of this
  // connection belong to the old store and must not be read into the new one.
  if (identity.wal.ino != 0 && Stat(path + "-wal", &now) && now == identity.wal)
    ::unlink((path + "-wal").c_str());
  if (identity.shm.ino != 0 && Stat(path + "-shm", &now) && now == identity.shm)
    ::unlink((path + "-shm").c_str());
  return aside;
}

bool Sound(sqlite3* db) {
  sqlite3_stmt* st = nullptr;
  bool ok = sqlite3_prepare_v2(db, "PRAGMA quick_check", -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW &&
            std::strcmp(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "ok") == 0;
  sqlite3_finalize(st);
  return ok;
}

bool Restore(sqlite3* from, sqlite3* to) {
  sqlite3_backup* backup = sqlite3_backup_init(to, "main", from, "main");
  if (backup == nullptr) return false;
  int rc = sqlite3_backup_step(backup, -1);
  sqlite3_backup_finish(backup);
  return rc == SQLITE_DONE;
}

void ReportChange(const Identity& old, const std::string& text) {
  static std::mutex mutex;
  static std::vector<FileId> reported;
  {
    std::lock_guard<std::mutex> lock(mutex);
    for (const FileId& id : reported)
      if (id == old.db) return;
    reported.push_back(old.db);
  }
  std::fprintf(stderr, "rackplatform: %s\n", text.c_str());
  ::syslog(LOG_WARNING, "%s", text.c_str());
}

}  // namespace

sqlite3* Revalidate(sqlite3* db, Identity* current, bool damaged, Identity* identity,
                    DWORD* status) {
  std::string reason;
  const Identity& old = *current;
  const std::string path = DatabasePath();
  Change change = Examine(db, path, current, damaged, &reason);
  if (change == Change::None) {
    // A new store has no -wal and -shm until its first read: they are named once they
    // exist, while the store is still this connection's.
    if (current->wal.ino == 0) Stat(path + "-wal", &current->wal);
    if (current->shm.ino == 0) Stat(path + "-shm", &current->shm);
    *status = ERROR_SUCCESS;
    return db;
  }
  if (ExistingOnly()) {
    // A process that only looks changes nothing: it reads whatever is at the path now.
    if (change == Change::Damaged) {
      *status = ERROR_REGISTRY_CORRUPT;
      return nullptr;
    }
    return OpenConnection(status, identity);
  }
  std::string aside = PrepareReopen(change, old);
  sqlite3* fresh = OpenConnection(status, identity);
  if (fresh == nullptr && change == Change::Replaced &&
      (*status == ERROR_BADDB || *status == ERROR_REGISTRY_CORRUPT)) {
    // What replaced the store is no store: it goes aside like a damaged one, and the
    // copy still open comes back.
    Identity there;
    if (Stat(path, &there.db)) {
      change = Change::Damaged;
      reason = "was replaced by a file that is not a store";
      aside = PrepareReopen(change, there);
      fresh = OpenConnection(status, identity);
    }
  }
  if (fresh == nullptr) {
    ReportChange(old, "the store " + path + " " + reason +
                          " while in use, and no new one can be opened (status " +
                          std::to_string(*status) + ")");
    return nullptr;
  }
  std::string outcome;
  if (change == Change::Replaced) {
    outcome = "now using the file there";
  } else {
    bool restored = (change == Change::Removed || Sound(db)) && Restore(db, fresh);
    outcome = restored ? "restored from the copy still open" : "a new empty store is used";
  }
  if (!aside.empty()) outcome = "set aside as " + aside + "; " + outcome;
  ReportChange(old, "the store " + path + " " + reason + " while in use; " + outcome);
  return fresh;
}

}  // namespace store
}  // namespace rackplat

namespace rackplat {

DWORD StoreOpenExistingOnly(std::string* path) {
  store::g_existingOnly.store(true);
  std::string root = InstanceRoot();
  if (path != nullptr) *path = store::DatabasePath();
  struct stat st;
  if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return ERROR_PATH_NOT_FOUND;
  if (::stat(store::DatabasePath().c_str(), &st) != 0) return ERROR_FILE_NOT_FOUND;
  return ERROR_SUCCESS;
}

}  // namespace rackplat
