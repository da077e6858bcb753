// The registry API on the store: key handles, paths, access rights and the Reg*A calls.
// Keys and values live in system.db (registry_db.h holds the schema and the units of
// work). Names compare case-insensitively in ASCII, as on Windows; statuses are the
// Windows ones. Every call checks its fail point (RegOpenKey, RegCreateKey,
// RegQueryValue, RegSetValue, RegDeleteKey, RegDeleteValue, RegEnumKey, RegEnumValue)
// with the key's path below its predefined key as detail, and for the value calls that
// path, a backslash and the value name.
#include <time.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "registry_db.h"

namespace rackplat {
namespace {

using regdb::Connection;
using regdb::Scope;

constexpr size_t kMaxKeyNameLength = 255;
// A longer value name is refused when it is set, as on Windows: every reader enumerates
// with a buffer of this many characters and its terminator.
constexpr size_t kMaxValueNameLength = 16383;
constexpr REGSAM kGenericRead = 0x80000000u;
constexpr REGSAM kGenericWrite = 0x40000000u;
constexpr REGSAM kGenericExecute = 0x20000000u;
constexpr REGSAM kGenericAll = 0x10000000u;
constexpr REGSAM kMaximumAllowed = 0x02000000u;

// What a key handle stands for. Predefined keys have no unit. The unit's connection
// names the store the key lives in (its path and file never change).
struct KeyHandle {
  int64_t id = 0;
  std::string path;  // below the predefined key, as the caller spelled it
  bool isVolatile = false;
  REGSAM access = KEY_ALL_ACCESS;
  std::shared_ptr<Connection> unit;
};

std::mutex g_handlesMutex;
std::unordered_map<uintptr_t, std::shared_ptr<const KeyHandle>> g_handles;
uintptr_t g_nextHandle = 0x1000;  // never reused, never near the predefined values

bool IsPredefined(HKEY key) {
  uintptr_t v = reinterpret_cast<uintptr_t>(key);
  return v >= 0x80000000u && v <= 0x80000003u;
}

// The handle's description (shared, never changed after the open); false for a handle
// that is not open.
bool Resolve(HKEY key, std::shared_ptr<const KeyHandle>* out) {
  if (IsPredefined(key)) {
    static const std::shared_ptr<const KeyHandle> predefined[4] = {
        std::make_shared<const KeyHandle>(
            KeyHandle{regdb::kClassesRootId, {}, false, KEY_ALL_ACCESS, {}}),
        std::make_shared<const KeyHandle>(
            KeyHandle{regdb::kCurrentUserId, {}, false, KEY_ALL_ACCESS, {}}),
        std::make_shared<const KeyHandle>(
            KeyHandle{regdb::kLocalMachineId, {}, false, KEY_ALL_ACCESS, {}}),
        std::make_shared<const KeyHandle>(
            KeyHandle{regdb::kUsersId, {}, false, KEY_ALL_ACCESS, {}}),
    };
    *out = predefined[reinterpret_cast<uintptr_t>(key) - 0x80000000u];
    return true;
  }
  std::lock_guard<std::mutex> lock(g_handlesMutex);
  auto it = g_handles.find(reinterpret_cast<uintptr_t>(key));
  if (it == g_handles.end()) return false;
  *out = it->second;
  return true;
}

HKEY InsertKeyHandle(std::shared_ptr<const KeyHandle> handle) {
  std::lock_guard<std::mutex> lock(g_handlesMutex);
  uintptr_t value = g_nextHandle;
  g_nextHandle += 4;
  g_handles.emplace(value, std::move(handle));
  return reinterpret_cast<HKEY>(value);
}

REGSAM MapAccess(REGSAM desired) {
  if (desired & (kGenericAll | kMaximumAllowed)) return KEY_ALL_ACCESS;
  REGSAM access = desired & KEY_ALL_ACCESS;
  if (desired & (kGenericRead | kGenericExecute)) access |= KEY_READ;
  if (desired & kGenericWrite) access |= KEY_WRITE;
  return access;
}

// The lower-case form of the n bytes at s, into *out (whose buffer is kept).
const std::string& LowerInto(const char* s, size_t n, std::string* out) {
  out->assign(s, n);
  for (char& ch : *out)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return *out;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return out;
}

// The names of a subkey path, viewing the caller's string (alive for the call).
using Names = std::vector<std::string_view>;

// Splits a subkey path into its names. A leading backslash or an empty name in the
// middle is ERROR_BAD_PATHNAME; one trailing backslash is allowed.
DWORD SplitPath(LPCSTR subKey, Names* names) {
  names->clear();
  if (subKey == nullptr || *subKey == 0) return ERROR_SUCCESS;
  std::string_view text = subKey;
  if (text[0] == '\\') return ERROR_BAD_PATHNAME;
  if (text.back() == '\\') text.remove_suffix(1);
  size_t pos = 0;
  while (true) {
    size_t slash = text.find('\\', pos);
    std::string_view name =
        text.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    if (name.empty()) return ERROR_BAD_PATHNAME;
    if (name.size() > kMaxKeyNameLength) return ERROR_INVALID_PARAMETER;
    names->push_back(name);
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  return ERROR_SUCCESS;
}

std::string JoinPath(const std::string& base, const Names& names) {
  size_t size = base.size();
  for (std::string_view n : names) size += n.size() + 1;
  std::string path;
  path.reserve(size);
  path = base;
  for (std::string_view n : names) {
    if (!path.empty()) path += '\\';
    path += n;
  }
  return path;
}

std::string ValueDetail(const KeyHandle& key, LPCSTR valueName) {
  return key.path + "\\" + (valueName != nullptr ? valueName : "");
}

std::string ColumnText(sqlite3_stmt* st, int col) {
  const unsigned char* text = sqlite3_column_text(st, col);
  return text != nullptr ? reinterpret_cast<const char*>(text) : std::string();
}

// Now, for the watchdog's idle limit, which a clock a few milliseconds coarse serves as
// well as the precise one at a fraction of its cost.
std::chrono::steady_clock::time_point CoarseNow() {
  struct timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}

// The thread's connection, locked, checked against the handle's store.
class Session {
 public:
  Session(const KeyHandle& key, DWORD* status) {
    conn_ = regdb::ThreadConnection(status);
    if (!conn_) return;
    lock_ = std::unique_lock<std::mutex>(conn_->mutex);
    if (conn_->txn != regdb::Txn::None)
      conn_->lastUse = CoarseNow();
    else
      conn_->knownChecked = false;  // a call outside a transaction checks on its own
    // A handle from before a change of instance root does not name a key of this store;
    // one from a store that was replaced since names a key that is gone with it. A handle
    // of this very connection names a key of its store.
    const Connection* unit = key.unit.get();
    if (unit != nullptr && unit != conn_.get() &&
        (unit->path != conn_->path || !(unit->identity.db == conn_->identity.db))) {
      *status = unit->path != conn_->path ? ERROR_INVALID_HANDLE : ERROR_KEY_DELETED;
      lock_.unlock();
      conn_.reset();
    }
  }
  explicit operator bool() const { return conn_ != nullptr; }
  Connection& c() { return *conn_; }
  const std::shared_ptr<Connection>& shared() { return conn_; }

 private:
  std::shared_ptr<Connection> conn_;
  std::unique_lock<std::mutex> lock_;
};

enum class Access { Read, Write };

// What every call on an open key does around its statements, in this order: its fail
// point (the detail, a lambda, built only while some fail point is set), the handle's
// right for the call (0: none needed), the thread's session (connection locked and
// checked against the handle's store), and the call entered as a read or a change of
// the thread's unit of work. When ok(), the call runs its statements on c() and ends
// with Finish(status), which leaves what Enter began (commit or roll back when the call
// is its own transaction); the session stays held until the object goes, so a new key
// handle can join the unit after Finish.
class KeyCall {
 public:
  template <typename Detail>
  KeyCall(const KeyHandle& key, FailPointId point, Detail detail, REGSAM right, Access access) {
    if (FailPointsArmed() && FailPointHit(point, detail(), &status_)) return;
    if (right != 0 && !(key.access & right)) {
      status_ = ERROR_ACCESS_DENIED;
      return;
    }
    session_.emplace(key, &status_);
    if (!*session_) return;
    status_ =
        access == Access::Write ? regdb::EnterWrite(c(), &scope_) : regdb::EnterRead(c(), &scope_);
    entered_ = status_ == ERROR_SUCCESS;
  }
  KeyCall(const KeyCall&) = delete;
  KeyCall& operator=(const KeyCall&) = delete;

  bool ok() const { return entered_; }
  DWORD status() const { return status_; }  // of the prologue, when !ok()
  Connection& c() { return session_->c(); }
  Session& session() { return *session_; }
  Scope& scope() { return scope_; }
  DWORD Finish(DWORD result) { return regdb::Leave(&scope_, result); }

 private:
  DWORD status_ = ERROR_SUCCESS;
  std::optional<Session> session_;
  Scope scope_;
  bool entered_ = false;
};

// Steps a statement that returns no row; rc of the failure in *rc.
DWORD StepDone(Connection& c, sqlite3_stmt* st, int* rcOut = nullptr) {
  int rc = sqlite3_step(st);
  if (rcOut) *rcOut = rc;
  if (rc == SQLITE_DONE || rc == SQLITE_ROW) return ERROR_SUCCESS;
  return regdb::StatementFailed(c, sqlite3_extended_errcode(c.db));
}

struct KeyRow {
  bool found = false;
  int64_t id = 0;
  bool isVolatile = false;
  bool stale = false;  // volatile, from an earlier boot
};

// Budget of what a connection remembers of values (bytes, names and bookkeeping); past
// it they are forgotten and remembered again as they are written. A value of more than a
// sixteenth of it is not remembered.
constexpr size_t kKnownBytesMax = 4u << 20;
constexpr size_t kKnownEntryCost = 96;
constexpr size_t kKnownKeysMax = 65536;  // key rows, and write times, likewise

size_t KnownCost(const std::string& lc, size_t size) {
  return lc.size() + size + kKnownEntryCost;
}

regdb::Known::Value* KnownValue(Connection& c, int64_t key, const std::string& lc) {
  if (!regdb::KnownValid(c)) return nullptr;
  auto byKey = c.known.values.find(key);
  if (byKey == c.known.values.end()) return nullptr;
  auto it = byKey->second.find(lc);
  return it == byKey->second.end() ? nullptr : &it->second;
}

void ForgetValue(Connection& c, int64_t key, const std::string& lc) {
  auto byKey = c.known.values.find(key);
  if (byKey == c.known.values.end()) return;
  auto it = byKey->second.find(lc);
  if (it == byKey->second.end()) return;
  c.known.bytes -= KnownCost(lc, it->second.data.size());
  byKey->second.erase(it);
}

// Notes that the store holds these bytes at rowid; known is what was known of the value
// (null: nothing).
void RememberValue(Connection& c, int64_t key, const std::string& lc, regdb::Known::Value* known,
                   int64_t rowid, DWORD type, const BYTE* data, DWORD size) {
  if (!regdb::KnownValid(c)) return;
  const size_t cost = KnownCost(lc, size);
  if (known != nullptr) {
    const size_t was = KnownCost(lc, known->data.size());
    if (cost <= kKnownBytesMax / 16 && c.known.bytes - was + cost <= kKnownBytesMax) {
      // In place: the entry and its buffer stay.
      c.known.bytes = c.known.bytes - was + cost;
      known->rowid = rowid;
      known->type = type;
      known->data.assign(reinterpret_cast<const char*>(data), size);
      return;
    }
    ForgetValue(c, key, lc);
  }
  if (cost > kKnownBytesMax / 16) return;
  if (c.known.bytes + cost > kKnownBytesMax) {
    c.known.values.clear();
    c.known.bytes = 0;
  }
  regdb::Known::Value& v = c.known.values[key][lc];
  v.rowid = rowid;
  v.type = type;
  v.data.assign(reinterpret_cast<const char*>(data), size);
  c.known.bytes += cost;
}

void RememberChild(Connection& c, int64_t parent, const std::string& lc, int64_t id,
                   bool isVolatile, const std::string& bootId) {
  if (!regdb::KnownValid(c)) return;
  if (c.known.keyRows >= kKnownKeysMax) {
    c.known.children.clear();
    c.known.keyRows = 0;
  }
  auto [it, inserted] =
      c.known.children[parent].insert_or_assign(lc, regdb::Known::KeyRow{id, isVolatile, bootId});
  if (inserted) ++c.known.keyRows;
}

// Notes that the write time of key id is at least at (c known valid).
void RememberWritten(Connection& c, int64_t id, int64_t at) {
  if (c.known.writtenAtLeast.size() >= kKnownKeysMax) c.known.writtenAtLeast.clear();
  c.known.writtenAtLeast[id] = at;
}

DWORD LookupChild(Connection& c, int64_t parent, std::string_view name, const std::string& boot,
                  KeyRow* row) {
  thread_local std::string t_lc;
  const std::string& lc = LowerInto(name.data(), name.size(), &t_lc);
  *row = KeyRow{};
  const bool known = regdb::KnownValid(c);
  if (known) {
    auto byParent = c.known.children.find(parent);
    if (byParent != c.known.children.end()) {
      auto it = byParent->second.find(lc);
      if (it != byParent->second.end()) {
        row->found = true;
        row->id = it->second.id;
        row->isVolatile = it->second.isVolatile;
        row->stale = row->isVolatile && it->second.bootId != boot;
        return ERROR_SUCCESS;
      }
    }
  }
  DWORD status;
  regdb::Statement st(c, regdb::kLookupChild, &status);
  if (!st) return status;
  sqlite3_bind_int64(st, 1, parent);
  sqlite3_bind_text(st, 2, lc.c_str(), static_cast<int>(lc.size()), SQLITE_STATIC);
  int rc = sqlite3_step(st);
  if (rc == SQLITE_ROW) {
    row->found = true;
    row->id = sqlite3_column_int64(st, 0);
    row->isVolatile = sqlite3_column_int(st, 1) != 0;
    std::string bootId = ColumnText(st, 2);
    row->stale = row->isVolatile && bootId != boot;
    if (known) RememberChild(c, parent, lc, row->id, row->isVolatile, bootId);
    return ERROR_SUCCESS;
  }
  return rc == SQLITE_DONE ? ERROR_SUCCESS
                           : regdb::StatementFailed(c, sqlite3_extended_errcode(c.db));
}

// After a lookup under a key found nothing: ERROR_KEY_DELETED when the key itself is
// gone (deleted, or volatile from an earlier boot), else notFound.
DWORD MissingUnder(Connection& c, int64_t id, const std::string& boot, DWORD notFound) {
  DWORD status;
  regdb::Statement st(c, regdb::kKeyRow, &status);
  if (!st) return status;
  sqlite3_bind_int64(st, 1, id);
  int rc = sqlite3_step(st);
  if (rc == SQLITE_ROW) {
    bool isVolatile = sqlite3_column_int(st, 0) != 0;
    if (isVolatile && ColumnText(st, 1) != boot) return ERROR_KEY_DELETED;
    return notFound;
  }
  if (rc == SQLITE_DONE) return ERROR_KEY_DELETED;
  return regdb::StatementFailed(c, sqlite3_extended_errcode(c.db));
}

// Steps st to its end into *list, each row read by read(st, row), which returns what the
// row costs to keep. True when the list is whole; false, with the list empty, when it
// would pass what one key may keep (*status untouched: the caller reads by index) or a
// step failed (*status set).
template <typename Row, typename Read>
bool ListRows(Connection& c, sqlite3_stmt* st, std::vector<Row>* list, Read read, DWORD* status) {
  size_t bytes = 0;
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    bytes += read(st, &list->emplace_back());
    if (bytes > kKnownBytesMax / 16) {
      list->clear();
      return false;
    }
  }
  if (rc == SQLITE_DONE) return true;
  list->clear();
  *status = regdb::StatementFailed(c, sqlite3_extended_errcode(c.db));
  return false;
}

// Lists the values of key `id` whole into c.known.valueList unless they are there
// already. False, with *status still ERROR_SUCCESS, when the caller is to read by index
// instead (what the connection knows cannot be checked, or the values are too large to
// keep); false with *status set when the statement failed.
bool ListValues(Connection& c, int64_t id, DWORD* status) {
  if (!regdb::KnownValid(c)) return false;
  auto& known = c.known;
  if (known.valuesOf == id) return true;
  if (known.valuesTooLongOf == id) return false;
  known.valuesOf = 0;
  known.valueList.clear();
  regdb::Statement st(c, regdb::kListValues, status);
  if (!st) return false;
  sqlite3_bind_int64(st, 1, id);
  auto read = [](sqlite3_stmt* row, regdb::Known::ListedValue* v) {
    v->name = ColumnText(row, 0);
    v->type = static_cast<DWORD>(sqlite3_column_int64(row, 1));
    const void* blob = sqlite3_column_blob(row, 2);
    v->data.assign(static_cast<const char*>(blob),
                   static_cast<size_t>(sqlite3_column_bytes(row, 2)));
    return KnownCost(v->name, v->data.size());
  };
  if (!ListRows(c, st, &known.valueList, read, status)) {
    if (*status == ERROR_SUCCESS) known.valuesTooLongOf = id;
    return false;
  }
  known.valuesOf = id;
  return true;
}

// The same for the children of key `id` that the boot id `boot` sees, into
// c.known.childList.
bool ListChildren(Connection& c, int64_t id, const std::string& boot, DWORD* status) {
  if (!regdb::KnownValid(c)) return false;
  auto& known = c.known;
  if (known.childrenOf == id && known.childrenBoot == boot) return true;
  if (known.childrenTooLongOf == id && known.childrenBoot == boot) return false;
  known.childrenOf = 0;
  known.childList.clear();
  regdb::Statement st(c, regdb::kListChildren, status);
  if (!st) return false;
  sqlite3_bind_int64(st, 1, id);
  sqlite3_bind_text(st, 2, boot.c_str(), static_cast<int>(boot.size()), SQLITE_STATIC);
  auto read = [](sqlite3_stmt* row, regdb::Known::ListedChild* child) {
    child->name = ColumnText(row, 0);
    child->cls = ColumnText(row, 1);
    child->written = sqlite3_column_int64(row, 2);
    return KnownCost(child->name, child->cls.size());
  };
  known.childrenBoot = boot;
  if (!ListRows(c, st, &known.childList, read, status)) {
    if (*status == ERROR_SUCCESS) known.childrenTooLongOf = id;
    return false;
  }
  known.childrenOf = id;
  return true;
}

constexpr int64_t kSecond = 10000000;  // FILETIME units

// True when the key's write time is known to be less than a second old: Touch would
// change nothing.
bool WrittenLately(Connection& c, int64_t id, int64_t now) {
  if (!regdb::KnownValid(c)) return false;
  auto it = c.known.writtenAtLeast.find(id);
  return it != c.known.writtenAtLeast.end() && it->second >= now - kSecond;
}

// Sets the key's write time to now unless it is less than a second old, once per
// transaction.
void Touch(Connection& c, int64_t id) {
  const bool inTxn = c.txn != regdb::Txn::None;
  if (inTxn && c.touched.count(id)) return;
  const int64_t now = regdb::NowFiletime();
  if (WrittenLately(c, id, now)) {
    if (inTxn) c.touched.insert(id);
    return;
  }
  const bool known = regdb::KnownValid(c);
  DWORD status;
  regdb::Statement st(c, regdb::kTouchKey, &status);
  if (!st) return;
  sqlite3_bind_int64(st, 1, id);
  sqlite3_bind_int64(st, 2, now);
  if (StepDone(c, st) != ERROR_SUCCESS) return;
  const bool changed = sqlite3_changes(c.db) > 0;
  if (changed) c.wrote = true;
  c.touched.insert(id);
  if (known) RememberWritten(c, id, changed ? now : now - kSecond);
}

DWORD PurgeStale(Connection& c, const std::string& boot) {
  DWORD status;
  regdb::Statement st(c, regdb::kPurgeStale, &status);
  if (!st) return status;
  sqlite3_bind_text(st, 1, boot.c_str(), static_cast<int>(boot.size()), SQLITE_STATIC);
  regdb::ForgetKnown(c);  // whatever it removes, and their values
  return StepDone(c, st);
}

// Walks names below start; *row describes the last key. Missing or stale keys end the
// walk with ERROR_FILE_NOT_FOUND (or ERROR_KEY_DELETED when start itself is gone).
DWORD Walk(Connection& c, const KeyHandle& start, const Names& names, const std::string& boot,
           KeyRow* row) {
  row->found = true;
  row->id = start.id;
  row->isVolatile = start.isVolatile;
  for (size_t i = 0; i < names.size(); ++i) {
    KeyRow next;
    DWORD status = LookupChild(c, row->id, names[i], boot, &next);
    if (status != ERROR_SUCCESS) return status;
    if (!next.found || next.stale)
      return i == 0 ? MissingUnder(c, start.id, boot, ERROR_FILE_NOT_FOUND) : ERROR_FILE_NOT_FOUND;
    *row = next;
  }
  return ERROR_SUCCESS;
}

DWORD NewKeyHandle(Session& s, const KeyHandle& parent, const Names& names, const KeyRow& row,
                   REGSAM access, PHKEY result) {
  auto handle = std::make_shared<KeyHandle>();
  handle->id = row.id;
  handle->path = JoinPath(parent.path, names);
  handle->isVolatile = row.isVolatile;
  handle->access = access;
  handle->unit = s.shared();
  regdb::UnitOpened(s.c());
  *result = InsertKeyHandle(std::move(handle));
  return ERROR_SUCCESS;
}

LSTATUS OpenKey(HKEY key, LPCSTR subKey, REGSAM access, PHKEY result) {
  if (result == nullptr) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  std::shared_ptr<const KeyHandle> parentRef;
  if (!Resolve(key, &parentRef)) return ERROR_INVALID_HANDLE;
  const KeyHandle& parent = *parentRef;
  thread_local Names t_names;
  Names& names = t_names;
  DWORD status = SplitPath(subKey, &names);
  if (status != ERROR_SUCCESS) return status;
  KeyCall call(
      parent, FailPointId::kRegOpenKey, [&] { return JoinPath(parent.path, names); }, 0,
      Access::Read);
  if (!call.ok()) return call.status();
  KeyRow row;
  status = call.Finish(Walk(call.c(), parent, names, regdb::BootId(), &row));
  if (status != ERROR_SUCCESS) return status;
  return NewKeyHandle(call.session(), parent, names, row, access, result);
}

// Creates what is missing of names below parent. Each new key gets the volatility that
// options ask for; below a volatile key only volatile keys may be created.
DWORD CreatePath(Connection& c, const KeyHandle& parent, const Names& names, bool wantVolatile,
                 const std::string& className, const std::string& boot, KeyRow* row,
                 bool* created) {
  *created = false;
  row->found = true;
  row->id = parent.id;
  row->isVolatile = parent.isVolatile;
  for (size_t i = 0; i < names.size(); ++i) {
    KeyRow next;
    DWORD status = LookupChild(c, row->id, names[i], boot, &next);
    if (status != ERROR_SUCCESS) return status;
    if (next.found && next.stale) {
      status = PurgeStale(c, boot);
      if (status != ERROR_SUCCESS) return status;
      next.found = false;
    }
    if (next.found) {
      *row = next;
      *created = false;
      continue;
    }
    if (i == 0 && !(parent.access & KEY_CREATE_SUB_KEY)) return ERROR_ACCESS_DENIED;
    if (row->isVolatile && !wantVolatile) return ERROR_CHILD_MUST_BE_VOLATILE;
    regdb::Statement st(c, regdb::kInsertKey, &status);
    if (!st) return status;
    std::string lc = Lower(names[i]);
    const std::string& bootId = wantVolatile ? boot : std::string();
    bool last = i + 1 == names.size();
    sqlite3_bind_int64(st, 1, row->id);
    sqlite3_bind_text(st, 2, names[i].data(), static_cast<int>(names[i].size()), SQLITE_STATIC);
    sqlite3_bind_text(st, 3, lc.c_str(), static_cast<int>(lc.size()), SQLITE_STATIC);
    sqlite3_bind_int(st, 4, wantVolatile ? 1 : 0);
    sqlite3_bind_text(st, 5, bootId.c_str(), static_cast<int>(bootId.size()), SQLITE_STATIC);
    const std::string& cls = last ? className : std::string();
    sqlite3_bind_text(st, 6, cls.c_str(), static_cast<int>(cls.size()), SQLITE_STATIC);
    const int64_t createdAt = regdb::NowFiletime();
    sqlite3_bind_int64(st, 7, createdAt);
    int rc = 0;
    status = StepDone(c, st, &rc);
    if (status != ERROR_SUCCESS) {
      if (sqlite3_extended_errcode(c.db) == SQLITE_CONSTRAINT_FOREIGNKEY) return ERROR_KEY_DELETED;
      return status;
    }
    c.wrote = true;
    Touch(c, row->id);
    int64_t parentId = row->id;
    row->id = sqlite3_last_insert_rowid(c.db);
    RememberChild(c, parentId, lc, row->id, wantVolatile, bootId);
    if (regdb::KnownValid(c)) RememberWritten(c, row->id, createdAt);
    row->isVolatile = wantVolatile;
    row->found = true;
    row->stale = false;
    *created = true;
  }
  return ERROR_SUCCESS;
}

}  // namespace

}  // namespace rackplat

using namespace rackplat;

extern "C" {

LSTATUS WINAPI RegOpenKeyA(HKEY key, LPCSTR subKey, PHKEY result) {
  return OpenKey(key, subKey, KEY_ALL_ACCESS, result);
}

LSTATUS WINAPI RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD options, REGSAM desired, PHKEY result) {
  if (result != nullptr) *result = nullptr;
  if (options != 0) return ERROR_INVALID_PARAMETER;
  return OpenKey(key, subKey, MapAccess(desired), result);
}

LSTATUS WINAPI RegCreateKeyExA(HKEY key, LPCSTR subKey, DWORD reserved, LPSTR className,
                               DWORD options, REGSAM desired, LPSECURITY_ATTRIBUTES attributes,
                               PHKEY result, LPDWORD disposition) {
  if (result == nullptr || subKey == nullptr || reserved != 0) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  if (options & ~static_cast<DWORD>(REG_OPTION_VOLATILE)) return ERROR_INVALID_PARAMETER;
  std::shared_ptr<const KeyHandle> parentRef;
  if (!Resolve(key, &parentRef)) return ERROR_INVALID_HANDLE;
  const KeyHandle& parent = *parentRef;
  thread_local Names t_names;
  Names& names = t_names;
  DWORD status = SplitPath(subKey, &names);
  if (status != ERROR_SUCCESS) return status;
  bool wantVolatile = (options & REG_OPTION_VOLATILE) != 0;
  // Most calls find the key there already: look first, take the write lock only to create.
  KeyCall call(
      parent, FailPointId::kRegCreateKey, [&] { return JoinPath(parent.path, names); }, 0,
      Access::Read);
  if (!call.ok()) return call.status();
  Connection& c = call.c();
  const std::string& boot = regdb::BootId();
  KeyRow row;
  status = Walk(c, parent, names, boot, &row);
  bool created = false;
  if (status == ERROR_FILE_NOT_FOUND) {
    call.Finish(ERROR_SUCCESS);
    status = regdb::EnterWrite(c, &call.scope());
    if (status != ERROR_SUCCESS) return status;
    std::string cls = className != nullptr ? className : "";
    status = CreatePath(c, parent, names, wantVolatile, cls, boot, &row, &created);
  }
  status = call.Finish(status);
  if (status != ERROR_SUCCESS) return status;
  if (disposition != nullptr)
    *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  return NewKeyHandle(call.session(), parent, names, row, MapAccess(desired), result);
}

LSTATUS WINAPI RegCreateKeyA(HKEY key, LPCSTR subKey, PHKEY result) {
  return RegCreateKeyExA(key, subKey != nullptr ? subKey : "", 0, nullptr, REG_OPTION_NON_VOLATILE,
                         KEY_ALL_ACCESS, nullptr, result, nullptr);
}

LSTATUS WINAPI RegQueryValueExA(HKEY key, LPCSTR valueName, LPDWORD reserved, LPDWORD type,
                                LPBYTE data, LPDWORD dataSize) {
  std::shared_ptr<const KeyHandle> kRef;
  if (!Resolve(key, &kRef)) return ERROR_INVALID_HANDLE;
  const KeyHandle& k = *kRef;
  if (reserved != nullptr || (data != nullptr && dataSize == nullptr))
    return ERROR_INVALID_PARAMETER;
  KeyCall call(
      k, FailPointId::kRegQueryValue, [&] { return ValueDetail(k, valueName); }, KEY_QUERY_VALUE,
      Access::Read);
  if (!call.ok()) return call.status();
  Connection& c = call.c();
  DWORD status;
  regdb::Statement st(c, regdb::kQueryValue, &status);
  if (st) {
    std::string lc = Lower(valueName != nullptr ? valueName : "");
    sqlite3_bind_int64(st, 1, k.id);
    sqlite3_bind_text(st, 2, lc.c_str(), static_cast<int>(lc.size()), SQLITE_STATIC);
    int rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) {
      DWORD needed = static_cast<DWORD>(sqlite3_column_bytes(st, 1));
      if (type != nullptr) *type = static_cast<DWORD>(sqlite3_column_int64(st, 0));
      if (data != nullptr && *dataSize < needed) {
        status = ERROR_MORE_DATA;
      } else if (data != nullptr && needed > 0) {
        std::memcpy(data, sqlite3_column_blob(st, 1), needed);
      }
      if (dataSize != nullptr) *dataSize = needed;
    } else if (rc == SQLITE_DONE) {
      status = MissingUnder(c, k.id, regdb::BootId(), ERROR_FILE_NOT_FOUND);
    } else {
      status = regdb::StatementFailed(c, sqlite3_extended_errcode(c.db));
    }
    sqlite3_reset(st);
  }
  return call.Finish(status);
}

LSTATUS WINAPI RegSetValueExA(HKEY key, LPCSTR valueName, DWORD reserved, DWORD type,
                              const BYTE* data, DWORD dataSize) {
  std::shared_ptr<const KeyHandle> kRef;
  if (!Resolve(key, &kRef)) return ERROR_INVALID_HANDLE;
  const KeyHandle& k = *kRef;
  if (data == nullptr && dataSize != 0) return ERROR_INVALID_PARAMETER;
  if (valueName != nullptr && ::strnlen(valueName, kMaxValueNameLength + 1) > kMaxValueNameLength)
    return ERROR_INVALID_PARAMETER;
  KeyCall call(
      k, FailPointId::kRegSetValue, [&] { return ValueDetail(k, valueName); }, KEY_SET_VALUE,
      Access::Write);
  if (!call.ok()) return call.status();
  Connection& c = call.c();
  const char* name = valueName != nullptr ? valueName : "";
  thread_local std::string t_lc;
  const std::string& lc = LowerInto(name, std::strlen(name), &t_lc);
  // An empty value is an empty blob, never NULL.
  static const BYTE kEmpty = 0;
  const BYTE* bytes = dataSize != 0 ? data : &kEmpty;
  // What is known is checked under the write lock: a snapshot older than another
  // process's commit may still show bytes that the store no longer holds.
  regdb::Known::Value* known = KnownValue(c, k.id, lc);
  if (known != nullptr && known->type == type && known->data.size() == dataSize &&
      (dataSize == 0 || std::memcmp(known->data.data(), data, dataSize) == 0)) {
    // The bytes are there already; setting them is a write all the same for the write
    // time of the key.
    Touch(c, k.id);
    return call.Finish(ERROR_SUCCESS);
  }
  DWORD status = ERROR_SUCCESS;
  int64_t rowid = 0;
  bool written = false;
  if (known != nullptr) {
    // An UPDATE by rowid of columns that no index holds. The rowid is as sure as the
    // bytes beside it, which already decide whether anything is written at all: both
    // were noted by this connection, and no other has committed since (KnownValid).
    regdb::Statement st(c, regdb::kUpdateValue, &status);
    if (!st) return call.Finish(status);
    sqlite3_bind_int64(st, 1, known->rowid);
    sqlite3_bind_int64(st, 2, type);
    sqlite3_bind_blob(st, 3, bytes, static_cast<int>(dataSize), SQLITE_STATIC);
    status = StepDone(c, st);
    if (status != ERROR_SUCCESS) return call.Finish(status);
    rowid = known->rowid;
    written = sqlite3_changes(c.db) == 1;
    if (!written) {  // not where it was known: ask the store
      ForgetValue(c, k.id, lc);
      known = nullptr;
    }
  }
  if (!written) {
    regdb::Statement st(c, regdb::kSetValue, &status);
    if (!st) return call.Finish(status);
    sqlite3_bind_int64(st, 1, k.id);
    sqlite3_bind_text(st, 2, name, -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 3, lc.c_str(), static_cast<int>(lc.size()), SQLITE_STATIC);
    sqlite3_bind_int64(st, 4, type);
    sqlite3_bind_blob(st, 5, bytes, static_cast<int>(dataSize), SQLITE_STATIC);
    int rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) {
      rowid = sqlite3_column_int64(st, 0);
      rc = sqlite3_step(st);
    }
    if (rc != SQLITE_DONE) {
      status = regdb::StatementFailed(c, sqlite3_extended_errcode(c.db));
      if (sqlite3_extended_errcode(c.db) == SQLITE_CONSTRAINT_FOREIGNKEY)
        status = ERROR_KEY_DELETED;
      return call.Finish(status);
    }
  }
  c.wrote = true;
  RememberValue(c, k.id, lc, known, rowid, type, bytes, dataSize);
  Touch(c, k.id);
  return call.Finish(ERROR_SUCCESS);
}

LSTATUS WINAPI RegDeleteValueA(HKEY key, LPCSTR valueName) {
  std::shared_ptr<const KeyHandle> kRef;
  if (!Resolve(key, &kRef)) return ERROR_INVALID_HANDLE;
  const KeyHandle& k = *kRef;
  KeyCall call(
      k, FailPointId::kRegDeleteValue, [&] { return ValueDetail(k, valueName); }, KEY_SET_VALUE,
      Access::Write);
  if (!call.ok()) return call.status();
  Connection& c = call.c();
  DWORD status;
  regdb::Statement st(c, regdb::kDeleteValue, &status);
  if (st) {
    std::string lc = Lower(valueName != nullptr ? valueName : "");
    sqlite3_bind_int64(st, 1, k.id);
    sqlite3_bind_text(st, 2, lc.c_str(), static_cast<int>(lc.size()), SQLITE_STATIC);
    status = StepDone(c, st);
    sqlite3_reset(st);
    ForgetValue(c, k.id, lc);
    if (status == ERROR_SUCCESS && sqlite3_changes(c.db) == 0)
      status = MissingUnder(c, k.id, regdb::BootId(), ERROR_FILE_NOT_FOUND);
    if (status == ERROR_SUCCESS) {
      c.wrote = true;
      Touch(c, k.id);
    }
  }
  return call.Finish(status);
}

LSTATUS WINAPI RegDeleteKeyA(HKEY key, LPCSTR subKey) {
  std::shared_ptr<const KeyHandle> parentRef;
  if (!Resolve(key, &parentRef)) return ERROR_INVALID_HANDLE;
  const KeyHandle& parent = *parentRef;
  if (subKey == nullptr || *subKey == 0) return ERROR_INVALID_PARAMETER;
  thread_local Names t_names;
  Names& names = t_names;
  DWORD status = SplitPath(subKey, &names);
  if (status != ERROR_SUCCESS) return status;
  if (names.empty()) return ERROR_INVALID_PARAMETER;
  KeyCall call(
      parent, FailPointId::kRegDeleteKey, [&] { return JoinPath(parent.path, names); }, 0,
      Access::Write);
  if (!call.ok()) return call.status();
  Connection& c = call.c();
  const std::string& boot = regdb::BootId();
  KeyRow row;
  int64_t parentId = parent.id;
  status = Walk(c, parent, Names(names.begin(), names.end() - 1), boot, &row);
  if (status == ERROR_SUCCESS) {
    parentId = row.id;
    KeyRow target;
    status = LookupChild(c, parentId, names.back(), boot, &target);
    if (status == ERROR_SUCCESS && (!target.found || target.stale))
      status = names.size() == 1 ? MissingUnder(c, parent.id, boot, ERROR_FILE_NOT_FOUND)
                                 : ERROR_FILE_NOT_FOUND;
    // The hive key SYSTEM stays, as on Windows.
    if (status == ERROR_SUCCESS && target.id == regdb::kSystemId) status = ERROR_ACCESS_DENIED;
    if (status == ERROR_SUCCESS) {
      regdb::Statement st(c, regdb::kHasChild, &status);
      if (st) {
        sqlite3_bind_int64(st, 1, target.id);
        sqlite3_bind_text(st, 2, boot.c_str(), static_cast<int>(boot.size()), SQLITE_STATIC);
        int rc = sqlite3_step(st);
        if (rc == SQLITE_ROW)
          status = ERROR_ACCESS_DENIED;  // a key with subkeys is not deleted
        else if (rc != SQLITE_DONE)
          status = regdb::StatementFailed(c, sqlite3_extended_errcode(c.db));
        sqlite3_reset(st);
      }
    }
    for (int attempt = 0; status == ERROR_SUCCESS && attempt < 2; ++attempt) {
      regdb::Statement st(c, regdb::kDeleteKey, &status);
      if (!st) break;
      sqlite3_bind_int64(st, 1, target.id);
      status = StepDone(c, st);
      if (status == ERROR_SUCCESS) {
        regdb::ForgetKnown(c);  // the key's values and what named it
        c.wrote = true;
        Touch(c, parentId);
        break;
      }
      // Only children left from an earlier boot can still hold the key: purge, retry.
      if (attempt == 0 && sqlite3_extended_errcode(c.db) == SQLITE_CONSTRAINT_FOREIGNKEY)
        status = PurgeStale(c, boot);
    }
  }
  return call.Finish(status);
}

LSTATUS WINAPI RegEnumKeyExA(HKEY key, DWORD index, LPSTR name, LPDWORD nameSize, LPDWORD reserved,
                             LPSTR className, LPDWORD classSize, PFILETIME lastWriteTime) {
  std::shared_ptr<const KeyHandle> kRef;
  if (!Resolve(key, &kRef)) return ERROR_INVALID_HANDLE;
  const KeyHandle& k = *kRef;
  if (name == nullptr || nameSize == nullptr || reserved != nullptr ||
      (className != nullptr && classSize == nullptr))
    return ERROR_INVALID_PARAMETER;
  KeyCall call(
      k, FailPointId::kRegEnumKey, [&] { return k.path; }, KEY_ENUMERATE_SUB_KEYS, Access::Read);
  if (!call.ok()) return call.status();
  Connection& c = call.c();
  const std::string& boot = regdb::BootId();
  auto give = [&](std::string_view child, std::string_view cls, int64_t written) -> DWORD {
    if (child.size() + 1 > *nameSize || (className != nullptr && cls.size() + 1 > *classSize))
      return ERROR_MORE_DATA;
    std::memcpy(name, child.data(), child.size());
    name[child.size()] = '\0';
    *nameSize = static_cast<DWORD>(child.size());
    if (className != nullptr) {
      std::memcpy(className, cls.data(), cls.size());
      className[cls.size()] = '\0';
      *classSize = static_cast<DWORD>(cls.size());
    }
    if (lastWriteTime != nullptr) {
      lastWriteTime->dwLowDateTime = static_cast<DWORD>(static_cast<uint64_t>(written));
      lastWriteTime->dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(written) >> 32);
    }
    return ERROR_SUCCESS;
  };
  DWORD status = ERROR_SUCCESS;
  if (ListChildren(c, k.id, boot, &status)) {
    const auto& list = c.known.childList;
    if (index < list.size()) {
      const auto& child = list[index];
      status = give(child.name, child.cls, child.written);
    } else {
      status = MissingUnder(c, k.id, boot, ERROR_NO_MORE_ITEMS);
    }
    return call.Finish(status);
  }
  if (status != ERROR_SUCCESS) return call.Finish(status);
  // The next index of the same key goes on from where the last one stopped.
  auto& position = c.known.childPosition;
  const bool next = regdb::KnownValid(c) && position.of == k.id && position.boot == boot &&
                    index != 0 && position.index == index - 1;
  regdb::Statement st(c, next ? regdb::kEnumChildAfter : regdb::kEnumChild, &status);
  if (st) {
    sqlite3_bind_int64(st, 1, k.id);
    sqlite3_bind_text(st, 2, boot.c_str(), static_cast<int>(boot.size()), SQLITE_STATIC);
    if (next)
      sqlite3_bind_text(st, 3, position.nameLc.c_str(), static_cast<int>(position.nameLc.size()),
                        SQLITE_TRANSIENT);
    else
      sqlite3_bind_int64(st, 3, index);
    position.of = 0;
    int rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) {
      status = give(ColumnText(st, 0), ColumnText(st, 1), sqlite3_column_int64(st, 2));
      if (regdb::KnownValid(c)) {
        position.of = k.id;
        position.index = index;
        position.nameLc = ColumnText(st, 3);
        position.boot = boot;
      }
    } else if (rc == SQLITE_DONE)
      status = MissingUnder(c, k.id, boot, ERROR_NO_MORE_ITEMS);
    else
      status = regdb::StatementFailed(c, sqlite3_extended_errcode(c.db));
    sqlite3_reset(st);
  }
  return call.Finish(status);
}

LSTATUS WINAPI RegEnumValueA(HKEY key, DWORD index, LPSTR valueName, LPDWORD valueNameSize,
                             LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD dataSize) {
  std::shared_ptr<const KeyHandle> kRef;
  if (!Resolve(key, &kRef)) return ERROR_INVALID_HANDLE;
  const KeyHandle& k = *kRef;
  if (valueName == nullptr || valueNameSize == nullptr || reserved != nullptr ||
      (data != nullptr && dataSize == nullptr))
    return ERROR_INVALID_PARAMETER;
  KeyCall call(
      k, FailPointId::kRegEnumValue, [&] { return k.path; }, KEY_QUERY_VALUE, Access::Read);
  if (!call.ok()) return call.status();
  Connection& c = call.c();
  auto give = [&](std::string_view n, DWORD valueType, const void* bytes, DWORD needed) -> DWORD {
    if (n.size() + 1 > *valueNameSize) return ERROR_MORE_DATA;
    std::memcpy(valueName, n.data(), n.size());
    valueName[n.size()] = '\0';
    *valueNameSize = static_cast<DWORD>(n.size());
    if (type != nullptr) *type = valueType;
    DWORD result = ERROR_SUCCESS;
    if (data != nullptr && *dataSize < needed)
      result = ERROR_MORE_DATA;
    else if (data != nullptr && needed > 0)
      std::memcpy(data, bytes, needed);
    if (dataSize != nullptr) *dataSize = needed;
    return result;
  };
  DWORD status = ERROR_SUCCESS;
  if (ListValues(c, k.id, &status)) {
    const auto& list = c.known.valueList;
    if (index < list.size()) {
      const auto& v = list[index];
      status = give(v.name, v.type, v.data.data(), static_cast<DWORD>(v.data.size()));
    } else {
      status = MissingUnder(c, k.id, regdb::BootId(), ERROR_NO_MORE_ITEMS);
    }
    return call.Finish(status);
  }
  if (status != ERROR_SUCCESS) return call.Finish(status);
  auto& position = c.known.valuePosition;
  const bool next =
      regdb::KnownValid(c) && position.of == k.id && index != 0 && position.index == index - 1;
  regdb::Statement st(c, next ? regdb::kEnumValueAfter : regdb::kEnumValue, &status);
  if (st) {
    sqlite3_bind_int64(st, 1, k.id);
    sqlite3_bind_int64(st, 2, next ? position.rowid : static_cast<int64_t>(index));
    position.of = 0;
    int rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) {
      std::string n = ColumnText(st, 0);
      const void* blob = sqlite3_column_blob(st, 2);
      DWORD needed = static_cast<DWORD>(sqlite3_column_bytes(st, 2));
      status = give(n, static_cast<DWORD>(sqlite3_column_int64(st, 1)), blob, needed);
      if (regdb::KnownValid(c)) {
        position.of = k.id;
        position.index = index;
        position.rowid = sqlite3_column_int64(st, 3);
      }
    } else if (rc == SQLITE_DONE) {
      status = MissingUnder(c, k.id, regdb::BootId(), ERROR_NO_MORE_ITEMS);
    } else {
      status = regdb::StatementFailed(c, sqlite3_extended_errcode(c.db));
    }
    sqlite3_reset(st);
  }
  return call.Finish(status);
}

LSTATUS WINAPI RegCloseKey(HKEY key) {
  if (IsPredefined(key)) return ERROR_SUCCESS;
  std::shared_ptr<const KeyHandle> handle;
  {
    std::lock_guard<std::mutex> lock(g_handlesMutex);
    auto it = g_handles.find(reinterpret_cast<uintptr_t>(key));
    if (it == g_handles.end()) return ERROR_INVALID_HANDLE;
    handle = std::move(it->second);
    g_handles.erase(it);
  }
  if (!handle->unit) return ERROR_SUCCESS;
  std::lock_guard<std::mutex> lock(handle->unit->mutex);
  return regdb::UnitClosed(*handle->unit);
}

}  // extern "C"

namespace rackplat {

LSTATUS RegKeyIsVolatile(HKEY key, bool* isVolatile) {
  if (isVolatile == nullptr) return ERROR_INVALID_PARAMETER;
  std::shared_ptr<const KeyHandle> kRef;
  if (!Resolve(key, &kRef)) return ERROR_INVALID_HANDLE;
  const KeyHandle& k = *kRef;
  *isVolatile = k.isVolatile;
  return ERROR_SUCCESS;
}

}  // namespace rackplat
