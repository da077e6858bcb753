// Connections to the instance root's store (system.db): file mode, WAL, busy time-out,
// and the mapping of SQLite results to registry statuses. See store.h.
#include "store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>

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

// Creates the file 0600 before SQLite does (SQLite would use 0644 less the umask; its
// -wal and -shm files copy the mode of the database file). An existing file is never
// opened here: POSIX record locks belong to the process, and closing any descriptor of
// the file would drop the locks of every open connection, after which another process
// may take the write-ahead log away. O_EXCL opens only a file that nobody can have
// opened yet; the mutex keeps the threads of this process from opening it through SQLite
// before that descriptor is closed.
std::mutex g_createMutex;

DWORD CreateFileIfMissing(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_createMutex);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    return ERROR_SUCCESS;
  }
  if (errno == EEXIST) {
    struct stat st;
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

sqlite3* OpenConnection(DWORD* status) {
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
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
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
  // A store that exists is in WAL mode already (the mode is kept in the file); one that
  // only looks never changes it. journal_mode reads the header: a file that is not a
  // database fails here, not later.
  DWORD result =
      ExecPatiently(db, existingOnly ? "PRAGMA journal_mode" : "PRAGMA journal_mode=WAL");
  if (result == ERROR_SUCCESS) result = Exec(db, "PRAGMA synchronous=NORMAL");
  if (result == ERROR_SUCCESS && !existingOnly && sqlite3_db_readonly(db, "main") == 1)
    result = ERROR_ACCESS_DENIED;
  if (result != ERROR_SUCCESS) {
    *status = result;
    sqlite3_close(db);
    return nullptr;
  }
  *status = ERROR_SUCCESS;
  return db;
}

void CloseConnection(sqlite3* db) {
  if (db != nullptr) sqlite3_close_v2(db);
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
