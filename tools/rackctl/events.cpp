// rackctl events [--json]: the event log of the instance root, oldest first, one line per
// record as a hardware event list shows it: time, severity, the identifier's name, the
// part concerned and its condition in words. Raw data that carries a published record
// (a trap record's area number, length and record bytes) is decoded as `rackctl show`
// decodes that record; the line takes the part and the condition from it.
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "eventlog_query.h"
#include "inventory.h"
#include "rack_identifiers.h"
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

// What the line of a record says: the identifier's name (null when the agent does not
// list it), the part concerned and the condition, in words.
struct RecordWords {
  const RackIdentifier* row = nullptr;
  std::string name;       // the row's name, or the identifier in hex
  std::string part;       // "BLENC-01 bay 3", "enclosure 0x0040"; "" when none
  std::string condition;  // what the record says
};

std::string Quoted(const std::string& text) {
  return '"' + PrintableText(text) + '"';
}

// The enclosure a trap record concerns: its list name, else its bus address.
std::string EnclosureText(const rackinv::Json& fields) {
  std::string name = rackinv::TextField(fields, "listName");
  if (!name.empty()) return PrintableText(name);
  int64_t address = rackinv::IntField(fields, "busAddress");
  if (address < 0) return "an unnamed enclosure";
  char buf[32];
  std::snprintf(buf, sizeof buf, "enclosure 0x%04X", static_cast<unsigned>(address));
  return buf;
}

const char* PresenceWords(int64_t present) {
  return present == 3 ? "present" : present == 2 ? "absent" : "presence unknown";
}

RecordWords Describe(const EventRecord& r, const nlohmann::ordered_json& record) {
  RecordWords w;
  w.row = FindRackIdentifier(r.id);
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(r.id));
  w.name = w.row != nullptr ? w.row->name : hex;
  std::string meaning = w.row != nullptr ? w.row->meaning : "";
  bool blade = w.row != nullptr && w.row->kind == RackIdentifierKind::BladeTrap;
  bool enclosure = w.row != nullptr && w.row->kind == RackIdentifierKind::EnclosureTrap;
  const std::string table = record.is_object() ? record["table"].get<std::string>() : "";
  if (blade && table == "ServerBlade") {
    const rackinv::Json& f = record["fields"];
    w.part = EnclosureText(f) + " bay " + std::to_string(rackinv::IntField(f, "bayNumber"));
    std::string faults;
    for (int n = 1; n <= 4; ++n) {
      if (rackinv::IntField(f, ("faultFlag" + std::to_string(n)).c_str()) > 0)
        faults += (faults.empty() ? "" : ", ") + std::to_string(n);
    }
    w.condition = meaning + "; blade " + PresenceWords(rackinv::IntField(f, "present")) +
                  (faults.empty() ? "" : ", faults " + faults + " reported before") + ", alert " +
                  std::to_string(rackinv::IntField(f, "lastAlertNumber"));
    return w;
  }
  if (enclosure && table == "CommonEnclosure") {
    const rackinv::Json& f = record["fields"];
    w.part = EnclosureText(f);
    w.condition = meaning + "; presence event " +
                  std::to_string(rackinv::IntField(f, "presenceEvent")) + ", alert " +
                  std::to_string(rackinv::IntField(f, "lastAlertNumber"));
    return w;
  }
  // A report: its meaning, its string and its code; anything else: its strings.
  if (w.row != nullptr && w.row->kind == RackIdentifierKind::Report) {
    uint32_t code = 0;
    if (r.data.size() == 4)
      code = r.data[0] | (r.data[1] << 8) | (r.data[2] << 16) | (uint32_t(r.data[3]) << 24);
    w.condition = meaning + (r.strings.empty() ? "" : ": " + Quoted(r.strings[0])) + " (code " +
                  std::to_string(code) + ")";
    return w;
  }
  w.condition = meaning;
  for (const auto& s : r.strings) w.condition += (w.condition.empty() ? "" : " ") + Quoted(s);
  return w;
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
      nlohmann::ordered_json record = RawRecord(r.data);
      RecordWords w = Describe(r, record);
      nlohmann::ordered_json strings = nlohmann::ordered_json::array();
      for (const auto& s : r.strings) strings.push_back(JsonSafeText(s));
      list.push_back(
          {{"time", r.time},
           {"source", JsonSafeText(r.source)},
           {"type", r.type},
           {"category", r.category},
           {"id", r.id},
           {"strings", strings},
           {"data", HexBytes(r.data)},
           {"record", record},
           {"severity", EventTypeName(r.type)},
           {"name", w.row != nullptr ? nlohmann::ordered_json(w.row->name) : nullptr},
           {"part", w.part.empty() ? nullptr : nlohmann::ordered_json(JsonSafeText(w.part))},
           {"condition", JsonSafeText(w.condition)}});
    }
    std::printf("%s\n", list.dump(2).c_str());
    return 0;
  }

  if (records.empty()) {
    std::printf("no event-log records\n");
    return 0;
  }
  std::printf("%-20s  %-11s  %-22s  %-20s  %s\n", "TIME", "SEVERITY", "EVENT", "PART", "CONDITION");
  for (const auto& r : records) {
    RecordWords w = Describe(r, RawRecord(r.data));
    std::printf("%-20s  %-11s  %-22s  %-20s  %s\n", FormatUtc(r.time).c_str(),
                EventTypeName(r.type), w.name.c_str(), w.part.empty() ? "-" : w.part.c_str(),
                w.condition.c_str());
  }
  return 0;
}

}  // namespace
}  // namespace rackctl

RACKCTL_VERB("events", "[--json]  the event log, oldest first, one line per record",
             rackctl::RunEvents,
             "Each line: the time (UTC), the severity (error, warning, information, success), "
             "the identifier's name (TRAP_BLADE_FAULT_1, REPORT_WAIT_FAILED; the identifier in "
             "hex when the agent does not list it), the part concerned (the enclosure's list "
             "name and the bay) and its condition, decoded from the record that a trap carries; "
             "a report shows its meaning, string and code.",
             {{"--json",
               "one JSON array: time, source, type, category, id, strings, data, record (the "
               "carried record decoded, or null), severity, name, part, condition"}});
