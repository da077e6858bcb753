// Metrics of one scrape (metrics.h). Families are written whole, one after another, in a
// fixed order; a family's samples are unique by label set (a repeated record index in a
// damaged store keeps its first record), and a field holding -1 (no value) gives no
// sample rather than a made-up number.
#include "metrics.h"

#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "rack_platform_test.h"

namespace rackexp {
namespace {

using rackinv::Json;
using Labels = std::vector<std::pair<const char*, std::string>>;

// Collects one metric: Add renders each sample to text at once, and WriteTo puts the header lines
// before them. A family without samples still writes its HELP and TYPE lines.
class Family {
 public:
  Family(const char* name, std::string help, const char* unit = nullptr)
      : name_(name), help_(std::move(help)), unit_(unit) {}

  // The rendered label set serves both as the output and as the key for duplicates. Labels
  // enclosure=1 and bay=2 with value 3 give name{enclosure="1",bay="2"} 3; a second call with the
  // same labels is dropped even if its value differs. The key depends on label order, so callers
  // must build a family's labels in one order.
  void Add(const Labels& labels, int64_t value) {
    std::string set;
    for (size_t i = 0; i < labels.size(); ++i) {
      if (i > 0) set += ',';
      set += labels[i].first;
      set += "=\"";
      set += EscapeLabelValue(labels[i].second);
      set += '"';
    }
    // Without labels the key is the empty string, so an unlabelled family takes one sample and
    // ignores later ones.
    if (!seen_.insert(set).second) return;
    samples_ += name_;
    if (!set.empty()) samples_ += "{" + set + "}";
    samples_ += ' ';
    samples_ += std::to_string(value);
    samples_ += '\n';
  }

  void WriteTo(std::string* out) const {
    *out += std::string("# HELP ") + name_ + ' ' + help_ + '\n';
    *out += std::string("# TYPE ") + name_ + " gauge\n";
    // OpenMetrics wants the unit as the last part of the metric name, so a family given "seconds"
    // must have a name ending in _seconds.
    if (unit_ != nullptr) *out += std::string("# UNIT ") + name_ + ' ' + unit_ + '\n';
    *out += samples_;
  }

 private:
  // Kept as a pointer, not copied, so the text must outlive the family; the callers pass string
  // literals. The same holds for unit_.
  const char* name_;
  std::string help_;
  const char* unit_;
  std::set<std::string> seen_;
  std::string samples_;
};

using rackinv::IntField;
using rackinv::TextField;

const Json& Records(const rackinv::Inventory& inventory, const char* table) {
  return rackinv::TableRecords(inventory.tables, table);
}

const char* kConditionCodes = "(1 other, 2 ok, 3 degraded, 4 failed)";

// The label values shared by every part of an enclosure: its number and list name.
class Enclosures {
 public:
  // emplace keeps the first name stored for an index, so a repeated enclosure record does not
  // rename the enclosure for its parts.
  explicit Enclosures(const rackinv::Inventory& inventory) {
    for (const Json& r : Records(inventory, "CommonEnclosure"))
      names_.emplace(IntField(r, "enclosureIndex"), TextField(r, "listName"));
  }
  // Takes the name from the enclosure's own record, so all parts of one enclosure carry the same
  // name label. A part whose enclosure has no record falls back to the listName in the part's
  // record.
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
  // The store keeps one connection per thread. A scrape reads on a thread of its own, so
  // on a connection of its own: one kept from an earlier scrape would go on reading a
  // store file that has since been replaced, or trust pages that were rewritten under it.
  Scrape scrape;
  try {
    // The reader writes straight into scrape. The join comes before any other use of it, so no
    // lock is needed.
    std::thread reader([&scrape] { scrape = ReadOnThisThread(); });
    reader.join();
  } catch (const std::system_error& e) {
    // A thread that cannot be started becomes an ordinary scrape that is not up, so the caller
    // still has something to format.
    scrape = Scrape();
    scrape.why = std::string("cannot start a reader thread: ") + e.what();
  }
  return scrape;
}

// Families come out in the order they are created here, and samples in the order of their records.
// All families are created whatever the scrape holds, so a failed scrape still gives every header,
// with rack_up at 0.
std::string FormatMetrics(const Scrape& scrape) {
  const rackinv::Inventory& inv = scrape.inventory;
  std::deque<Family> families;  // a deque, so that the references below stay valid
  auto family = [&](const char* name, std::string help, const char* unit = nullptr) -> Family& {
    families.emplace_back(name, help, unit);
    return families.back();
  };

  family("rack_up",
         "1 when the store of the instance root was read and holds the agent's rack key, 0 when "
         "it is missing, damaged or holds no rack")
      .Add({}, scrape.up ? 1 : 0);
  Family& last =
      family("rack_last_publication_timestamp_seconds",
             "Time of the newest write to the published rack data, to the second", "seconds");
  // A negative lastWrite means no time is known, and then the family stays without a sample.
  if (scrape.up && inv.lastWrite >= 0) last.Add({}, inv.lastWrite);
  Family& problems =
      family("rack_store_problems", "Data areas and values of the store that could not be decoded");
  // Added only when up, so that 0 means a store read without problems and not a store that was not
  // read.
  if (scrape.up) problems.Add({}, int64_t(inv.problems.size()));

  Family& overall = family("rack_overall_condition",
                           "Overall condition of the rack (1 not computed yet, 2 ok, 3 degraded, "
                           "4 failed)");
  Family& timeout = family("rack_poll_timeout_seconds",
                           "The agent's configured poll timeout as published", "seconds");
  // Without a statistics object neither family gets a sample.
  if (inv.mibStats.is_object()) {
    overall.Add({}, IntField(inv.mibStats, "overallCondition"));
    timeout.Add({}, IntField(inv.mibStats, "timeoutSeconds"));
  }
  Family& rackInfo = family("rack_info", "The rack's texts as labels, always 1");
  for (const Json& r : Records(inv, "Asset"))
    rackInfo.Add(
        {{"rack", TextField(r, "rackAttribute2")}, {"attribute_5", TextField(r, "rackAttribute5")}},
        1);

  Enclosures enclosures(inv);
  auto conditionOf = [](const char* what) {
    return std::string("Condition of ") + what + " " + kConditionCodes;
  };

  Family& encCondition = family("rack_enclosure_condition", conditionOf("each enclosure"));
  Family& encSwitch =
      family("rack_enclosure_switch_on", "1 when the enclosure is switched on, 0 when off");
  Family& encInfo = family("rack_enclosure_info", "Each enclosure's identity as labels, always 1");
  for (const Json& r : Records(inv, "CommonEnclosure")) {
    Labels labels = enclosures.Of(r);
    encCondition.Add(labels, IntField(r, "condition"));
    // The switch codes are 3 for on and 4 for off, unlike the presence fields below, where 2 is
    // the negative code.
    int64_t on = Flag(IntField(r, "switchState"), 3, 4);
    if (on >= 0) encSwitch.Add(labels, on);
    // The descriptive texts go on a family of their own: a changed revision starts a new info
    // series and leaves the condition and switch series unbroken.
    encInfo.Add(With(labels, {{"product", TextField(r, "productName")},
                              {"part_number", TextField(r, "partNumber")},
                              {"revision", TextField(r, "revision")},
                              {"type", TextField(r, "typeCodeText")}}),
                1);
  }

  Family& peCondition =
      family("rack_power_enclosure_condition", conditionOf("each power enclosure"));
  Family& peRating =
      family("rack_power_enclosure_supply_rating", "Supply rating of each power enclosure");
  for (const Json& r : Records(inv, "PowerEnclosure")) {
    Labels labels = enclosures.Of(r);
    peCondition.Add(labels, IntField(r, "condition"));
    if (IntField(r, "supplyRating") != -1) peRating.Add(labels, IntField(r, "supplyRating"));
  }

  Family& psCondition = family("rack_power_supply_condition", conditionOf("each power supply bay"));
  Family& psPresent =
      family("rack_power_supply_present", "1 when a supply is in the bay, 0 when it is empty");
  Family& psReading = family("rack_power_supply_reading", "Readings A and B of each power supply");
  Family& psLevel = family("rack_power_supply_level",
                           "Levels A and B of each power supply, judged against the supply's "
                           "own thresholds");
  Family& psInfo =
      family("rack_power_supply_info",
             "Each present power supply's serial and part numbers as labels, always 1");
  for (const Json& r : Records(inv, "PowerSupply")) {
    // Bay numbers are unique only within an enclosure, so the bay label is added to the
    // enclosure's labels and does not stand alone.
    Labels labels = With(enclosures.Of(r), {{"bay", std::to_string(IntField(r, "bayNumber"))}});
    psCondition.Add(labels, IntField(r, "condition"));
    int64_t present = Flag(IntField(r, "present"), 3, 2);
    if (present >= 0) psPresent.Add(labels, present);
    // One row per field to export: its target family, the label that tells A from B, and the
    // record field. A readingB of 120 becomes a rack_power_supply_reading sample with reading="B"
    // and value 120.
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
      // Each field is tested by itself, so a supply with only reading A still gives that one.
      if (IntField(r, reading.field) != -1)
        reading.family->Add(With(labels, {{reading.label, reading.value}}),
                            IntField(r, reading.field));
    }
    // An empty bay, or one whose state is unknown, gets no info sample, though its condition is
    // exported above either way.
    if (present == 1)
      psInfo.Add(With(labels, {{"serial_number", TextField(r, "serialNumber")},
                               {"part_number", TextField(r, "productPartNumber")},
                               {"revision", TextField(r, "revision")}}),
                 1);
  }

  Family& fuseCondition = family("rack_fuse_condition", conditionOf("each fuse"));
  // The fuse index is a label beside the text, so two fuses of an enclosure with the same text
  // stay separate samples.
  for (const Json& r : Records(inv, "CommonEnclosureFuse"))
    fuseCondition.Add(With(enclosures.Of(r), {{"fuse", std::to_string(IntField(r, "fuseIndex"))},
                                              {"label", TextField(r, "label")}}),
                      IntField(r, "condition"));

  Family& ncCondition =
      family("rack_net_connector_condition", conditionOf("each network connector"));
  Family& ncPresent = family("rack_net_connector_present",
                             "1 when the network connector is present, 0 when it is absent");
  for (const Json& r : Records(inv, "NetConnector")) {
    Labels labels =
        With(enclosures.Of(r), {{"connector", std::to_string(IntField(r, "connectorIndex"))},
                                {"label", TextField(r, "label")}});
    ncCondition.Add(labels, IntField(r, "condition"));
    // Same codes as for power supplies: 3 is present, 2 is absent, and anything else gives no
    // sample.
    int64_t present = Flag(IntField(r, "present"), 3, 2);
    if (present >= 0) ncPresent.Add(labels, present);
  }

  Family& fruInfo = family("rack_fru_info",
                           "Each field-replaceable unit's part and serial numbers as labels, "
                           "always 1");
  for (const Json& r : Records(inv, "CommonEnclosureFru"))
    fruInfo.Add(With(enclosures.Of(r), {{"fru", std::to_string(IntField(r, "fruIndex"))},
                                        {"label", TextField(r, "label")},
                                        {"product", TextField(r, "productName")},
                                        {"part_number", TextField(r, "partNumber")},
                                        {"serial_number", TextField(r, "serialNumber")}}),
                1);

  Family& bladeCondition = family("rack_blade_condition", conditionOf("the agent's server blade"));
  Family& bladeInfo = family("rack_blade_info",
                             "The agent's server blade: its part and serial numbers as labels, "
                             "always 1");
  for (const Json& r : Records(inv, "ServerBlade")) {
    // The condition and info samples share these enclosure and bay labels, which lets a query join
    // the blade's texts to its condition.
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
  // OpenMetrics requires this as the last line, so nothing may be appended after it; a classic
  // Prometheus parser skips it as a comment.
  out += "# EOF\n";
  return out;
}

}  // namespace rackexp
