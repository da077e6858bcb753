// rackctl show [--json | --svg FILE]: the published inventory, decoded from the data
// areas of the store (inventory.h), as readable tables, as JSON (keys:
// docs/rackctl-show.md) or as a picture of the rack (show_svg.h).
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host_view.h"
#include "inventory.h"
#include "rackctl.h"
#include "show_svg.h"

namespace {

// 2: the "host" object (the running host's view: stale or current, its last poll).
constexpr int kShowFormatVersion = 2;

// ---- the readable form ---------------------------------------------------------------------
std::string Named(int64_t value, std::initializer_list<std::pair<int64_t, const char*>> names) {
  // The names are tried before the fallback below, and the first pair with the value wins.
  for (const auto& [v, name] : names) {
    if (v == value) return name;
  }
  // A number without a name is shown as digits instead of being hidden: ConditionText(7) gives
  // "7", and ConditionText(-1) gives "-".
  return value == -1 ? "-" : std::to_string(value);
}

std::string ConditionText(int64_t value) {
  return Named(value, {{1, "other"}, {2, "ok"}, {3, "degraded"}, {4, "failed"}});
}
// Only 2 and 3 have names here, so a 1 is printed as "1". The picture in show_svg.cpp tests for
// the same 3 when it decides whether a part is present.
std::string PresenceText(int64_t value) {
  return Named(value, {{2, "absent"}, {3, "present"}});
}
std::string SwitchText(int64_t value) {
  return Named(value, {{0, "unknown"}, {3, "on"}, {4, "off"}});
}
// Takes -1 as the mark for "no number". It is used for fields that have no table of names, so
// their raw value reaches the reader.
std::string NumberText(int64_t value) {
  return value == -1 ? "-" : std::to_string(value);
}

// Pads to at least four digits: 26 becomes "0x001a". The cast is there because %llx expects an
// unsigned long long, whatever type int64_t stands for on the platform.
std::string Hex16(int64_t value) {
  char text[16];
  std::snprintf(text, sizeof(text), "0x%04llx", static_cast<unsigned long long>(value));
  return text;
}

using Row = std::vector<std::string>;

// Works in two passes: the first finds the widest cell of each column, header included, and the
// second prints with those widths. A row must not have more cells than the header, because the
// widths are sized by the header. An empty table keeps its title and prints "(none)", so the
// reader sees that the table was looked at.
void PrintTable(const char* title, const Row& header, const std::vector<Row>& rows) {
  std::printf("\n%s\n", title);
  if (rows.empty()) {
    std::printf("  (none)\n");
    return;
  }
  std::vector<size_t> widths(header.size(), 0);
  auto measure = [&](const Row& row) {
    for (size_t i = 0; i < row.size() && i < widths.size(); ++i) {
      widths[i] = std::max(widths[i], row[i].size());
    }
  };
  measure(header);
  for (const Row& row : rows) measure(row);
  auto print = [&](const Row& row) {
    std::string line = " ";
    for (size_t i = 0; i < row.size(); ++i) {
      line += " " + row[i];
      // The padding ends one space past the column's width and the next cell brings its own
      // leading space, so columns stand two spaces apart. In a column of width 4, "ok" gets three
      // spaces here and a fourth from the next cell. The last cell is not padded, which keeps
      // trailing blanks out of the output.
      if (i + 1 < row.size()) line += std::string(widths[i] - row[i].size() + 1, ' ');
    }
    std::printf("%s\n", line.c_str());
  };
  print(header);
  for (const Row& row : rows) print(row);
}

using Json = rackinv::Json;

std::string S(const Json& record, const char* field) {
  return record[field].get<std::string>();
}
int64_t I(const Json& record, const char* field) {
  return record[field].get<int64_t>();
}

// Prints the finished document from top to bottom: state of the host, overall condition, one table
// per record type, then the problems. It reads "host", which RunShow adds to the inventory
// document, so it cannot be called on the bare result of InventoryDocument.
void PrintInventory(const Json& document) {
  const Json& tables = document["tables"];
  const Json& host = document["host"];
  // The stale warning replaces the age line. When the host is not stale but no age is given,
  // neither line is printed.
  if (host["stale"].get<bool>()) {
    std::printf("DATA MAY BE STALE: %s\n", host["staleReason"].get<std::string>().c_str());
  } else if (host.contains("publicationAgeMs")) {
    std::printf("Published %s ago by rack-host (pid %lld)\n",
                rackctl::FormatAge(host["publicationAgeMs"].get<int64_t>()).c_str(),
                static_cast<long long>(host["pid"].get<int64_t>()));
  }
  // Null means that no condition was published. The poll timeout is printed only together with a
  // condition.
  if (document["overallCondition"].is_null()) {
    std::printf("Overall condition: not published\n");
  } else {
    std::printf("Overall condition: %s (%lld), poll timeout %lld s\n",
                ConditionText(document["overallCondition"].get<int64_t>()).c_str(),
                static_cast<long long>(document["overallCondition"].get<int64_t>()),
                static_cast<long long>(document["mibStats"]["timeoutSeconds"].get<int64_t>()));
  }

  // One vector serves all the tables, so it has to be cleared before each one is filled; otherwise
  // the rows of the table before would be printed again under the next title.
  std::vector<Row> rows;
  for (const Json& r : tables["Asset"]) {
    rows.push_back(
        {S(r, "rackAttribute2"), S(r, "rackAttribute5"), NumberText(I(r, "lastAlertNumber"))});
  }
  PrintTable("Asset", {"RACK NAME (ATTR 2)", "ATTR 5", "LAST ALERT"}, rows);

  rows.clear();
  // The cells have to stay in the order of the header passed to PrintTable below, since nothing
  // but the position ties a value to its column. The same holds for the other tables.
  for (const Json& r : tables["CommonEnclosure"]) {
    rows.push_back({NumberText(I(r, "enclosureIndex")), S(r, "listName"), S(r, "productName"),
                    S(r, "partNumber"), S(r, "revision"), Hex16(I(r, "busAddress")),
                    S(r, "typeCodeText"), ConditionText(I(r, "condition")),
                    SwitchText(I(r, "switchState")), S(r, "enclosureAttribute3"),
                    S(r, "link1ListName"), S(r, "link2ListName")});
  }
  PrintTable("Enclosures",
             {"ENC", "NAME", "PRODUCT", "PART", "REV", "ADDRESS", "TYPE", "CONDITION", "SWITCH",
              "ATTR 3", "LINK 1", "LINK 2"},
             rows);

  rows.clear();
  for (const Json& r : tables["ServerEnclosure"]) {
    rows.push_back({NumberText(I(r, "enclosureIndex")), S(r, "listName"),
                    NumberText(I(r, "bladeBayCount")), NumberText(I(r, "rowCount")),
                    NumberText(I(r, "baysPerRow"))});
  }
  PrintTable("Server enclosure", {"ENC", "NAME", "BAYS", "ROWS", "PER ROW"}, rows);

  rows.clear();
  // OWN BAY is printed as a plain number beside BAY. The picture marks a blade as the agent's own
  // when the two are equal.
  for (const Json& r : tables["ServerBlade"]) {
    rows.push_back({NumberText(I(r, "enclosureIndex")), NumberText(I(r, "bayNumber")),
                    NumberText(I(r, "ownBay")), S(r, "productId"), S(r, "systemSerialNumber"),
                    S(r, "systemUuid"), S(r, "partNumber"), S(r, "productPartNumber"),
                    ConditionText(I(r, "condition"))});
  }
  PrintTable("Server blade",
             {"ENC", "BAY", "OWN BAY", "PRODUCT ID", "SERIAL", "UUID", "PART", "PRODUCT PART",
              "CONDITION"},
             rows);

  rows.clear();
  for (const Json& r : tables["CommonEnclosureFuse"]) {
    rows.push_back({NumberText(I(r, "enclosureIndex")), NumberText(I(r, "fuseIndex")),
                    S(r, "label"), ConditionText(I(r, "condition"))});
  }
  PrintTable("Fuses", {"ENC", "#", "LABEL", "CONDITION"}, rows);

  rows.clear();
  for (const Json& r : tables["CommonEnclosureFru"]) {
    rows.push_back({NumberText(I(r, "enclosureIndex")), NumberText(I(r, "fruIndex")), S(r, "label"),
                    S(r, "productName"), S(r, "partNumber"), S(r, "serialNumber"),
                    S(r, "custom1Text"), S(r, "custom2Text")});
  }
  PrintTable("Field-replaceable units",
             {"ENC", "#", "LABEL", "PRODUCT", "PART", "SERIAL", "CUSTOM 1", "CUSTOM 2"}, rows);

  rows.clear();
  // Presence is put into words, while the side status stays a raw number because no names for it
  // are defined here.
  for (const Json& r : tables["NetConnector"]) {
    rows.push_back({NumberText(I(r, "enclosureIndex")), NumberText(I(r, "connectorIndex")),
                    S(r, "label"), PresenceText(I(r, "present")), NumberText(I(r, "sideStatus")),
                    S(r, "productName"), S(r, "serialNumber"), S(r, "partNumber")});
  }
  PrintTable("Network connectors",
             {"ENC", "#", "LABEL", "PRESENT", "SIDE STATUS", "PRODUCT", "SERIAL", "PART"}, rows);

  rows.clear();
  for (const Json& r : tables["PowerEnclosure"]) {
    rows.push_back({NumberText(I(r, "enclosureIndex")), S(r, "listName"),
                    ConditionText(I(r, "condition")), NumberText(I(r, "stateA")),
                    NumberText(I(r, "stateB")), NumberText(I(r, "supplyRating")),
                    S(r, "partNumber"), S(r, "boardString4")});
  }
  PrintTable("Power enclosures",
             {"ENC", "NAME", "CONDITION", "STATE A", "STATE B", "RATING", "PART", "BOARD"}, rows);

  rows.clear();
  for (const Json& r : tables["PowerSupply"]) {
    rows.push_back({NumberText(I(r, "enclosureIndex")), NumberText(I(r, "bayNumber")),
                    PresenceText(I(r, "present")), ConditionText(I(r, "condition")),
                    NumberText(I(r, "supplyStatus")), NumberText(I(r, "readingA")),
                    NumberText(I(r, "readingB")), NumberText(I(r, "levelA")),
                    NumberText(I(r, "levelB")), S(r, "revision"), S(r, "serialNumber"),
                    S(r, "productPartNumber")});
  }
  PrintTable("Power supplies",
             {"ENC", "BAY", "PRESENT", "CONDITION", "STATUS", "READING A", "READING B", "LEVEL A",
              "LEVEL B", "REV", "SERIAL", "PART"},
             rows);

  // For these two tables just the number of records is given, and nothing at all when they are
  // empty, unlike PrintTable with its "(none)".
  for (const char* word : {"CommonEnclosureTemp", "CommonEnclosureFan"}) {
    if (!tables[word].empty()) {
      std::printf("\n%s: %zu records\n", word, tables[word].size());
    }
  }
  if (!document["problems"].empty()) {
    std::printf("\nProblems\n");
    for (const Json& p : document["problems"]) {
      // A problem may concern a whole key and then has an empty value name. The separating space
      // is dropped with it, giving "key: message" instead of "key value: message".
      std::printf("  %s%s%s: %s\n", S(p, "key").c_str(), S(p, "value").empty() ? "" : " ",
                  S(p, "value").c_str(), S(p, "message").c_str());
    }
  }
}

// Settles the arguments first, then opens the store, reads the inventory and builds a single
// document from which all three output forms are made. Tables, JSON and picture therefore show the
// same reading of the store.
int RunShow(const std::vector<std::string>& args) {
  bool json = false;
  std::string svgPath;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--json") {
      json = true;
    } else if (arg == "--svg") {
      // An empty name is refused because an empty svgPath stands for "no picture wanted" further
      // down. The next argument is taken as the name whatever it looks like: in "--svg --json",
      // the file is called --json.
      if (i + 1 >= args.size() || args[i + 1].empty())
        return rackctl::UsageError("show: --svg needs a file name (- for standard output)");
      svgPath = args[++i];
    } else {
      return rackctl::UsageError("show: unknown argument " + arg);
    }
  }
  // Checked after the loop, so the order in which the two options are given does not matter.
  if (json && !svgPath.empty()) return rackctl::UsageError("show: --json or --svg, not both");
  if (int missing = rackctl::OpenStoreForReading(); missing != 0) return missing;
  rackinv::Inventory inventory;
  std::string error;
  if (rackinv::ReadInventory(&inventory, &error) != ERROR_SUCCESS) return rackctl::Fail(error);
  // The inventory is moved into the document and must not be used after this line.
  Json document = rackinv::InventoryDocument(std::move(inventory));
  document["formatVersion"] = kShowFormatVersion;
  // Has to come before the output: both PrintInventory and RenderRackSvg look at "host" to warn of
  // stale data.
  document["host"] = rackctl::HostJson(rackctl::ReadHostView());
  if (!svgPath.empty()) {
    std::string svg = rackctl::RenderRackSvg(document);
    if (svgPath == "-") {
      std::fwrite(svg.data(), 1, svg.size(), stdout);
      return 0;
    }
    // An existing file is emptied at this point. The picture was rendered before, so an exception
    // while rendering leaves the old file as it was.
    FILE* file = std::fopen(svgPath.c_str(), "wb");
    if (file == nullptr)
      return rackctl::Fail("cannot write " + svgPath + ": " + std::strerror(errno));
    bool written = std::fwrite(svg.data(), 1, svg.size(), file) == svg.size();
    // fclose stands first so that it runs even after a short write; with the operands swapped, &&
    // would skip it and leave the file open. Its result counts because buffered data may be
    // written out only on closing, and a full disk may show up only then.
    written = std::fclose(file) == 0 && written;
    if (!written) return rackctl::Fail("cannot write " + svgPath + ": " + std::strerror(errno));
  } else if (json) {
    std::printf("%s\n", document.dump(2).c_str());
  } else {
    PrintInventory(document);
  }
  return 0;
}

}  // namespace

RACKCTL_VERB("show",
             "[--json | --svg FILE]  the published inventory, decoded: enclosures, fuses, FRUs, "
             "blade, connectors, power enclosures and supplies, asset, condition; or a "
             "picture of the rack",
             RunShow, "Reads the data areas from the store; needs no running host.",
             {{"--json", "one JSON document (keys in docs/rackctl-show.md) instead of tables"},
              {"--svg FILE",
               "write a picture of the rack (SVG) to FILE, each part in its "
               "condition's colour, the agent's own blade marked"}});
