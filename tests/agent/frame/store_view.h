// Reads of the store for the agent's tests: the reports of OrvMgmtReportError (event-log
// records of the utility library's source) and registry values below HKEY_LOCAL_MACHINE.
#ifndef RACK_TEST_STORE_VIEW_H
#define RACK_TEST_STORE_VIEW_H

#include <sqlite3.h>

#include <optional>
#include <string>
#include <vector>

#include "rack_platform.h"
#include "rack_platform_test.h"

namespace frametest {

struct Report {
  DWORD id;
  std::optional<std::string> text;
  DWORD code;
};

// The reports of OrvMgmtReportError, oldest first, from the event log of the store.
inline std::vector<Report> Reports() {
  std::vector<Report> reports;
  std::string path = rackplat::InstanceRoot() + "/system.db";
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return reports;
  }
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* statement = nullptr;
  const char* sql =
      "SELECT event_id, string_count, strings, data FROM event_log WHERE source = 'ovsrvutl' ORDER "
      "BY record";
  if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK) {
    while (sqlite3_step(statement) == SQLITE_ROW) {
      Report report{static_cast<DWORD>(sqlite3_column_int64(statement, 0)), std::nullopt, 0};
      if (sqlite3_column_int(statement, 1) > 0) {
        const char* strings = static_cast<const char*>(sqlite3_column_blob(statement, 2));
        int size = sqlite3_column_bytes(statement, 2);
        std::string first(strings != nullptr ? strings : "", static_cast<size_t>(size));
        report.text = first.substr(0, first.find('\0'));
      }
      const auto* data = static_cast<const unsigned char*>(sqlite3_column_blob(statement, 3));
      if (data != nullptr && sqlite3_column_bytes(statement, 3) >= 4) {
        report.code =
            data[0] | (data[1] << 8) | (data[2] << 16) | (static_cast<DWORD>(data[3]) << 24);
      }
      reports.push_back(report);
    }
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return reports;
}

inline std::vector<Report> ReportsWithId(DWORD id) {
  std::vector<Report> found;
  for (const Report& report : Reports()) {
    if (report.id == id) found.push_back(report);
  }
  return found;
}

// A value below HKEY_LOCAL_MACHINE; nullopt when the key or the value is missing.
inline std::optional<std::vector<BYTE>> ReadValue(const char* keyPath, const char* name,
                                                  DWORD* type = nullptr) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, keyPath, 0, KEY_READ, &key) != ERROR_SUCCESS)
    return std::nullopt;
  DWORD size = 0;
  DWORD found = 0;
  std::optional<std::vector<BYTE>> value;
  if (RegQueryValueExA(key, name, nullptr, &found, nullptr, &size) == ERROR_SUCCESS) {
    std::vector<BYTE> data(size);
    if (RegQueryValueExA(key, name, nullptr, &found, data.data(), &size) == ERROR_SUCCESS) {
      data.resize(size);
      value = data;
      if (type != nullptr) *type = found;
    }
  }
  RegCloseKey(key);
  return value;
}

inline bool KeyExists(const char* keyPath) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, keyPath, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

}  // namespace frametest

#endif
