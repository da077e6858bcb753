// The event log: OpenEventLogA, ReportEventA and CloseEventLog. Each record goes into the
// table event_log of the instance root's store (system.db), on a connection of the event
// log's own that is never part of a registry unit of work, and is mirrored as one line to
// syslog. A machine without a syslog daemon simply has no mirror: the store is the log.
//
// Only the local computer's log exists. A handle remembers its source; a record goes to
// the store of the instance root of the moment (the root is read at every use). One
// connection per process serves every handle, reopened when the root has changed.
#include <sqlite3.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "eventlog_internal.h"
#include "internal.h"
#include "store.h"

namespace rackplat {
namespace eventlog {
namespace {

class EventLogObject : public Object {
 public:
  explicit EventLogObject(std::string source) : source_(std::move(source)) {}
  ObjectType type() const override { return ObjectType::EventLog; }
  const std::string& source() const { return source_; }

 private:
  std::string source_;
};

// The process's connection, with the database path, the files it was opened on (a store
// removed or replaced since must not swallow records into an unlinked file) and the
// process it was opened in (a connection must not be used across fork).
std::mutex g_mutex;
sqlite3* g_db = nullptr;
std::string g_dbPath;
store::Identity g_identity;
bool g_damaged = false;  // a record found the store damaged
pid_t g_dbPid = 0;

// A new connection with the table in place, or null with *status set.
sqlite3* WithSchema(sqlite3* db, const store::Identity& identity, DWORD* status) {
  if (db == nullptr) return nullptr;
  DWORD rc = store::ExecPatiently(db, kSchema);
  if (rc != ERROR_SUCCESS) {
    store::CloseConnection(db, &identity);
    *status = rc;
    return nullptr;
  }
  return db;
}

// Returns the connection for `path` with the schema in place, or null with *status set.
// A store removed, replaced or damaged since the last record is repaired first
// (store::Revalidate). Caller holds g_mutex.
sqlite3* ConnectionLocked(const std::string& path, DWORD* status) {
  if (g_db != nullptr && g_dbPid != ::getpid()) {
    g_db = nullptr;  // inherited through fork: abandon, never close the parent's handle
  }
  store::Identity identity;
  sqlite3* db = nullptr;
  if (g_db != nullptr && g_dbPath == path) {
    db = store::Revalidate(g_db, &g_identity, g_damaged, &identity, status);
    if (db == g_db) return g_db;
    store::CloseConnection(g_db, &g_identity);
    g_db = nullptr;
    if (db == nullptr) return nullptr;
  } else {
    if (g_db != nullptr) store::CloseConnection(g_db, &g_identity);
    g_db = nullptr;
    db = store::OpenConnection(status, &identity);
  }
  db = WithSchema(db, identity, status);
  if (db == nullptr) return nullptr;
  g_db = db;
  g_dbPath = path;
  g_identity = identity;
  g_damaged = false;
  g_dbPid = ::getpid();
  return db;
}

char Lower(char c) {
  return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

bool EqualNoCase(const char* a, const char* b) {
  while (*a && *b && Lower(*a) == Lower(*b)) ++a, ++b;
  return *a == 0 && *b == 0;
}

// Null, empty, ".", "localhost" or this computer's host name, with or without "\\".
bool IsLocalServer(const char* server) {
  if (server == nullptr || *server == 0) return true;
  if (server[0] == '\\' && server[1] == '\\') server += 2;
  if (*server == 0 || std::strcmp(server, ".") == 0 || EqualNoCase(server, "localhost"))
    return true;
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) return false;
  return EqualNoCase(server, host);
}

int SyslogPriority(WORD type) {
  switch (type) {
    case EVENTLOG_ERROR_TYPE:
      return LOG_ERR;
    case EVENTLOG_WARNING_TYPE:
    case EVENTLOG_AUDIT_FAILURE:
      return LOG_WARNING;
    case EVENTLOG_AUDIT_SUCCESS:
      return LOG_NOTICE;
    default:
      return LOG_INFO;
  }
}

const char* TypeName(WORD type) {
  switch (type) {
    case EVENTLOG_SUCCESS:
      return "success";
    case EVENTLOG_ERROR_TYPE:
      return "error";
    case EVENTLOG_WARNING_TYPE:
      return "warning";
    case EVENTLOG_INFORMATION_TYPE:
      return "information";
    case EVENTLOG_AUDIT_SUCCESS:
      return "audit-success";
    case EVENTLOG_AUDIT_FAILURE:
      return "audit-failure";
    default:
      return "type";
  }
}

void AppendEscaped(std::string* out, const std::string& text) {
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out->push_back('\\');
      out->push_back(static_cast<char>(c));
    } else if (c < 0x20 || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out->append(buf);
    } else {
      out->push_back(static_cast<char>(c));
    }
  }
}

void MirrorToSyslog(const std::string& line, WORD type) {
  static std::once_flag once;
  std::call_once(once, [] { ::openlog("rackagent", LOG_PID, LOG_USER); });
  ::syslog(SyslogPriority(type), "%s", line.c_str());
}

}  // namespace

std::string SyslogLine(const std::string& source, WORD type, WORD category, DWORD eventId,
                       const std::vector<std::string>& strings, DWORD dataSize) {
  std::string line;
  AppendEscaped(&line, source);
  char head[96];
  if (std::strcmp(TypeName(type), "type") == 0)
    std::snprintf(head, sizeof head, " type %u", static_cast<unsigned>(type));
  else
    std::snprintf(head, sizeof head, " %s", TypeName(type));
  line += head;
  std::snprintf(head, sizeof head, " event 0x%08X category %u:", static_cast<unsigned>(eventId),
                static_cast<unsigned>(category));
  line += head;
  for (const auto& s : strings) {
    line += " \"";
    AppendEscaped(&line, s);
    line += '"';
  }
  std::snprintf(head, sizeof head, " data %u bytes", static_cast<unsigned>(dataSize));
  line += head;
  if (line.size() > kMaxSyslogLine) {
    line.resize(kMaxSyslogLine - 3);
    line += "...";
  }
  return line;
}

}  // namespace eventlog
}  // namespace rackplat

using rackplat::eventlog::EventLogObject;

extern "C" {

HANDLE WINAPI OpenEventLogA(LPCSTR serverName, LPCSTR sourceName) {
  using namespace rackplat;
  if (!eventlog::IsLocalServer(serverName)) {
    SetLastError(ERROR_NOT_SUPPORTED);  // there are no remote logs
    return nullptr;
  }
  if (sourceName == nullptr || *sourceName == 0 ||
      std::strlen(sourceName) > eventlog::kMaxSourceLength) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  DWORD status = ERROR_SUCCESS;
  if (FailPointHit(FailPointId::kOpenEventLog, sourceName, &status)) {
    SetLastError(status);
    return nullptr;
  }
  {
    // The store is opened here, so that a log that cannot be written fails at open. Its
    // schema may need the write lock, which this thread's registry work may hold.
    store::ReleaseForWriter();
    std::lock_guard<std::mutex> lock(eventlog::g_mutex);
    if (eventlog::ConnectionLocked(store::DatabasePath(), &status) == nullptr) {
      SetLastError(status);
      return nullptr;
    }
  }
  HANDLE handle = InsertHandle(std::make_shared<EventLogObject>(sourceName), 0);
  if (handle == nullptr) {
    if (GetLastError() == ERROR_SUCCESS) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  return handle;
}

BOOL WINAPI ReportEventA(HANDLE eventLog, WORD type, WORD category, DWORD eventId, PSID userSid,
                         WORD numStrings, DWORD dataSize, LPCSTR* strings, LPVOID rawData) {
  using namespace rackplat;
  std::shared_ptr<Object> object = LookupHandle(eventLog);
  if (object == nullptr || object->type() != ObjectType::EventLog) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  auto* log = static_cast<EventLogObject*>(object.get());
  if ((numStrings > 0 && strings == nullptr) || (dataSize > 0 && rawData == nullptr) ||
      dataSize > eventlog::kMaxDataSize) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::vector<std::string> texts;
  std::string packed;
  for (WORD i = 0; i < numStrings; ++i) {
    if (strings[i] == nullptr) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    size_t length = ::strnlen(strings[i], eventlog::kMaxStringLength + 1);
    if (length > eventlog::kMaxStringLength) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    texts.emplace_back(strings[i], length);
    packed.append(strings[i], length);
    packed.push_back('\0');
  }
  DWORD status = ERROR_SUCCESS;
  if (FailPointHit(FailPointId::kReportEvent, log->source(), &status)) {
    SetLastError(status);
    return FALSE;
  }

  // A registry unit of work of this thread would make our write wait on itself.
  store::ReleaseForWriter();
  {
    std::lock_guard<std::mutex> lock(eventlog::g_mutex);
    sqlite3* db = eventlog::ConnectionLocked(store::DatabasePath(), &status);
    if (db == nullptr) {
      SetLastError(status);
      return FALSE;
    }
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db,
                                "INSERT INTO event_log(time, source, type, category, event_id,"
                                " string_count, strings, data) VALUES(?,?,?,?,?,?,?,?)",
                                -1, &stmt, nullptr);
    if (rc == SQLITE_OK) {
      sqlite3_bind_int64(stmt, 1, static_cast<sqlite3_int64>(::time(nullptr)));
      sqlite3_bind_text(stmt, 2, log->source().data(), static_cast<int>(log->source().size()),
                        SQLITE_TRANSIENT);
      sqlite3_bind_int(stmt, 3, type);
      sqlite3_bind_int(stmt, 4, category);
      sqlite3_bind_int64(stmt, 5, static_cast<sqlite3_int64>(eventId));
      sqlite3_bind_int(stmt, 6, numStrings);
      sqlite3_bind_blob(stmt, 7, packed.data(), static_cast<int>(packed.size()), SQLITE_TRANSIENT);
      sqlite3_bind_blob(stmt, 8, dataSize > 0 ? rawData : "", static_cast<int>(dataSize),
                        SQLITE_TRANSIENT);
      rc = sqlite3_step(stmt);
      if (rc == SQLITE_DONE) rc = SQLITE_OK;
    }
    sqlite3_finalize(stmt);
    if (rc != SQLITE_OK) {
      int code = sqlite3_extended_errcode(db) & 0xff;
      if (code == SQLITE_NOTADB || code == SQLITE_CORRUPT) eventlog::g_damaged = true;
      SetLastError(store::StatusFromSqlite(rc));
      return FALSE;
    }
  }
  eventlog::MirrorToSyslog(
      eventlog::SyslogLine(log->source(), type, category, eventId, texts, dataSize), type);
  return TRUE;
}

BOOL WINAPI CloseEventLog(HANDLE eventLog) {
  using namespace rackplat;
  std::shared_ptr<Object> object = LookupHandle(eventLog);
  if (object == nullptr || object->type() != ObjectType::EventLog || !RemoveHandle(eventLog)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

}  // extern "C"
