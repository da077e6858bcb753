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
#include "table_records.h"

namespace {

// 2: the "host" object (the running host's view: stale or current, its last poll).
constexpr int kShowFormatVersion = 2;

// ---- the readable form ---------------------------------------------------------------------
std::string ConditionText(int64_t value) {
  return rackinv::FieldWords("CommonEnclosure", {{"condition", value}}, "condition");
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

void PrintInventory(const Json& document) {
  const Json& tables = document["tables"];
  const Json& host = document["host"];
  std::string state = host["dataState"].get<std::string>();
  if (host["stale"].get<bool>()) {
    std::printf("DATA MAY BE STALE (%s): %s\n", state.c_str(),
                host["staleReason"].get<std::string>().c_str());
  } else if (host.contains("publicationAgeMs")) {
    std::printf("Published %s ago by rack-host (pid %lld)\n",
                rackctl::FormatAge(host["publicationAgeMs"].get<int64_t>()).c_str(),
                static_cast<long long>(host["pid"].get<int64_t>()));
  }
  if (document["overallCondition"].is_null()) {
    std::printf("Overall condition: not published\n");
  } else {
    // Only current data tells the condition; otherwise the store's value is shown as what
    // it is: the last one published, or a start value before any publication.
    std::string published = ConditionText(document["overallCondition"].get<int64_t>());
    std::string condition = state == "current" ? published
                            : state == "stale" ? "stale (last published " + published + ")"
                                               : "unknown (the store holds " + published + ")";
    std::printf("Overall condition: %s, poll timeout %s\n", condition.c_str(),
                rackinv::FieldWords("mibStats", document["mibStats"], "timeoutSeconds").c_str());
  }

  // Each column is a field, in words by its meaning in the record layout.
  struct Column {
    const char* header;
    const char* field;
    bool hex = false;  // a bus address
  };
  auto print = [&](const char* title, const char* table, std::initializer_list<Column> columns) {
    Row header;
    for (const Column& c : columns) header.push_back(c.header);
    std::vector<Row> rows;
    for (const Json& r : tables[table]) {
      Row& row = rows.emplace_back();
      for (const Column& c : columns)
        row.push_back(c.hex ? Hex16(I(r, c.field)) : rackinv::FieldWords(table, r, c.field));
    }
    PrintTable(title, header, rows);
  };
  print("Asset", "Asset",
        {{"RACK NAME (ATTR 2)", "rackAttribute2"},
         {"ATTR 5", "rackAttribute5"},
         {"LAST ALERT", "lastAlertNumber"}});
  print("Enclosures", "CommonEnclosure",
        {{"ENC", "enclosureIndex"},
         {"NAME", "listName"},
         {"PRODUCT", "productName"},
         {"PART", "partNumber"},
         {"REV", "revision"},
         {"ADDRESS", "busAddress", true},
         {"TYPE", "typeCodeText"},
         {"CONDITION", "condition"},
         {"SWITCH", "switchState"},
         {"PRESENCE ALERT", "presenceEvent"},
         {"ATTR 3", "enclosureAttribute3"},
         {"LINK 1", "link1ListName"},
         {"LINK 2", "link2ListName"}});
  print("Server enclosure", "ServerEnclosure",
        {{"ENC", "enclosureIndex"},
         {"NAME", "listName"},
         {"BAYS", "bladeBayCount"},
         {"ROWS", "rowCount"},
         {"PER ROW", "baysPerRow"}});
  print("Server blade", "ServerBlade",
        {{"ENC", "enclosureIndex"},
         {"BAY", "bayNumber"},
         {"OWN BAY", "ownBay"},
         {"PRODUCT ID", "productId"},
         {"SERIAL", "systemSerialNumber"},
         {"UUID", "systemUuid"},
         {"PART", "partNumber"},
         {"PRODUCT PART", "productPartNumber"},
         {"CONDITION", "condition"}});
  print("Fuses", "CommonEnclosureFuse",
        {{"ENC", "enclosureIndex"},
         {"#", "fuseIndex"},
         {"LABEL", "label"},
         {"CONDITION", "condition"}});
  print("Field-replaceable units", "CommonEnclosureFru",
        {{"ENC", "enclosureIndex"},
         {"#", "fruIndex"},
         {"LABEL", "label"},
         {"PRODUCT", "productName"},
         {"PART", "partNumber"},
         {"SERIAL", "serialNumber"},
         {"CUSTOM 1", "custom1Text"},
         {"CUSTOM 2", "custom2Text"}});
  print("Network connectors", "NetConnector",
        {{"ENC", "enclosureIndex"},
         {"#", "connectorIndex"},
         {"LABEL", "label"},
         {"PRESENT", "present"},
         {"SIDE STATUS", "sideStatus"},
         {"PRODUCT", "productName"},
         {"SERIAL", "serialNumber"},
         {"PART", "partNumber"}});
  // The enclosures report readings, levels and the supply rating without a unit.
  print("Power enclosures (rating as the enclosure reports it, no unit)", "PowerEnclosure",
        {{"ENC", "enclosureIndex"},
         {"NAME", "listName"},
         {"CONDITION", "condition"},
         {"STATE A", "stateA"},
         {"STATE B", "stateB"},
         {"RATING", "supplyRating"},
         {"PART", "partNumber"},
         {"BOARD", "boardString4"}});
  print("Power supplies (readings and levels as the supplies report them, no unit)", "PowerSupply",
        {{"ENC", "enclosureIndex"},
         {"BAY", "bayNumber"},
         {"PRESENT", "present"},
         {"CONDITION", "condition"},
         {"STATUS", "supplyStatus"},
         {"READING A", "readingA"},
         {"READING B", "readingB"},
         {"LEVEL A", "levelA"},
         {"LEVEL B", "levelB"},
         {"REV", "revision"},
         {"SERIAL", "serialNumber"},
         {"PART", "productPartNumber"}});

  for (const char* word : {"CommonEnclosureTemp", "CommonEnclosureFan"}) {
    if (!tables[word].empty()) {
      std::printf("\n%s: %zu records\n", word, tables[word].size());
    }
  }
  if (!document["problems"].empty()) {
    std::printf("\nProblems\n");
    for (const Json& p : document["problems"]) {
      std::printf("  %s%s%s: %s\n", S(p, "key").c_str(), S(p, "value").empty() ? "" : " ",
                  S(p, "value").c_str(), S(p, "message").c_str());
    }
  }
}

int RunShow(const std::vector<std::string>& args) {
  bool json = false;
  std::string svgPath;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--json") {
      json = true;
    } else if (arg == "--svg") {
      if (i + 1 >= args.size() || args[i + 1].empty())
        return rackctl::UsageError("show: --svg needs a file name (- for standard output)");
      svgPath = args[++i];
    } else {
      return rackctl::UsageError("show: unknown argument " + arg);
    }
  }
  if (json && !svgPath.empty()) return rackctl::UsageError("show: --json or --svg, not both");
  if (int missing = rackctl::OpenStoreForReading(); missing != 0) return missing;
  rackinv::Inventory inventory;
  std::string error;
  if (rackinv::ReadInventory(&inventory, &error) != ERROR_SUCCESS) return rackctl::Fail(error);
  Json document = rackinv::InventoryDocument(std::move(inventory));
  document["formatVersion"] = kShowFormatVersion;
  document["host"] = rackctl::HostJson(rackctl::ReadHostView());
  // The condition in words, as far as it is known: a name only for current data.
  const Json& code = document["overallCondition"];
  const char* name =
      code.is_number_integer()
          ? rackinv::FieldCodeWord("CommonEnclosure", "condition", code.get<int64_t>())
          : nullptr;
  document["overallConditionName"] = code.is_null() ? Json()
                                     : document["host"]["dataState"] != "current"
                                         ? document["host"]["dataState"]
                                     : name != nullptr ? Json(name)
                                                       : Json();
  if (!svgPath.empty()) {
    std::string svg = rackctl::RenderRackSvg(document);
    if (svgPath == "-") {
      std::fwrite(svg.data(), 1, svg.size(), stdout);
      return 0;
    }
    FILE* file = std::fopen(svgPath.c_str(), "wb");
    if (file == nullptr)
      return rackctl::Fail("cannot write " + svgPath + ": " + std::strerror(errno));
    bool written = std::fwrite(svg.data(), 1, svg.size(), file) == svg.size();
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
