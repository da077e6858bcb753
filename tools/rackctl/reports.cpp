// rackctl reports [--json]: the error reports of the utility library, oldest first.
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "eventlog_query.h"
#include "rackctl.h"

namespace rackctl {
namespace {

// The arguments are checked before the store is opened, so a usage error is reported even where no
// store exists. A non-zero result of OpenStoreForReading is passed on as the exit status.
int RunReports(const std::vector<std::string>& args) {
  bool json = false;
  for (const auto& a : args) {
    if (a == "--json")
      json = true;
    else
      return UsageError("reports: unknown argument " + a);
  }
  if (int missing = OpenStoreForReading(); missing != 0) return missing;
  std::vector<ReportRecord> reports;
  std::string error;
  if (!ReadReports(&reports, &error)) return Fail(error);

  if (json) {
    // Starting from array() makes an empty list print as [], where a default-constructed value
    // would print null.
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& r : reports) {
      nlohmann::ordered_json item = {{"time", r.time}, {"id", r.id}};
      // A report without a string gets null, which keeps it apart from one whose string is empty.
      // The ordered type prints the keys in the order they are inserted here.
      item["string"] =
          r.hasString ? nlohmann::ordered_json(JsonSafeText(r.text)) : nlohmann::ordered_json();
      item["code"] = r.code;
      list.push_back(item);
    }
    std::printf("%s\n", list.dump(2).c_str());
    return 0;
  }

  if (reports.empty()) {
    std::printf("no reports\n");
    return 0;
  }
  std::printf("%-20s  %-10s  %10s  %s\n", "TIME", "ID", "CODE", "STRING");
  for (const auto& r : reports) {
    // The quotes keep an empty string ("") apart from a missing one (-).
    std::string text = r.hasString ? '"' + PrintableText(r.text) + '"' : "-";
    std::printf("%-20s  0x%08X  %10u  %s\n", FormatUtc(r.time).c_str(), static_cast<unsigned>(r.id),
                static_cast<unsigned>(r.code), text.c_str());
  }
  return 0;
}

}  // namespace
}  // namespace rackctl

RACKCTL_VERB("reports", "[--json]  the utility library's error reports, oldest first",
             rackctl::RunReports, nullptr, {{"--json", "one JSON array (time, id, string, code)"}});
