// The same-work floor of `rack-host --once`: a process that does what a first start must
// do, in the most direct way. It loads SQLite, parses the same rack description with
// nlohmann-json, starts three threads (rack-host's control thread, the agent's worker and
// the bus library's dispatch thread) and ends them, writes the rows of a first
// publication (every key and value of a store that `rack-host --once` left, read from a
// dump made beforehand) into a new database of the store's schema and journal settings,
// and checkpoints it.
//
// Usage: bench-once-floor --dump STORE DUMP    (untimed: the rows of STORE into DUMP)
//        bench-once-floor RACK DUMP DB
#include <sqlite3.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace {

struct KeyRow {
  int64_t id, parent;
  std::string name;
};
struct ValueRow {
  int64_t key;
  std::string name;
  int64_t type;
  std::string data;
};

void Put(std::string* out, const std::string& bytes) {
  uint32_t n = uint32_t(bytes.size());
  out->append(reinterpret_cast<const char*>(&n), sizeof n);
  out->append(bytes);
}
void Put(std::string* out, int64_t v) {
  out->append(reinterpret_cast<const char*>(&v), sizeof v);
}
bool Get(const std::string& in, size_t* at, int64_t* v) {
  if (*at + sizeof *v > in.size()) return false;
  std::memcpy(v, in.data() + *at, sizeof *v);
  *at += sizeof *v;
  return true;
}
bool Get(const std::string& in, size_t* at, std::string* bytes) {
  uint32_t n = 0;
  if (*at + sizeof n > in.size()) return false;
  std::memcpy(&n, in.data() + *at, sizeof n);
  *at += sizeof n;
  if (*at + n > in.size()) return false;
  bytes->assign(in.data() + *at, n);
  *at += n;
  return true;
}

int Dump(const char* store, const char* dump) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(store, &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return 1;
  std::string out;
  sqlite3_stmt* s = nullptr;
  std::vector<KeyRow> keys;
  sqlite3_prepare_v2(db, "SELECT id, ifnull(parent, 0), name FROM reg_keys ORDER BY id", -1, &s,
                     nullptr);
  while (sqlite3_step(s) == SQLITE_ROW)
    keys.push_back({sqlite3_column_int64(s, 0), sqlite3_column_int64(s, 1),
                    reinterpret_cast<const char*>(sqlite3_column_text(s, 2))});
  sqlite3_finalize(s);
  Put(&out, int64_t(keys.size()));
  for (const KeyRow& k : keys) {
    Put(&out, k.id);
    Put(&out, k.parent);
    Put(&out, k.name);
  }
  std::vector<ValueRow> values;
  sqlite3_prepare_v2(db, "SELECT key, name, type, data FROM reg_values", -1, &s, nullptr);
  while (sqlite3_step(s) == SQLITE_ROW) {
    const char* data = static_cast<const char*>(sqlite3_column_blob(s, 3));
    values.push_back(
        {sqlite3_column_int64(s, 0), reinterpret_cast<const char*>(sqlite3_column_text(s, 1)),
         sqlite3_column_int64(s, 2),
         std::string(data != nullptr ? data : "", size_t(sqlite3_column_bytes(s, 3)))});
  }
  sqlite3_finalize(s);
  sqlite3_close(db);
  Put(&out, int64_t(values.size()));
  for (const ValueRow& v : values) {
    Put(&out, v.key);
    Put(&out, v.name);
    Put(&out, v.type);
    Put(&out, v.data);
  }
  std::ofstream(dump, std::ios::binary) << out;
  return keys.empty() || values.empty() ? 1 : 0;
}

std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

int Once(const char* rack, const char* dump, const char* path) {
  std::ifstream rackIn(rack);
  nlohmann::json description = nlohmann::json::parse(rackIn, nullptr, false);
  if (description.is_discarded()) return 1;
  std::ifstream dumpIn(dump, std::ios::binary);
  std::string in((std::istreambuf_iterator<char>(dumpIn)), std::istreambuf_iterator<char>());
  size_t at = 0;
  int64_t n = 0;
  std::vector<KeyRow> keys;
  std::vector<ValueRow> values;
  if (!Get(in, &at, &n)) return 1;
  for (int64_t i = 0; i < n; ++i) {
    KeyRow k;
    if (!Get(in, &at, &k.id) || !Get(in, &at, &k.parent) || !Get(in, &at, &k.name)) return 1;
    keys.push_back(k);
  }
  if (!Get(in, &at, &n)) return 1;
  for (int64_t i = 0; i < n; ++i) {
    ValueRow v;
    if (!Get(in, &at, &v.key) || !Get(in, &at, &v.name) || !Get(in, &at, &v.type) ||
        !Get(in, &at, &v.data))
      return 1;
    values.push_back(v);
  }

  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back([] {});
  for (std::thread& t : threads) t.join();

  sqlite3* db = nullptr;
  if (sqlite3_open(path, &db) != SQLITE_OK) return 1;
  int rc = sqlite3_exec(
      db,
      "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
      "CREATE TABLE reg_keys(id INTEGER PRIMARY KEY, parent INTEGER REFERENCES reg_keys(id),"
      " name TEXT NOT NULL, name_lc TEXT NOT NULL, UNIQUE(parent, name_lc));"
      "CREATE TABLE reg_values(key INTEGER NOT NULL REFERENCES reg_keys(id),"
      " name TEXT NOT NULL, name_lc TEXT NOT NULL, type INTEGER NOT NULL, data BLOB NOT NULL,"
      " UNIQUE(key, name_lc));"
      "BEGIN IMMEDIATE",
      nullptr, nullptr, nullptr);
  sqlite3_stmt* key = nullptr;
  sqlite3_stmt* value = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO reg_keys VALUES(?1, nullif(?2, 0), ?3, ?4)", -1, &key,
                     nullptr);
  sqlite3_prepare_v2(db, "INSERT INTO reg_values VALUES(?1, ?2, ?3, ?4, ?5)", -1, &value, nullptr);
  for (const KeyRow& k : keys) {
    std::string lower = Lower(k.name);
    sqlite3_bind_int64(key, 1, k.id);
    sqlite3_bind_int64(key, 2, k.parent);
    sqlite3_bind_text(key, 3, k.name.c_str(), int(k.name.size()), SQLITE_STATIC);
    sqlite3_bind_text(key, 4, lower.c_str(), int(lower.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(key) != SQLITE_DONE) rc = 1;
    sqlite3_reset(key);
  }
  for (const ValueRow& v : values) {
    std::string lower = Lower(v.name);
    sqlite3_bind_int64(value, 1, v.key);
    sqlite3_bind_text(value, 2, v.name.c_str(), int(v.name.size()), SQLITE_STATIC);
    sqlite3_bind_text(value, 3, lower.c_str(), int(lower.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(value, 4, v.type);
    sqlite3_bind_blob(value, 5, v.data.data(), int(v.data.size()), SQLITE_STATIC);
    if (sqlite3_step(value) != SQLITE_DONE) rc = 1;
    sqlite3_reset(value);
  }
  sqlite3_finalize(key);
  sqlite3_finalize(value);
  if (sqlite3_exec(db, "COMMIT; PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr) !=
      SQLITE_OK)
    rc = 1;
  sqlite3_close(db);
  return rc == SQLITE_OK ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--dump") return Dump(argv[2], argv[3]);
  if (argc == 4) return Once(argv[1], argv[2], argv[3]);
  std::fprintf(stderr, "usage: bench-once-floor --dump STORE DUMP | RACK DUMP DB\n");
  return 2;
}
