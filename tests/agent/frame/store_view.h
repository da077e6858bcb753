// Reads of the store for the agent's tests: the reports of OrvMgmtReportError (event-log
// records of the utility library's source). Registry values: racktest::ReadRegistryValue.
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

}  // namespace frametest

#endif
