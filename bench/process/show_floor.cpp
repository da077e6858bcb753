// A plain reader of the rows `rackctl show` reads: it opens the store read-only, reads
// every key and value in one transaction and prints each value with its key's name, its
// name and its bytes as 32-bit numbers, as a table would show the fields. The floor of
// `rackctl show` in bench_process.
//
// Usage: bench-show-floor STORE
#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bench-show-floor STORE\n");
    return 2;
  }
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return 1;
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  std::map<int64_t, std::string> keys;
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(db, "SELECT id, name FROM reg_keys", -1, &s, nullptr);
  while (sqlite3_step(s) == SQLITE_ROW)
    keys[sqlite3_column_int64(s, 0)] = reinterpret_cast<const char*>(sqlite3_column_text(s, 1));
  sqlite3_finalize(s);
  sqlite3_prepare_v2(db, "SELECT key, name, data FROM reg_values ORDER BY key, name_lc", -1, &s,
                     nullptr);
  size_t values = 0;
  while (sqlite3_step(s) == SQLITE_ROW) {
    const auto* data = static_cast<const unsigned char*>(sqlite3_column_blob(s, 2));
    int size = sqlite3_column_bytes(s, 2);
    std::printf("%s %s", keys[sqlite3_column_int64(s, 0)].c_str(),
                reinterpret_cast<const char*>(sqlite3_column_text(s, 1)));
    for (int i = 0; i + 4 <= size; i += 4) {
      int32_t v;
      std::memcpy(&v, data + i, sizeof v);
      std::printf(" %d", v);
    }
    std::printf("\n");
    ++values;
  }
  sqlite3_finalize(s);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  return values > 0 ? 0 : 1;
}
