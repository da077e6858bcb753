// rackctl check: one line and the exit status of a monitoring plugin (Nagios, Icinga,
// Sensu): 0 OK, 1 WARNING (the rack is degraded, or the last poll failed while the data
// is still current), 2 CRITICAL (the rack has failed), 3 UNKNOWN (no host, paused,
// nothing published yet, or the data is stale). The overall condition is the published
// one; the host's view says whether it can be believed.
#include <cstdio>
#include <string>
#include <vector>

#include "host_view.h"
#include "inventory.h"
#include "rackctl.h"

namespace {

constexpr int kOk = 0, kWarning = 1, kCritical = 2, kUnknown = 3;

int Report(int status, const std::string& text) {
  static const char* const kWords[] = {"OK", "WARNING", "CRITICAL", "UNKNOWN"};
  std::printf("RACK %s - %s\n", kWords[status], text.c_str());
  return status;
}

int Check(const std::vector<std::string>& args) {
  if (!args.empty()) return rackctl::UsageError("check takes no arguments");
  rackctl::HostView view = rackctl::ReadHostView();
  if (view.stale) return Report(kUnknown, view.reason);
  rackinv::Inventory inventory;
  std::string error;
  if (rackinv::ReadInventory(&inventory, &error) != ERROR_SUCCESS) return Report(kUnknown, error);
  if (inventory.mibStats.is_null()) return Report(kUnknown, "no overall condition is published");
  int condition = inventory.mibStats["overallCondition"].get<int>();
  std::string age = "published " + rackctl::FormatAge(view.ageMs) + " ago";
  const nlohmann::json& poll = view.status["poll"];
  bool lastFailed = poll.is_object() && !poll.value("published", true);
  std::string failing =
      lastFailed ? "; the last poll failed: " + poll.value("outcome", std::string()) : "";
  switch (condition) {
    case 2:
      return Report(lastFailed ? kWarning : kOk, "overall condition ok, " + age + failing);
    case 3:
      return Report(kWarning, "overall condition degraded, " + age + failing);
    case 4:
      return Report(kCritical, "overall condition failed, " + age + failing);
    default:
      return Report(kUnknown, "overall condition " + std::to_string(condition) + " (not ok, " +
                                  "degraded or failed), " + age + failing);
  }
}

RACKCTL_VERB("check",
             "one line and a monitoring plugin's exit status: 0 ok, 1 degraded, 2 failed, "
             "3 unknown (no host, paused, nothing published, stale)",
             Check);

}  // namespace
