// Metrics of one scrape (metrics.h). Families are written whole, one after another, in a
// fixed order; a family's samples are unique by label set (a repeated record index in a
// damaged store keeps its first record), and a field holding -1 (no value) gives no
// sample rather than a made-up number.
#include "metrics.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "data_areas.h"
#include "rack_platform_test.h"
#include "rack_version.h"
#include "table_records.h"

namespace rackexp {
namespace {

using rackinv::Json;
using Labels = std::vector<std::pair<const char*, std::string>>;

class Family {
 public:
  // A family that is not `served` keeps its HELP and TYPE but takes no samples.
  Family(std::string name, std::string help, const char* unit, bool served)
      : name_(std::move(name)), help_(std::move(help)), unit_(unit), served_(served) {}

  void Add(const Labels& labels, int64_t value) { AddText(labels, std::to_string(value)); }

  void AddSeconds(const Labels& labels, double seconds) {
    char text[32];
    std::snprintf(text, sizeof(text), "%.3f", seconds);
    AddText(labels, text);
  }

 private:
  void AddText(const Labels& labels, const std::string& value) {
    if (!served_) return;
    std::string set;
    for (size_t i = 0; i < labels.size(); ++i) {
      if (i > 0) set += ',';
      set += labels[i].first;
      set += "=\"";
      set += EscapeLabelValue(labels[i].second);
      set += '"';
    }
    if (!seen_.insert(set).second) return;
    samples_ += name_;
    if (!set.empty()) samples_ += "{" + set + "}";
    samples_ += ' ';
    samples_ += value;
    samples_ += '\n';
  }

 public:
  void WriteTo(std::string* out) const {
    *out += "# HELP " + name_ + ' ' + help_ + '\n';
    *out += "# TYPE " + name_ + " gauge\n";
    if (unit_ != nullptr) *out += "# UNIT " + name_ + ' ' + unit_ + '\n';
    *out += samples_;
  }

 private:
  std::string name_;
  std::string help_;
  const char* unit_;
  bool served_;
  std::set<std::string> seen_;
  std::string samples_;
};

using rackinv::IntField;
using rackinv::TextField;

const Json& Records(const rackinv::Inventory& inventory, DataAreaPosition area) {
  return rackinv::TableRecords(inventory.tables, kDataAreas[area].word);
}

// "(1 other, 2 ok, 3 degraded, 4 failed)": the codes of a meaning, for a family's help.
std::string CodesText(const FieldMeaning& meaning) {
  std::string text = "(";
  for (DWORD i = 0; i < meaning.codeCount; ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(meaning.codes[i].value) + " " + meaning.codes[i].name;
  }
  return text + ")";
}

// A family of an area's records: the area's metric prefix and what the family says.
std::string AreaFamily(DataAreaPosition area, const char* what) {
  return std::string(kDataAreas[area].metricPrefix) + what;
}

// The label values shared by every part of an enclosure: its number and list name.
class Enclosures {
 public:
  explicit Enclosures(const rackinv::Inventory& inventory) {
    for (const Json& r : Records(inventory, DATA_AREA_POSITION_COMMON_ENCLOSURE))
      names_.emplace(IntField(r, "enclosureIndex"), TextField(r, "listName"));
  }
  Labels Of(const Json& record) const {
    int64_t index = IntField(record, "enclosureIndex");
    auto it = names_.find(index);
    std::string name = it != names_.end() ? it->second : TextField(record, "listName");
    return {{"enclosure", std::to_string(index)}, {"name", name}};
  }

 private:
  std::map<int64_t, std::string> names_;
};

// Takes the labels by value: the caller's set stays as it was and can be extended again for
// another family. The added labels come last.
Labels With(Labels labels, std::initializer_list<std::pair<const char*, std::string>> more) {
  labels.insert(labels.end(), more.begin(), more.end());
  return labels;
}

// 1 for the code meaning yes or present, 0 for the one meaning no or absent, else -1.
int64_t Flag(int64_t value, int64_t yes, int64_t no) {
  // With yes 3 and no 2, a value of 3 gives 1, 2 gives 0, and 1 or a missing value's -1 gives -1.
  // Callers add no sample for -1, so an unknown state is not shown as "no".
  return value == yes ? 1 : value == no ? 0 : -1;
}

}  // namespace

// Goes over the input once and never looks at its own output, so the backslashes it adds are not
// escaped again: a"b becomes a\"b. All other bytes pass through unchanged.
std::string EscapeLabelValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

namespace {

// The host answers its status at once; a host that does not is reported as not answering
// well inside a scrape's usual time-out.
constexpr int kHostAnswerMs = 2000;

// Opens the store, reads the inventory, then checks the data areas. An early return leaves up at
// its default of false and the inventory empty, with the reason in why.
Scrape ReadOnThisThread() {
  Scrape scrape;
  // Looking never creates a root or a store (and the process stays in that mode).
  std::string path;
  switch (rackplat::StoreOpenExistingOnly(&path)) {
    case ERROR_SUCCESS:
      break;
    case ERROR_PATH_NOT_FOUND:
      scrape.why = "no instance root at " + rackplat::InstanceRoot();
      return scrape;
    default:
      scrape.why = "no store at " + path;
      return scrape;
  }
  LSTATUS status = rackinv::ReadInventory(&scrape.inventory, &scrape.why);
  // Every data area exists from the agent's start on, and a publication replaces one
  // within a single unit of work: an area that cannot be read is a damaged store.
  if (status == ERROR_SUCCESS && scrape.inventory.areaStatus != ERROR_SUCCESS) {
    // Entries that name a value concern that value alone and are passed over; the first one
    // without a value name supplies the reason.
    for (const Json& p : scrape.inventory.problems) {
      if (!p.value("value", "").empty()) continue;
      scrape.why = p.value("key", "") + ": " + p.value("message", "");
      break;
    }
  }
  // Both the read as a whole and the data areas must have succeeded. Entries in problems do not
  // lower up by themselves; they are counted in rack_store_problems.
  scrape.up = status == ERROR_SUCCESS && scrape.inventory.areaStatus == ERROR_SUCCESS;
  // Drops whatever was read before the failure, so that part of a rack is never published as if it
  // were the whole.
  if (!scrape.up) scrape.inventory = rackinv::Inventory();
  return scrape;
}

}  // namespace

Scrape ReadScrape() {
  auto start = std::chrono::steady_clock::now();
  // The store keeps one connection per thread. A scrape reads on a thread of its own, so
  // on a connection of its own: one kept from an earlier scrape would go on reading a
  // store file that has since been replaced, or trust pages that were rewritten under it.
  Scrape scrape;
  try {
    std::thread reader([&scrape] { scrape = ReadOnThisThread(); });
    reader.join();
  } catch (const std::system_error& e) {
    scrape = Scrape();
    scrape.why = std::string("cannot start a reader thread: ") + e.what();
  }
  // Asked after the read: a publication that the host reports is then in the store, or
  // newer than what was read, never older.
  scrape.freshness = rackinv::ReadFreshness(kHostAnswerMs);
  scrape.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return scrape;
}

std::string FormatMetrics(const Scrape& scrape) {
  const rackinv::Inventory& inv = scrape.inventory;
  const rackinv::Freshness& fresh = scrape.freshness;
  bool current = fresh.state == rackinv::DataState::kCurrent;
  // Conditions, states and readings only where a host vouches for a publication: before
  // its first one the records hold start values (conditions of 2 among them) that mean
  // nothing, and with no host there is no telling. Stale data stays, beside
  // rack_data_current 0. The texts of the info families claim nothing and are served
  // whenever the store was read.
  bool vouched = fresh.lastPublicationMs >= 0;
  bool measuring = true;        // false from the inventory on, until vouched
  std::deque<Family> families;  // a deque, so that the references below stay valid
  auto family = [&](std::string name, std::string help, const char* unit = nullptr) -> Family& {
    families.emplace_back(name, help, unit, measuring || vouched);
    return families.back();
  };
  auto infoFamily = [&](std::string name, std::string help) -> Family& {
    families.emplace_back(name, help, nullptr, true);
    return families.back();
  };

  // ---- whether the data can be believed ------------------------------------------------------
  family("rack_up",
         "1 when the store was read and its data is current (a rack-host runs, is not paused and "
         "published within two poll intervals), else 0")
      .Add({}, scrape.up && current ? 1 : 0);
  family("rack_store_readable",
         "1 when the store of the instance root was read and holds the agent's rack key, 0 when "
         "it is missing, damaged or holds no rack")
      .Add({}, scrape.up ? 1 : 0);
  family("rack_host_running", "1 when the root's rack-host answered, 0 when none did")
      .Add({}, fresh.hostRunning ? 1 : 0);
  family("rack_data_current", "1 when the published data is current, else 0")
      .Add({}, current ? 1 : 0);
  Family& dataState = family("rack_data_state",
                             "1 for the state of the published data, 0 for the others: current; "
                             "stale (no publication for over two poll intervals); unknown (no "
                             "host, paused, or nothing published since it started)");
  for (rackinv::DataState s :
       {rackinv::DataState::kCurrent, rackinv::DataState::kStale, rackinv::DataState::kUnknown})
    dataState.Add({{"state", rackinv::DataStateName(s)}}, s == fresh.state ? 1 : 0);
  Family& age = family("rack_data_age_seconds",
                       "Time since the host's last publication, when it reports one", "seconds");
  if (fresh.ageMs >= 0) age.AddSeconds({}, double(fresh.ageMs) / 1000);
  Family& interval = family("rack_poll_interval_seconds",
                            "The host's poll interval, when it reports one", "seconds");
  if (fresh.intervalMs > 0) interval.AddSeconds({}, double(fresh.intervalMs) / 1000);
  Family& last =
      family("rack_last_publication_timestamp_seconds",
             "Time of the newest write to the published rack data, to the second", "seconds");
  if (scrape.up && inv.lastWrite >= 0) last.Add({}, inv.lastWrite);
  Family& problems =
      family("rack_store_problems", "Data areas and values of the store that could not be decoded");
  if (scrape.up) problems.Add({}, int64_t(inv.problems.size()));
  family("rack_build_info", "The exporter's version as a label, always 1")
      .Add({{"version", RACKAGENT_VERSION}}, 1);
  family("rack_scrape_duration_seconds", "Time this scrape took to read the store and ask the host",
         "seconds")
      .AddSeconds({}, scrape.seconds);

  // ---- the published inventory -------------------------------------------------------------
  measuring = false;
  Family& overall = family("rack_overall_condition",
                           "Overall condition of the rack " + CodesText(kFieldMeaningCondition));
  Family& timeout = family("rack_poll_timeout_seconds",
                           "The agent's configured poll timeout as published", "seconds");
  if (inv.mibStats.is_object()) {
    overall.Add({}, IntField(inv.mibStats, "overallCondition"));
    timeout.Add({}, IntField(inv.mibStats, "timeoutSeconds"));
  }
  Family& rackInfo = infoFamily(AreaFamily(DATA_AREA_POSITION_ASSET, "info"),
                                "The rack's texts as labels, always 1");
  for (const Json& r : Records(inv, DATA_AREA_POSITION_ASSET))
    rackInfo.Add(
        {{"rack", TextField(r, "rackAttribute2")}, {"attribute_5", TextField(r, "rackAttribute5")}},
        1);

  Enclosures enclosures(inv);
  auto conditionOf = [](const char* what) {
    return std::string("Condition of ") + what + " " + CodesText(kFieldMeaningCondition);
  };

  Family& encCondition = family(AreaFamily(DATA_AREA_POSITION_COMMON_ENCLOSURE, "condition"),
                                conditionOf("each enclosure"));
  Family& encSwitch = family(AreaFamily(DATA_AREA_POSITION_COMMON_ENCLOSURE, "switch_on"),
                             "1 when the enclosure is switched on, 0 when off");
  Family& encInfo = infoFamily(AreaFamily(DATA_AREA_POSITION_COMMON_ENCLOSURE, "info"),
                               "Each enclosure's identity as labels, always 1");
  for (const Json& r : Records(inv, DATA_AREA_POSITION_COMMON_ENCLOSURE)) {
    Labels labels = enclosures.Of(r);
    encCondition.Add(labels, IntField(r, "condition"));
    int64_t on = Flag(IntField(r, "switchState"), 3, 4);
    if (on >= 0) encSwitch.Add(labels, on);
    encInfo.Add(With(labels, {{"product", TextField(r, "productName")},
                              {"part_number", TextField(r, "partNumber")},
                              {"revision", TextField(r, "revision")},
                              {"type", TextField(r, "typeCodeText")}}),
                1);
  }

  Family& peCondition = family(AreaFamily(DATA_AREA_POSITION_POWER_ENCLOSURE, "condition"),
                               conditionOf("each power enclosure"));
  Family& peRating = family(AreaFamily(DATA_AREA_POSITION_POWER_ENCLOSURE, "supply_rating"),
                            "Supply rating of each power enclosure");
  Family& peState = family(AreaFamily(DATA_AREA_POSITION_POWER_ENCLOSURE, "state"),
                           "States A " + CodesText(kFieldMeaningPowerStateA) + " and B " +
                               CodesText(kFieldMeaningPowerStateB) + " of each power enclosure");
  for (const Json& r : Records(inv, DATA_AREA_POSITION_POWER_ENCLOSURE)) {
    Labels labels = enclosures.Of(r);
    peCondition.Add(labels, IntField(r, "condition"));
    for (const auto& [state, field] : {std::pair{"A", "stateA"}, std::pair{"B", "stateB"}}) {
      if (IntField(r, field) != -1)
        peState.Add(With(labels, {{"state", state}}), IntField(r, field));
    }
    if (IntField(r, "supplyRating") != -1) peRating.Add(labels, IntField(r, "supplyRating"));
  }

  Family& psCondition = family(AreaFamily(DATA_AREA_POSITION_POWER_SUPPLY, "condition"),
                               conditionOf("each power supply bay"));
  Family& psPresent = family(AreaFamily(DATA_AREA_POSITION_POWER_SUPPLY, "present"),
                             "1 when a supply is in the bay, 0 when it is empty");
  Family& psReading = family(AreaFamily(DATA_AREA_POSITION_POWER_SUPPLY, "reading"),
                             "Readings A and B of each power supply");
  Family& psLevel = family(AreaFamily(DATA_AREA_POSITION_POWER_SUPPLY, "level"),
                           "Levels A and B of each power supply, judged against the supply's "
                           "own thresholds");
  Family& psStatus = family(AreaFamily(DATA_AREA_POSITION_POWER_SUPPLY, "status"),
                            "Status of each power supply " + CodesText(kFieldMeaningSupplyStatus) +
                                "; an alert sets others");
  Family& psInfo =
      infoFamily(AreaFamily(DATA_AREA_POSITION_POWER_SUPPLY, "info"),
                 "Each present power supply's serial and part numbers as labels, always 1");
  for (const Json& r : Records(inv, DATA_AREA_POSITION_POWER_SUPPLY)) {
    Labels labels = With(enclosures.Of(r), {{"bay", std::to_string(IntField(r, "bayNumber"))}});
    psCondition.Add(labels, IntField(r, "condition"));
    psStatus.Add(labels, IntField(r, "supplyStatus"));
    int64_t present = Flag(IntField(r, "present"), 3, 2);
    if (present >= 0) psPresent.Add(labels, present);
    struct Reading {
      Family* family;
      const char* label;
      const char* value;
      const char* field;
    };
    const Reading readings[] = {{&psReading, "reading", "A", "readingA"},
                                {&psReading, "reading", "B", "readingB"},
                                {&psLevel, "level", "A", "levelA"},
                                {&psLevel, "level", "B", "levelB"}};
    for (const Reading& reading : readings) {
      if (IntField(r, reading.field) != -1)
        reading.family->Add(With(labels, {{reading.label, reading.value}}),
                            IntField(r, reading.field));
    }
    if (present == 1)
      psInfo.Add(With(labels, {{"serial_number", TextField(r, "serialNumber")},
                               {"part_number", TextField(r, "productPartNumber")},
                               {"revision", TextField(r, "revision")}}),
                 1);
  }

  Family& fuseCondition = family(AreaFamily(DATA_AREA_POSITION_COMMON_ENCLOSURE_FUSE, "condition"),
                                 conditionOf("each fuse"));
  for (const Json& r : Records(inv, DATA_AREA_POSITION_COMMON_ENCLOSURE_FUSE))
    fuseCondition.Add(With(enclosures.Of(r), {{"fuse", std::to_string(IntField(r, "fuseIndex"))},
                                              {"label", TextField(r, "label")}}),
                      IntField(r, "condition"));

  Family& ncCondition = family(AreaFamily(DATA_AREA_POSITION_NET_CONNECTOR, "condition"),
                               conditionOf("each network connector"));
  Family& ncPresent = family(AreaFamily(DATA_AREA_POSITION_NET_CONNECTOR, "present"),
                             "1 when the network connector is present, 0 when it is absent");
  Family& ncSide =
      family(AreaFamily(DATA_AREA_POSITION_NET_CONNECTOR, "side_status"),
             "Side status of each network connector " + CodesText(kFieldMeaningSideStatus));
  for (const Json& r : Records(inv, DATA_AREA_POSITION_NET_CONNECTOR)) {
    Labels labels =
        With(enclosures.Of(r), {{"connector", std::to_string(IntField(r, "connectorIndex"))},
                                {"label", TextField(r, "label")}});
    ncCondition.Add(labels, IntField(r, "condition"));
    ncSide.Add(labels, IntField(r, "sideStatus"));
    int64_t present = Flag(IntField(r, "present"), 3, 2);
    if (present >= 0) ncPresent.Add(labels, present);
  }

  Family& fruInfo = infoFamily(AreaFamily(DATA_AREA_POSITION_COMMON_ENCLOSURE_FRU, "info"),
                               "Each field-replaceable unit's part and serial numbers as labels, "
                               "always 1");
  for (const Json& r : Records(inv, DATA_AREA_POSITION_COMMON_ENCLOSURE_FRU))
    fruInfo.Add(With(enclosures.Of(r), {{"fru", std::to_string(IntField(r, "fruIndex"))},
                                        {"label", TextField(r, "label")},
                                        {"product", TextField(r, "productName")},
                                        {"part_number", TextField(r, "partNumber")},
                                        {"serial_number", TextField(r, "serialNumber")}}),
                1);

  Family& bladeCondition = family(AreaFamily(DATA_AREA_POSITION_SERVER_BLADE, "condition"),
                                  conditionOf("the agent's server blade"));
  Family& bladeInfo = infoFamily(AreaFamily(DATA_AREA_POSITION_SERVER_BLADE, "info"),
                                 "The agent's server blade: its part and serial numbers as labels, "
                                 "always 1");
  for (const Json& r : Records(inv, DATA_AREA_POSITION_SERVER_BLADE)) {
    Labels labels = With(enclosures.Of(r), {{"bay", std::to_string(IntField(r, "bayNumber"))}});
    bladeCondition.Add(labels, IntField(r, "condition"));
    bladeInfo.Add(With(labels, {{"product_id", TextField(r, "productId")},
                                {"serial_number", TextField(r, "systemSerialNumber")},
                                {"part_number", TextField(r, "partNumber")},
                                {"product_part_number", TextField(r, "productPartNumber")},
                                {"uuid", TextField(r, "systemUuid")}}),
                  1);
  }

  std::string out;
  for (const Family& f : families) f.WriteTo(&out);
  out += "# EOF\n";
  return out;
}

}  // namespace rackexp
