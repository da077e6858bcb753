// rackctl show [--json]: the published inventory, decoded from the data areas of the
// store. The published bytes are the only source, so it reads a store written by any
// build; the record layouts come from the agent's record header, whose offsets are
// checked at compile time, and every value is checked against its record size before a
// byte of it is read. Keys of the JSON form: docs/rackctl-show.md.
#include <strings.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "../../agent/core/table_records.h"
#include "rack_platform.h"
#include "rackagent.h"
#include "rackctl.h"

namespace {

constexpr const char* kRackKey = "SYSTEM\\OrvaneServer\\Rack";

// ---- decoding ------------------------------------------------------------------------------
int32_t Int32At(const std::vector<uint8_t>& data, size_t offset) {
  uint32_t v = uint32_t(data[offset]) | uint32_t(data[offset + 1]) << 8 |
               uint32_t(data[offset + 2]) << 16 | uint32_t(data[offset + 3]) << 24;
  return static_cast<int32_t>(v);
}

// A fixed-width text up to its first NUL, its single-byte characters read as Latin-1.
std::string TextAt(const std::vector<uint8_t>& data, size_t offset, size_t width) {
  std::string out;
  for (size_t i = 0; i < width; ++i) {
    uint8_t c = data[offset + i];
    if (c == 0) break;
    if (c < 0x80) {
      out += char(c);
    } else {
      out += char(0xC0 | (c >> 6));
      out += char(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::string HexAt(const std::vector<uint8_t>& data, size_t offset, size_t width) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < width; ++i) {
    out += digits[data[offset + i] >> 4];
    out += digits[data[offset + i] & 0xF];
  }
  return out;
}

// Every published field of the record, in record order; reserved and no-value fields
// are left out.
nlohmann::ordered_json DecodeRecord(const RecordLayout& layout, const std::string& valueName,
                                    const std::vector<uint8_t>& data) {
  nlohmann::ordered_json record;
  record["value"] = valueName;
  for (DWORD i = 0; i < layout.fieldCount; ++i) {
    const RecordField& f = layout.fields[i];
    switch (f.kind) {
      case RECORD_FIELD_Int:
        record[f.name] = Int32At(data, f.offset);
        break;
      case RECORD_FIELD_Byte:
        record[f.name] = data[f.offset];
        break;
      case RECORD_FIELD_Text:
        record[f.name] = TextAt(data, f.offset, f.width);
        break;
      case RECORD_FIELD_Hex:
        record[f.name] = HexAt(data, f.offset, f.width);
        break;
      case RECORD_FIELD_Reserved:
      case RECORD_FIELD_NoValue:
        break;
    }
  }
  return record;
}

// ---- reading the store ----------------------------------------------------------------------
struct StoredValue {
  std::string name;
  DWORD type = 0;
  std::vector<uint8_t> data;
};

// Every value of an open key, in enumeration order. False with *status on failure.
bool ReadValues(HKEY key, std::vector<StoredValue>* values, LSTATUS* status) {
  for (DWORD index = 0;; ++index) {
    char name[256];
    DWORD nameSize = sizeof(name);
    DWORD type = 0;
    DWORD dataSize = 0;
    LSTATUS s = RegEnumValueA(key, index, name, &nameSize, nullptr, &type, nullptr, &dataSize);
    if (s == ERROR_NO_MORE_ITEMS) return true;
    if (s != ERROR_SUCCESS) {
      *status = s;
      return false;
    }
    StoredValue value;
    value.name.assign(name, nameSize);
    value.type = type;
    value.data.resize(dataSize);
    DWORD got = dataSize;
    s = RegQueryValueExA(key, value.name.c_str(), nullptr, &value.type,
                         value.data.empty() ? nullptr : value.data.data(), &got);
    if (s != ERROR_SUCCESS) {
      *status = s;
      return false;
    }
    value.data.resize(got);
    values->push_back(std::move(value));
  }
}

// The index of a value named word + three upper-case hex digits, or -1.
int ValueIndex(const std::string& name, const std::string& word) {
  if (name.size() != word.size() + 3 || name.compare(0, word.size(), word) != 0) return -1;
  int index = 0;
  for (size_t i = word.size(); i < name.size(); ++i) {
    char c = name[i];
    int digit = (c >= '0' && c <= '9') ? c - '0' : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
    if (digit < 0) return -1;
    index = index * 16 + digit;
  }
  return index;
}

std::string StatusText(LSTATUS status) {
  switch (status) {
    case ERROR_FILE_NOT_FOUND:
      return "not found";
    case ERROR_ACCESS_DENIED:
      return "access denied";
    default:
      return "status " + std::to_string(status);
  }
}

struct Inventory {
  nlohmann::ordered_json mibStats;  // null when not published
  nlohmann::ordered_json tables = nlohmann::ordered_json::object();
  nlohmann::ordered_json problems = nlohmann::ordered_json::array();
};

void AddProblem(Inventory* inventory, const std::string& key, const std::string& value,
                const std::string& message) {
  inventory->problems.push_back({{"key", key}, {"value", value}, {"message", message}});
}

// Reads the rack key and every data area. Returns 0, or an exit status after printing
// why nothing could be read.
int ReadInventory(Inventory* inventory) {
  HKEY rack = nullptr;
  LSTATUS status = RegOpenKeyExA(HKEY_LOCAL_MACHINE, kRackKey, 0, KEY_READ, &rack);
  if (status != ERROR_SUCCESS) {
    return rackctl::Fail(std::string("cannot open HKEY_LOCAL_MACHINE\\") + kRackKey + ": " +
                         StatusText(status) + " (has the agent been started in this root?)");
  }
  std::vector<StoredValue> rackValues;
  if (!ReadValues(rack, &rackValues, &status)) {
    RegCloseKey(rack);
    return rackctl::Fail(std::string("cannot read ") + kRackKey + ": " + StatusText(status));
  }
  for (const StoredValue& v : rackValues) {
    // Value names compare case-insensitively in the store.
    if (strcasecmp(v.name.c_str(), STATUS_VALUE_MIB_STATS) != 0) continue;
    if (v.type != REG_BINARY || v.data.size() != MIB_STATS_SIZE) {
      AddProblem(inventory, kRackKey, v.name, "expected 6 bytes of REG_BINARY");
      continue;
    }
    uint32_t timeout = uint32_t(v.data[2]) | uint32_t(v.data[3]) << 8 | uint32_t(v.data[4]) << 16 |
                       uint32_t(v.data[5]) << 24;
    inventory->mibStats = {
        {"marker", v.data[0]}, {"overallCondition", v.data[1]}, {"timeoutSeconds", timeout}};
  }
  for (const RecordLayout& table : kRecordLayouts) {
    std::string path = std::string(kRackKey) + "\\" + table.word;
    nlohmann::ordered_json& records = inventory->tables[table.word];
    records = nlohmann::ordered_json::array();
    HKEY area = nullptr;
    status = RegOpenKeyExA(rack, table.word, 0, KEY_READ, &area);
    if (status != ERROR_SUCCESS) {
      AddProblem(inventory, path, "", "cannot open the data area: " + StatusText(status));
      continue;
    }
    std::vector<StoredValue> values;
    if (!ReadValues(area, &values, &status)) {
      AddProblem(inventory, path, "", "cannot read the data area: " + StatusText(status));
    }
    RegCloseKey(area);
    std::map<int, const StoredValue*> ordered;
    for (const StoredValue& v : values) {
      int index = ValueIndex(v.name, table.word);
      if (index < 0) {
        AddProblem(inventory, path, v.name, "not a record value of this area");
      } else if (v.type != REG_BINARY || v.data.size() != table.size) {
        AddProblem(inventory, path, v.name,
                   "expected " + std::to_string(table.size) + " bytes of REG_BINARY, found " +
                       std::to_string(v.data.size()) + " bytes of type " + std::to_string(v.type));
      } else {
        ordered[index] = &v;
      }
    }
    for (const auto& [index, v] : ordered) {
      records.push_back(DecodeRecord(table, v->name, v->data));
    }
  }
  RegCloseKey(rack);
  return 0;
}

// ---- the readable form ---------------------------------------------------------------------
std::string Named(int64_t value, std::initializer_list<std::pair<int64_t, const char*>> names) {
  for (const auto& [v, name] : names) {
    if (v == value) return name;
  }
  return value == -1 ? "-" : std::to_string(value);
}

std::string ConditionText(int64_t value) {
  return Named(value, {{1, "other"}, {2, "ok"}, {3, "degraded"}, {4, "failed"}});
}
std::string PresenceText(int64_t value) {
  return Named(value, {{2, "absent"}, {3, "present"}});
}
std::string SwitchText(int64_t value) {
  return Named(value, {{0, "unknown"}, {3, "on"}, {4, "off"}});
}
std::string NumberText(int64_t value) {
  return value == -1 ? "-" : std::to_string(value);
}

std::string Hex16(int64_t value) {
  char text[16];
  std::snprintf(text, sizeof(text), "0x%04llx", static_cast<unsigned long long>(value));
  return text;
}

using Row = std::vector<std::string>;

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
      if (i + 1 < row.size()) line += std::string(widths[i] - row[i].size() + 1, ' ');
    }
    std::printf("%s\n", line.c_str());
  };
  print(header);
  for (const Row& row : rows) print(row);
}

using Json = nlohmann::ordered_json;

std::string S(const Json& record, const char* field) {
  return record[field].get<std::string>();
}
int64_t I(const Json& record, const char* field) {
  return record[field].get<int64_t>();
}

void PrintInventory(const Json& document) {
  const Json& tables = document["tables"];
  if (document["overallCondition"].is_null()) {
    std::printf("Overall condition: not published\n");
  } else {
    std::printf("Overall condition: %s (%lld), poll timeout %lld s\n",
                ConditionText(document["overallCondition"].get<int64_t>()).c_str(),
                static_cast<long long>(document["overallCondition"].get<int64_t>()),
                static_cast<long long>(document["mibStats"]["timeoutSeconds"].get<int64_t>()));
  }

  std::vector<Row> rows;
  for (const Json& r : tables["Asset"]) {
    rows.push_back(
        {S(r, "rackAttribute2"), S(r, "rackAttribute5"), NumberText(I(r, "lastAlertNumber"))});
  }
  PrintTable("Asset", {"RACK NAME (ATTR 2)", "ATTR 5", "LAST ALERT"}, rows);

  rows.clear();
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
  for (const std::string& arg : args) {
    if (arg == "--json") {
      json = true;
    } else {
      return rackctl::UsageError("show: unknown argument " + arg);
    }
  }
  if (int missing = rackctl::OpenStoreForReading(); missing != 0) return missing;
  Inventory inventory;
  int status = ReadInventory(&inventory);
  if (status != 0) return status;
  Json document;
  document["overallCondition"] =
      inventory.mibStats.is_null() ? Json() : inventory.mibStats["overallCondition"];
  document["mibStats"] = inventory.mibStats;
  document["tables"] = inventory.tables;
  document["problems"] = inventory.problems;
  if (json) {
    std::printf("%s\n", document.dump(2).c_str());
  } else {
    PrintInventory(document);
  }
  return 0;
}

}  // namespace

RACKCTL_VERB("show",
             "[--json]  the published inventory, decoded: enclosures, fuses, FRUs, "
             "blade, connectors, power enclosures and supplies, asset, condition",
             RunShow);
