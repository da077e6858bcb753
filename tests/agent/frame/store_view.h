// Reads of the store for the agent's tests: the reports of OrvMgmtReportError (event-log
// records of the utility library's source) and registry values below HKEY_LOCAL_MACHINE.
#ifndef RACK_TEST_STORE_VIEW_H
#define RACK_TEST_STORE_VIEW_H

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
  std::vector<rackplat::EventLogRecord> records;
  if (rackplat::EventLogRead(&records) != ERROR_SUCCESS) return reports;
  for (const auto& r : records) {
    if (r.source != "ovsrvutl") continue;
    Report report{static_cast<DWORD>(r.id), std::nullopt, 0};
    if (!r.strings.empty()) report.text = r.strings[0];
    if (r.data.size() >= 4)
      report.code =
          r.data[0] | (r.data[1] << 8) | (r.data[2] << 16) | (static_cast<DWORD>(r.data[3]) << 24);
    reports.push_back(report);
  }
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
