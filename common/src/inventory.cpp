// Reading and decoding the published inventory (inventory.h). The record layouts come
// from the agent's record header, whose offsets are checked at compile time, and every
// value is checked against its record size before a byte of it is read.
#include "inventory.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "data_areas.h"
#include "publication.h"
#include "rackagent.h"
#include "table_records.h"

namespace rackinv {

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

// True when no two published fields of a layout share a name (nor take "value"), so a
// decoded record appends its fields without looking for one of the same name.
constexpr bool PublishedNamesUnique() {
  for (const RecordLayout& layout : kRecordLayouts) {
    for (DWORD i = 0; i < layout.fieldCount; ++i) {
      const RecordField& f = layout.fields[i];
      if (f.kind == RECORD_FIELD_Reserved || f.kind == RECORD_FIELD_NoValue) continue;
      if (std::string_view(f.name) == "value") return false;
      for (DWORD j = 0; j < i; ++j) {
        const RecordField& g = layout.fields[j];
        if (g.kind != RECORD_FIELD_Reserved && g.kind != RECORD_FIELD_NoValue &&
            std::string_view(f.name) == std::string_view(g.name))
          return false;
      }
    }
  }
  return true;
}
static_assert(PublishedNamesUnique(), "a record's published field names must be unique");

// True when no field is named as the name of a coded field ("condition" + "Name").
constexpr bool CodeNamesFree() {
  for (const RecordLayout& layout : kRecordLayouts) {
    for (DWORD i = 0; i < layout.fieldCount; ++i) {
      const RecordField& f = layout.fields[i];
      if (f.meaning->codeCount == 0) continue;
      std::string_view coded(f.name);
      for (DWORD j = 0; j < layout.fieldCount; ++j) {
        std::string_view other(layout.fields[j].name);
        if (other.size() == coded.size() + 4 && other.substr(0, coded.size()) == coded &&
            other.substr(coded.size()) == "Name")
          return false;
      }
    }
  }
  return true;
}
static_assert(CodeNamesFree(), "a coded field's name, with \"Name\" added, must be free");

// Every published field of the record, in record order; reserved and no-value fields
// are left out.
Json DecodeRecord(const RecordLayout& layout, const std::string& valueName,
                  const std::vector<uint8_t>& data) {
  Json record = Json::object();
  // Appended in order: the names are unique (above), and operator[] would look each one up.
  auto& fields = record.get_ref<Json::object_t&>();
  fields.reserve(layout.fieldCount + 1);
  auto add = [&fields](const char* name, Json value) {
    fields.Json::object_t::Container::emplace_back(name, std::move(value));
  };
  add("value", valueName);
  for (DWORD i = 0; i < layout.fieldCount; ++i) {
    const RecordField& f = layout.fields[i];
    switch (f.kind) {
      case RECORD_FIELD_Int:
        add(f.name, Int32At(data, f.offset));
        break;
      case RECORD_FIELD_Byte:
        add(f.name, data[f.offset]);
        break;
      case RECORD_FIELD_Text:
        add(f.name, TextAt(data, f.offset, f.width));
        break;
      case RECORD_FIELD_Hex:
        add(f.name, HexAt(data, f.offset, f.width));
        break;
      case RECORD_FIELD_Reserved:
      case RECORD_FIELD_NoValue:
        break;
    }
  }
  return record;
}

// The members of the "mibStats" object, with their meanings as the record layouts give
// theirs.
constexpr RecordField kMibStatsFields[] = {
    {"marker", 0, 1, RECORD_FIELD_Byte, &kFieldMeaningPlain},
    {"overallCondition", MIB_STATS_CONDITION_OFFSET, 1, RECORD_FIELD_Byte, &kFieldMeaningCondition},
    {"timeoutSeconds", MIB_STATS_TIMEOUT_OFFSET, 4, RECORD_FIELD_Int, &kFieldMeaningSeconds},
};
constexpr RecordLayout kMibStatsLayout = {"mibStats", MIB_STATS_SIZE, kMibStatsFields,
                                          DWORD(std::size(kMibStatsFields))};

// ---- reading the store ----------------------------------------------------------------------
void AddProblem(Inventory* inventory, const std::string& key, const std::string& value,
                const std::string& message) {
  inventory->problems.push_back({{"key", key}, {"value", value}, {"message", message}});
}

}  // namespace

LSTATUS ReadInventory(Inventory* inventory, std::string* error) {
  *inventory = Inventory();
  inventory->tables = ObjectWithRoom(std::size(kRecordLayouts));
  Publication publication;
  LSTATUS status = ReadPublication(&publication, error);
  if (status != ERROR_SUCCESS) return status;
  inventory->lastWrite = publication.lastWrite;
  if (const StoredValue* v = FindValue(publication.rackValues, STATUS_VALUE_MIB_STATS)) {
    if (v->type != REG_BINARY || v->data.size() != MIB_STATS_SIZE) {
      AddProblem(inventory, kRackKey, v->name, "expected 6 bytes of REG_BINARY");
    } else {
      uint32_t timeout = uint32_t(v->data[2]) | uint32_t(v->data[3]) << 8 |
                         uint32_t(v->data[4]) << 16 | uint32_t(v->data[5]) << 24;
      inventory->mibStats = {
          {"marker", v->data[0]}, {"overallCondition", v->data[1]}, {"timeoutSeconds", timeout}};
    }
  }
  for (size_t i = 0; i < publication.areas.size(); ++i) {
    const StoredArea& area = publication.areas[i];
    const RecordLayout& layout = kRecordLayouts[i];
    std::string path = std::string(kRackKey) + "\\" + area.word;
    Json& records = inventory->tables[area.word];
    records = Json::array();
    if (area.status != ERROR_SUCCESS) {
      AddProblem(
          inventory, path, "",
          std::string(area.opened ? "cannot read the data area: " : "cannot open the data area: ") +
              StatusText(area.status));
      if (inventory->areaStatus == ERROR_SUCCESS) inventory->areaStatus = area.status;
    }
    auto ordered = AreaRecords(area, [&](const StoredValue& v, const std::string& why) {
      AddProblem(inventory, path, v.name, why);
    });
    for (const auto& [index, position] : ordered) {
      const StoredValue& v = area.values[position];
      records.push_back(DecodeRecord(layout, v.name, v.data));
    }
  }
  return ERROR_SUCCESS;
}

namespace {

const char* CodeName(const FieldMeaning& meaning, int64_t code) {
  return code < 0 || code > 0xFFFFFFFFLL ? nullptr : FieldCodeName(meaning, DWORD(code));
}

const char* CodeName(const FieldMeaning& meaning, const Json& value) {
  return value.is_number_integer() ? CodeName(meaning, value.get<int64_t>()) : nullptr;
}

const RecordField* FindField(std::string_view table, std::string_view field) {
  auto in = [&](const RecordLayout& layout) -> const RecordField* {
    if (layout.word != table) return nullptr;
    for (DWORD i = 0; i < layout.fieldCount; ++i) {
      if (layout.fields[i].name == field) return &layout.fields[i];
    }
    return nullptr;
  };
  for (const RecordLayout& layout : kRecordLayouts) {
    if (const RecordField* f = in(layout)) return f;
  }
  return in(kMibStatsLayout);
}

Json UnitsObject() {
  Json units = Json::object();
  auto add = [&](const RecordLayout& layout) {
    Json fields = Json::object();
    for (DWORD i = 0; i < layout.fieldCount; ++i) {
      const RecordField& f = layout.fields[i];
      if (f.meaning->unit[0] != '\0') fields[f.name] = f.meaning->unit;
    }
    if (!fields.empty()) units[layout.word] = std::move(fields);
  };
  for (const RecordLayout& layout : kRecordLayouts) add(layout);
  add(kMibStatsLayout);
  return units;
}

}  // namespace

Json InventoryDocument(Inventory&& inventory) {
  // Its own members, and room for what the tools add (a format version, the host).
  Json document = ObjectWithRoom(10);
  document["overallCondition"] =
      inventory.mibStats.is_null() ? Json() : inventory.mibStats["overallCondition"];
  document["mibStats"] = std::move(inventory.mibStats);
  for (const RecordLayout& layout : kRecordLayouts) {
    Json& records = inventory.tables[layout.word];
    for (Json& record : records) {
      for (DWORD i = 0; i < layout.fieldCount; ++i) {
        const RecordField& f = layout.fields[i];
        if (f.meaning->codeCount == 0 || !record.contains(f.name)) continue;
        const char* name = CodeName(*f.meaning, record[f.name]);
        record[std::string(f.name) + "Name"] = name != nullptr ? Json(name) : Json();
      }
    }
  }
  document["tables"] = std::move(inventory.tables);
  document["units"] = UnitsObject();
  document["storeLastWrite"] = inventory.lastWrite >= 0 ? Json(inventory.lastWrite) : Json();
  document["problems"] = std::move(inventory.problems);
  return document;
}

std::string FieldWords(const char* table, const Json& record, const char* field) {
  const RecordField* f = FindField(table, field);
  auto it = record.find(field);
  if (f == nullptr || it == record.end()) return "?";
  if (it->is_string()) return it->get<std::string>();
  if (!it->is_number_integer()) return "?";
  int64_t value = it->get<int64_t>();
  if (value == -1) return "-";
  std::string number = std::to_string(value);
  if (const char* name = CodeName(*f->meaning, value))
    return std::string(name) + " (" + number + ")";
  if (f->meaning->unit[0] != '\0') {
    std::string unit = f->meaning->unit;
    if (value == 1 && unit.back() == 's') unit.pop_back();  // "1 row"
    return number + " " + unit;
  }
  return number;
}

const char* FieldCodeWord(const char* table, const char* field, int64_t value) {
  const RecordField* f = FindField(table, field);
  return f != nullptr ? CodeName(*f->meaning, value) : nullptr;
}

Json ObjectWithRoom(size_t members) {
  Json object = Json::object();
  object.get_ref<Json::object_t&>().reserve(members);
  return object;
}

int64_t IntField(const Json& record, const char* field) {
  auto it = record.find(field);
  return it != record.end() && it->is_number_integer() ? it->get<int64_t>() : -1;
}

std::string TextField(const Json& record, const char* field) {
  auto it = record.find(field);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

const Json& TableRecords(const Json& tables, const char* table) {
  static const Json kNone = Json::array();
  if (!tables.is_object()) return kNone;
  auto it = tables.find(table);
  return it != tables.end() && it->is_array() ? *it : kNone;
}

bool DecodeAreaRecord(DWORD area, const std::vector<uint8_t>& data, std::string* table,
                      Json* fields) {
  const DataArea* found = FindDataArea(area);
  if (found == nullptr || data.size() != found->layout->size) return false;
  *table = found->word;
  *fields = DecodeRecord(*found->layout, "", data);
  fields->erase("value");
  return true;
}

}  // namespace rackinv
