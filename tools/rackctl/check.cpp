// rackctl check [-w RANGE] [-c RANGE]: one line and the exit status of a monitoring
// plugin (Nagios, Icinga, Sensu): 0 OK, 1 WARNING (the rack is degraded, the last poll
// failed while the data is still current, or the data's age is outside the warning
// range), 2 CRITICAL (the rack has failed, or the age is outside the critical range),
// 3 UNKNOWN (no host, paused, nothing published yet, or the data is stale). The overall
// condition is the published one; the host's view says whether it can be believed. The
// line names each part whose record is not ok and ends in performance data: the parts
// per condition and the data's age, with the thresholds.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "host_view.h"
#include "inventory.h"
#include "rackctl.h"

namespace {

constexpr int kOk = 0, kWarning = 1, kCritical = 2, kUnknown = 3;

// A threshold range in the plugin guidelines' syntax: "N" (0 to N), "N:" (N and above),
// "~:N" (up to N), "N:M", each with a leading "@" to alert inside the range instead of
// outside it. Numbers may have a fraction.
struct Range {
  std::string text;  // as given, for the performance data; "" when none
  bool hasLow = true, hasHigh = true, inside = false;
  double low = 0, high = 0;

  bool Alerts(double value) const {
    if (text.empty()) return false;
    bool within = (!hasLow || value >= low) && (!hasHigh || value <= high);
    return inside ? within : !within;
  }
};

bool ParseNumber(const std::string& s, double* out) {
  if (s.empty()) return false;
  char* end = nullptr;
  *out = std::strtod(s.c_str(), &end);
  return end == s.c_str() + s.size() && std::isfinite(*out);
}

bool ParseRange(const std::string& given, Range* r) {
  r->text = given;
  std::string s = given;
  if (!s.empty() && s[0] == '@') {
    r->inside = true;
    s.erase(0, 1);
  }
  size_t colon = s.find(':');
  if (colon == std::string::npos) return ParseNumber(s, &r->high) && r->high >= 0;
  std::string low = s.substr(0, colon), high = s.substr(colon + 1);
  if (low == "~")
    r->hasLow = false;
  else if (!ParseNumber(low, &r->low))
    return false;
  if (high.empty())
    r->hasHigh = false;
  else if (!ParseNumber(high, &r->high))
    return false;
  return !(r->hasLow && r->hasHigh && r->low > r->high);
}

// The parts whose conditions make up the overall condition, counted by condition, and
// the names of those that are degraded or failed, worst first.
struct Parts {
  int ok = 0, degraded = 0, failed = 0, other = 0;
  std::vector<std::string> failedNames, degradedNames;

  void Add(int condition, const std::string& name) {
    if (condition == 4) {
      ++failed;
      failedNames.push_back(name + " failed");
    } else if (condition == 3) {
      ++degraded;
      degradedNames.push_back(name + " degraded");
    } else if (condition == 2) {
      ++ok;
    } else {
      ++other;
    }
  }
};

std::string EnclosureName(const rackinv::Json& record) {
  std::string name = rackinv::TextField(record, "listName");
  if (name.empty()) name = rackinv::TextField(record, "enclosureAttribute3");
  if (name.empty())
    name = "enclosure " + std::to_string(rackinv::IntField(record, "enclosureIndex"));
  return name;
}

// A power supply's record carries its condition twice; the worse one counts.
int SupplyCondition(const rackinv::Json& record) {
  int64_t a = rackinv::IntField(record, "condition"),
          b = rackinv::IntField(record, "conditionCopy");
  if (a == 4 || b == 4) return 4;
  if (a == 3 || b == 3) return 3;
  return int(a);
}

// The smallest parts first: an enclosure's condition follows from its supplies and fuses,
// so the line leads with the part to replace.
Parts CountParts(const rackinv::Json& tables) {
  Parts parts;
  for (const auto& r : rackinv::TableRecords(tables, "PowerSupply"))
    parts.Add(SupplyCondition(r), "power supply " +
                                      std::to_string(rackinv::IntField(r, "bayNumber")) + " of " +
                                      EnclosureName(r));
  for (const auto& r : rackinv::TableRecords(tables, "CommonEnclosureFuse")) {
    std::string label = rackinv::TextField(r, "label");
    std::string name = label.empty() ? "fuse " + std::to_string(rackinv::IntField(r, "fuseIndex"))
                                     : "fuse \"" + label + "\"";
    parts.Add(int(rackinv::IntField(r, "condition")), name + " of " + EnclosureName(r));
  }
  for (const auto& r : rackinv::TableRecords(tables, "CommonEnclosureFan"))
    parts.Add(
        int(rackinv::IntField(r, "condition")),
        "fan " + std::to_string(rackinv::IntField(r, "fanIndex")) + " of " + EnclosureName(r));
  for (const auto& r : rackinv::TableRecords(tables, "CommonEnclosureTemp"))
    parts.Add(int(rackinv::IntField(r, "condition")),
              "temperature sensor " + std::to_string(rackinv::IntField(r, "tempIndex")) + " of " +
                  EnclosureName(r));
  for (const auto& r : rackinv::TableRecords(tables, "PowerEnclosure"))
    parts.Add(int(rackinv::IntField(r, "condition")), "power enclosure " + EnclosureName(r));
  for (const auto& r : rackinv::TableRecords(tables, "CommonEnclosure"))
    parts.Add(int(rackinv::IntField(r, "condition")), "enclosure " + EnclosureName(r));
  return parts;
}

std::string PerformanceData(const Parts& parts, int64_t ageMs, const Range& warning,
                            const Range& critical) {
  char age[128];
  std::snprintf(age, sizeof age, "'data_age'=%.1fs;%s;%s;0", double(ageMs < 0 ? 0 : ageMs) / 1000.0,
                warning.text.c_str(), critical.text.c_str());
  return "'parts_ok'=" + std::to_string(parts.ok) +
         ";;;0 'parts_degraded'=" + std::to_string(parts.degraded) +
         ";;;0 'parts_failed'=" + std::to_string(parts.failed) +
         ";;;0 'parts_other'=" + std::to_string(parts.other) + ";;;0 " + age;
}

int Report(int status, const std::string& text, const std::string& performance = "") {
  static const char* const kWords[] = {"OK", "WARNING", "CRITICAL", "UNKNOWN"};
  std::printf("RACK %s - %s%s%s\n", kWords[status], text.c_str(), performance.empty() ? "" : " | ",
              performance.c_str());
  return status;
}

int Check(const std::vector<std::string>& args) {
  Range warning, critical;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a != "-w" && a != "-c" && a != "--warning" && a != "--critical")
      return rackctl::UsageError("check: unknown argument " + a);
    if (i + 1 >= args.size()) return rackctl::UsageError("check: " + a + " needs a range");
    Range* r = (a == "-w" || a == "--warning") ? &warning : &critical;
    if (!ParseRange(args[++i], r))
      return rackctl::UsageError("check: " + args[i] +
                                 " is not a range of seconds (N, N:, ~:N, N:M, @N:M)");
  }
  rackctl::HostView view = rackctl::ReadHostView();
  if (view.stale) return Report(kUnknown, view.reason);
  rackinv::Inventory inventory;
  std::string error;
  if (rackinv::ReadInventory(&inventory, &error) != ERROR_SUCCESS) return Report(kUnknown, error);
  if (inventory.mibStats.is_null()) return Report(kUnknown, "no overall condition is published");
  int condition = inventory.mibStats["overallCondition"].get<int>();
  Parts parts = CountParts(inventory.tables);
  std::string performance = PerformanceData(parts, view.ageMs, warning, critical);

  double ageSeconds = double(view.ageMs) / 1000.0;
  std::string age = "published " + rackctl::FormatAge(view.ageMs) + " ago";
  int ageStatus = critical.Alerts(ageSeconds)  ? kCritical
                  : warning.Alerts(ageSeconds) ? kWarning
                                               : kOk;
  if (ageStatus != kOk)
    age += std::string(" (outside the ") + (ageStatus == kCritical ? "critical" : "warning") +
           " range " + (ageStatus == kCritical ? critical.text : warning.text) + " s)";
  const nlohmann::json& poll = view.status["poll"];
  bool lastFailed = poll.is_object() && !poll.value("published", true);
  std::string failing =
      lastFailed ? "; the last poll failed: " + poll.value("outcome", std::string()) : "";

  std::string named;
  for (const auto* list : {&parts.failedNames, &parts.degradedNames}) {
    for (const std::string& n : *list) named += (named.empty() ? "" : "; ") + n;
  }
  int status;
  std::string text;
  switch (condition) {
    case 2:
      status = lastFailed ? kWarning : kOk;
      text = "overall condition ok";
      break;
    case 3:
    case 4:
      status = condition == 4 ? kCritical : kWarning;
      // The builders may judge the rack without any part's record saying so.
      text = named.empty()
                 ? std::string("overall condition ") + (condition == 4 ? "failed" : "degraded") +
                       " (no part's record says which)"
                 : named;
      break;
    default:
      return Report(kUnknown,
                    "overall condition " + std::to_string(condition) +
                        " (not ok, degraded or failed), " + age + failing,
                    performance);
  }
  if (ageStatus > status) status = ageStatus;
  return Report(status, text + ", " + age + failing, performance);
}

RACKCTL_VERB("check",
             "[-w RANGE] [-c RANGE]  one line and a monitoring plugin's exit status: 0 ok, "
             "1 degraded, 2 failed, 3 unknown (no host, paused, nothing published, stale)",
             Check,
             "The line names each part whose record is degraded or failed (\"power supply 2 "
             "of PWR-ENC-A failed\"), failed ones first, and ends in performance data: "
             "'parts_ok', 'parts_degraded', 'parts_failed', 'parts_other' (the enclosures, "
             "power enclosures, power supplies, fuses, fans and temperature sensors by their "
             "records' conditions) and 'data_age' in seconds with the thresholds. RANGE is a "
             "range of the data's age in seconds in the monitoring plugins' syntax: N (alert "
             "outside 0 to N), N: (below N), ~:N (above N), N:M (outside N to M), and a "
             "leading @ to alert inside the range. Data older than two poll intervals is "
             "unknown whatever the ranges say.",
             {{"-w RANGE", "warning when the data's age is outside RANGE (also --warning)"},
              {"-c RANGE", "critical when the data's age is outside RANGE (also --critical)"}});

}  // namespace
