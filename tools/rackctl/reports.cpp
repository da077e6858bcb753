// rackctl reports [--json]: the error reports of the utility library, oldest first.
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "eventlog_query.h"
#include "rack_identifiers.h"
#include "rackctl.h"

namespace rackctl {
namespace {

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
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& r : reports) {
      nlohmann::ordered_json item = {{"time", r.time}, {"id", r.id}};
      item["string"] =
          r.hasString ? nlohmann::ordered_json(JsonSafeText(r.text)) : nlohmann::ordered_json();
      item["code"] = r.code;
      const RackIdentifier* row = FindRackIdentifier(r.id);
      item["name"] = row != nullptr ? nlohmann::ordered_json(row->name) : nullptr;
      item["meaning"] = row != nullptr ? nlohmann::ordered_json(row->meaning) : nullptr;
      list.push_back(item);
    }
    std::printf("%s\n", list.dump(2).c_str());
    return 0;
  }

  if (reports.empty()) {
    std::printf("no reports\n");
    return 0;
  }
  std::printf("%-20s  %-10s  %-31s  %10s  %s\n", "TIME", "ID", "NAME", "CODE", "STRING");
  for (const auto& r : reports) {
    std::string text = r.hasString ? '"' + PrintableText(r.text) + '"' : "-";
    const RackIdentifier* row = FindRackIdentifier(r.id);
    std::string name = row != nullptr ? row->name : "-";
    std::string meaning = row != nullptr ? std::string("  (") + row->meaning + ")" : "";
    std::printf("%-20s  0x%08X  %-31s  %10u  %s%s\n", FormatUtc(r.time).c_str(),
                static_cast<unsigned>(r.id), name.c_str(), static_cast<unsigned>(r.code),
                text.c_str(), meaning.c_str());
  }
  return 0;
}

}  // namespace
}  // namespace rackctl

RACKCTL_VERB("reports", "[--json]  the utility library's error reports, oldest first",
             rackctl::RunReports,
             "Each line: the time (UTC), the identifier, its name (REPORT_TIMEOUT_READ_FAILED; "
             "\"-\" for one the agent does not list), the code, the string, and what the "
             "identifier means.",
             {{"--json", "one JSON array (time, id, string, code, name, meaning)"}});
