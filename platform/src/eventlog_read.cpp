// Reading the event log back (EventLogRead, rack_platform_test.h), for tools and tests:
// the one place besides eventlog.cpp that knows the table. The store is opened read-only
// and only when it exists, so looking never creates or changes anything.
#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "eventlog_internal.h"
#include "rack_platform_test.h"
#include "store.h"

namespace rackplat {
namespace {

// Splits the packed strings (each ends in a NUL) into `count` strings; a damaged blob
// gives what it holds.
std::vector<std::string> UnpackStrings(const char* blob, size_t size, int count) {
  std::vector<std::string> out;
  size_t pos = 0;
  for (int i = 0; i < count && pos < size; ++i) {
    const void* nul = std::memchr(blob + pos, 0, size - pos);
    size_t end = nul ? static_cast<size_t>(static_cast<const char*>(nul) - blob) : size;
    out.emplace_back(blob + pos, end - pos);
    pos = end + 1;
  }
  return out;
}

DWORD Failed(sqlite3* db, int rc) {
  return store::StatusFromSqlite(db != nullptr ? sqlite3_extended_errcode(db) : rc);
}

}  // namespace

DWORD EventLogRead(std::vector<EventLogRecord>* records) {
  records->clear();
  const std::string path = store::DatabasePath();
  struct stat st;
  if (::stat(path.c_str(), &st) != 0)
    return errno == ENOENT || errno == ENOTDIR ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED;
  sqlite3* db = nullptr;
  int rc = store::OpenDatabase(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, &db);
  if (rc != SQLITE_OK) {
    DWORD status = Failed(db, rc);
    sqlite3_close(db);
    return status;
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, store::BusyTimeoutMs());
  sqlite3_stmt* stmt = nullptr;
  DWORD status = ERROR_SUCCESS;
  // A store in which nothing was logged yet has no table: that is an empty log.
  rc = sqlite3_prepare_v2(db,
                          "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'event_log'",
                          -1, &stmt, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_step(stmt);
  sqlite3_finalize(stmt);
  stmt = nullptr;
  if (rc == SQLITE_ROW) {
    rc = sqlite3_prepare_v2(db,
                            "SELECT record, time, source, type, category, event_id, string_count,"
                            " strings, data FROM event_log ORDER BY record",
                            -1, &stmt, nullptr);
    int step = SQLITE_DONE;
    while (rc == SQLITE_OK && (step = sqlite3_step(stmt)) == SQLITE_ROW) {
      EventLogRecord r;
      r.record = sqlite3_column_int64(stmt, 0);
      r.time = sqlite3_column_int64(stmt, 1);
      if (const unsigned char* source = sqlite3_column_text(stmt, 2))
        r.source.assign(reinterpret_cast<const char*>(source),
                        static_cast<size_t>(sqlite3_column_bytes(stmt, 2)));
      r.type = static_cast<unsigned>(sqlite3_column_int(stmt, 3));
      r.category = static_cast<unsigned>(sqlite3_column_int(stmt, 4));
      r.id = static_cast<uint32_t>(sqlite3_column_int64(stmt, 5));
      const int count = sqlite3_column_int(stmt, 6);
      const char* strings = static_cast<const char*>(sqlite3_column_blob(stmt, 7));
      const size_t stringsSize = static_cast<size_t>(sqlite3_column_bytes(stmt, 7));
      if (count > 0)
        r.strings = UnpackStrings(strings != nullptr ? strings : "", stringsSize, count);
      const auto* data = static_cast<const uint8_t*>(sqlite3_column_blob(stmt, 8));
      if (data != nullptr) r.data.assign(data, data + sqlite3_column_bytes(stmt, 8));
      records->push_back(std::move(r));
    }
    if (rc != SQLITE_OK || step != SQLITE_DONE) status = Failed(db, rc != SQLITE_OK ? rc : step);
  } else if (rc != SQLITE_DONE) {
    status = Failed(db, rc);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  if (status != ERROR_SUCCESS) records->clear();
  return status;
}

}  // namespace rackplat
