// rackctl events [--json]: the event log of the instance root, oldest first. Raw data
// that carries a published record (a trap record's area number, length and record
// bytes) is decoded as `rackctl show` decodes that record.
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "eventlog_query.h"
#include "inventory.h"
#include "rackctl.h"

namespace rackctl {
namespace {

// The record in raw data of the form area (2 bytes), length (2 bytes), record: null
// when the data has another form.
nlohmann::ordered_json RawRecord(const std::vector<uint8_t>& data) {
  if (data.size() < 4) return nullptr;
  unsigned area = data[0] | (data[1] << 8);
  size_t length = data[2] | (data[3] << 8);
  if (data.size() != 4 + length) return nullptr;
  std::string table;
  rackinv::Json fields;
  if (!rackinv::DecodeAreaRecord(area, std::vector<uint8_t>(data.begin() + 4, data.end()), &table,
                                 &fields))
    return nullptr;
  return {{"area", area}, {"length", length}, {"table", table}, {"fields", fields}};
}

std::string FieldText(const nlohmann::ordered_json& value) {
  if (value.is_string()) return '"' + PrintableText(value.get<std::string>()) + '"';
  return value.dump();
}

int RunEvents(const std::vector<std::string>& args) {
  bool json = false;
  for (const auto& a : args) {
    if (a == "--json")
      json = true;
    else
      return UsageError("events: unknown argument " + a);
  }
  if (int missing = OpenStoreForReading(); missing != 0) return missing;
  std::vector<EventRecord> records;
  std::string error;
  if (!ReadEventLog(&records, &error)) return Fail(error);

  if (json) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& r : records) {
      nlohmann::ordered_json strings = nlohmann::ordered_json::array();
      for (const auto& s : r.strings) strings.push_back(JsonSafeText(s));
      list.push_back({{"time", r.time},
                      {"source", JsonSafeText(r.source)},
                      {"type", r.type},
                      {"category", r.category},
                      {"id", r.id},
                      {"strings", strings},
                      {"data", HexBytes(r.data)},
                      {"record", RawRecord(r.data)}});
    }
    std::printf("%s\n", list.dump(2).c_str());
    return 0;
  }

  if (records.empty()) {
    std::printf("no event-log records\n");
    return 0;
  }
  std::printf("%-20s  %-16s  %-11s  %8s  %-10s  %s\n", "TIME", "SOURCE", "TYPE", "CATEGORY", "ID",
              "STRINGS");
  for (const auto& r : records) {
    std::string strings;
    for (size_t i = 0; i < r.strings.size(); ++i) {
      if (i > 0) strings += ' ';
      strings += '"' + PrintableText(r.strings[i]) + '"';
    }
    std::printf("%-20s  %-16s  %-11s  %8u  0x%08X  %s  (data %zu bytes)\n",
                FormatUtc(r.time).c_str(), PrintableText(r.source).c_str(), EventTypeName(r.type),
                r.category, static_cast<unsigned>(r.id), strings.c_str(), r.data.size());
    nlohmann::ordered_json record = RawRecord(r.data);
    if (record.is_null()) continue;
    std::string fields;
    for (const auto& [name, value] : record["fields"].items()) {
      fields += ' ' + name + '=' + FieldText(value);
    }
    std::printf("    %s record (area %u, %zu bytes):%s\n",
                record["table"].get<std::string>().c_str(), record["area"].get<unsigned>(),
                record["length"].get<size_t>(), fields.c_str());
  }
  return 0;
}

}  // namespace
}  // namespace rackctl

RACKCTL_VERB("events", "[--json]  the event log, oldest first", rackctl::RunEvents, nullptr,
             {{"--json", "one JSON array (time, source, type, category, id, strings, data)"}});
