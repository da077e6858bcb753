// The store's integrity check, for tests and tools that must tell a sound store from a
// damaged one after a run (soak, fault loops) without SQL of their own.
#include <string>

#include "rack_platform_test.h"
#include "store.h"

namespace rackplat {

std::string StoreIntegrityCheck() {
  DWORD status = 0;
  sqlite3* db = store::OpenConnection(&status);
  if (db == nullptr) return "cannot open the store: status " + std::to_string(status);
  std::string result;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &stmt, nullptr) != SQLITE_OK) {
    result = std::string("cannot check the store: ") + sqlite3_errmsg(db);
  } else {
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(stmt, 0);
      if (!result.empty()) result += "\n";
      result += text != nullptr ? reinterpret_cast<const char*>(text) : "";
    }
    if (rc != SQLITE_DONE) result += std::string("\n") + sqlite3_errmsg(db);
  }
  sqlite3_finalize(stmt);
  store::CloseConnection(db);
  return result;
}

}  // namespace rackplat
