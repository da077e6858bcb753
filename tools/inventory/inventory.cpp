// Reading and decoding the published inventory (inventory.h). The record layouts come
// from the agent's record header, whose offsets are checked at compile time, and every
// value is checked against its record size before a byte of it is read.
#include "inventory.h"

#include <strings.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "../../agent/core/table_records.h"
#include "../../agent/publish/data_area_keys.h"
#include "rackagent.h"

namespace rackinv {

namespace {

constexpr const char* kServerKey = "SYSTEM\\OrvaneServer";
constexpr const char* kRackWord = "Rack";
// Only names the place in problem entries; the reading itself goes through ReadPublication.
constexpr const char* kRackKey = "SYSTEM\\OrvaneServer\\Rack";

// ---- decoding ------------------------------------------------------------------------------
int32_t Int32At(const std::vector<uint8_t>& data, size_t offset) {
  // Little-endian, whatever the host's byte order. Each byte is widened to unsigned before its
  // shift, so a top byte of 0x80 or more never shifts into a sign bit: FF FF FF FF gives -1.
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
      // Latin-1 codes from 0x80 up become two UTF-8 bytes, as JSON strings must be UTF-8: 0xE9
      // gives C3 A9.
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
    // High half first, so the byte 0x3A reads "3a".
    out += digits[data[offset + i] >> 4];
    out += digits[data[offset + i] & 0xF];
  }
  return out;
}

// Every published field of the record, in record order; reserved and no-value fields
// are left out.
Json DecodeRecord(const RecordLayout& layout, const std::string& valueName,
                  const std::vector<uint8_t>& data) {
  Json record;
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

// Seconds since 1970 of a registry write time (100 ns units since 1601).
int64_t UnixSeconds(const FILETIME& time) {
  constexpr int64_t kEpochDifference = 116444736000000000LL;
  int64_t ticks = int64_t(uint64_t(time.dwHighDateTime) << 32 | time.dwLowDateTime);
  return ticks < kEpochDifference ? -1 : (ticks - kEpochDifference) / 10000000;
}

// The newest write time among the subkeys of an open key whose names are in `words`
// (case-insensitive), or -1.
int64_t NewestSubkeyWrite(HKEY key, const std::vector<const char*>& words) {
  int64_t newest = -1;
  for (DWORD index = 0;; ++index) {
    char name[256];
    DWORD nameSize = sizeof(name);
    FILETIME written{};
    if (RegEnumKeyExA(key, index, name, &nameSize, nullptr, nullptr, nullptr, &written) !=
        ERROR_SUCCESS)
      break;
    for (const char* word : words) {
      if (strcasecmp(name, word) == 0) newest = std::max(newest, UnixSeconds(written));
    }
  }
  return newest;
}

// ---- reading the store ----------------------------------------------------------------------
void AddProblem(Inventory* inventory, const std::string& key, const std::string& value,
                const std::string& message) {
  inventory->problems.push_back({{"key", key}, {"value", value}, {"message", message}});
}

// Reads what lies below an open rack key into the inventory.
LSTATUS ReadRack(HKEY rack, Inventory* inventory, std::string* error) {
  std::vector<StoredValue> rackValues;
  LSTATUS status = ERROR_SUCCESS;
  if (!ReadValues(rack, &rackValues, &status)) {
    *error = std::string("cannot read ") + kRackKey + ": " + StatusText(status);
    return status;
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
  std::vector<const char*> words;
  for (const RecordLayout& table : kRecordLayouts) words.push_back(table.word);
  inventory->lastWrite = std::max(inventory->lastWrite, NewestSubkeyWrite(rack, words));
  for (const RecordLayout& table : kRecordLayouts) {
    std::string path = std::string(kRackKey) + "\\" + table.word;
    Json& records = inventory->tables[table.word];
    records = Json::array();
    HKEY area = nullptr;
    status = RegOpenKeyExA(rack, table.word, 0, KEY_READ, &area);
    if (status != ERROR_SUCCESS) {
      AddProblem(inventory, path, "", "cannot open the data area: " + StatusText(status));
      if (inventory->areaStatus == ERROR_SUCCESS) inventory->areaStatus = status;
      continue;
    }
    std::vector<StoredValue> values;
    if (!ReadValues(area, &values, &status)) {
      AddProblem(inventory, path, "", "cannot read the data area: " + StatusText(status));
      if (inventory->areaStatus == ERROR_SUCCESS) inventory->areaStatus = status;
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
  return ERROR_SUCCESS;
}

}  // namespace

LSTATUS ReadInventory(Inventory* inventory, std::string* error) {
  *inventory = Inventory();
  // The server key stays open while everything below it is read: the store keeps the
  // reads of one thread's open handles in one unit of work, a single snapshot.
  HKEY server = nullptr;
  HKEY rack = nullptr;
  LSTATUS status = RegOpenKeyExA(HKEY_LOCAL_MACHINE, kServerKey, 0, KEY_READ, &server);
  if (status == ERROR_SUCCESS) status = RegOpenKeyExA(server, kRackWord, 0, KEY_READ, &rack);
  if (status != ERROR_SUCCESS) {
    if (server != nullptr) RegCloseKey(server);
    *error = std::string("cannot open HKEY_LOCAL_MACHINE\\") + kRackKey + ": " +
             StatusText(status) + " (has the agent been started in this root?)";
    return status;
  }
  inventory->lastWrite = NewestSubkeyWrite(server, {kRackWord});
  status = ReadRack(rack, inventory, error);
  RegCloseKey(rack);
  LSTATUS closed = RegCloseKey(server);
  if (status == ERROR_SUCCESS && closed != ERROR_SUCCESS) {
    *error = std::string("cannot read ") + kRackKey + ": " + StatusText(closed);
    status = closed;
  }
  return status;
}

Json InventoryDocument(const Inventory& inventory) {
  Json document;
  document["overallCondition"] =
      inventory.mibStats.is_null() ? Json() : inventory.mibStats["overallCondition"];
  document["mibStats"] = inventory.mibStats;
  document["tables"] = inventory.tables;
  document["problems"] = inventory.problems;
  return document;
}

int64_t IntField(const Json& record, const char* field) {
  auto it = record.find(field);
  // Byte fields are stored unsigned and count as integers too. A stored -1 cannot be told from a
  // missing field.
  return it != record.end() && it->is_number_integer() ? it->get<int64_t>() : -1;
}

std::string TextField(const Json& record, const char* field) {
  auto it = record.find(field);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

const Json& TableRecords(const Json& tables, const char* table) {
  // Static, so the reference returned for a missing table stays valid after the call. Otherwise
  // the reference points into `tables`, which must outlive its use.
  static const Json kNone = Json::array();
  if (!tables.is_object()) return kNone;
  auto it = tables.find(table);
  return it != tables.end() && it->is_array() ? *it : kNone;
}

bool DecodeAreaRecord(DWORD area, const std::vector<uint8_t>& data, std::string* table,
                      Json* fields) {
  // Ties area numbers to layout words; the layout is then found by its word, not by its position.
  static const struct {
    DWORD area;
    const char* word;
  } kAreas[] = {
      {DATA_AREA_ASSET, "Asset"},
      {DATA_AREA_COMMON_ENCLOSURE, "CommonEnclosure"},
      {DATA_AREA_COMMON_ENCLOSURE_TEMP, "CommonEnclosureTemp"},
      {DATA_AREA_COMMON_ENCLOSURE_FAN, "CommonEnclosureFan"},
      {DATA_AREA_COMMON_ENCLOSURE_FUSE, "CommonEnclosureFuse"},
      {DATA_AREA_SERVER_ENCLOSURE, "ServerEnclosure"},
      {DATA_AREA_POWER_ENCLOSURE, "PowerEnclosure"},
      {DATA_AREA_SERVER_BLADE, "ServerBlade"},
      {DATA_AREA_POWER_SUPPLY, "PowerSupply"},
      {DATA_AREA_NET_CONNECTOR, "NetConnector"},
      {DATA_AREA_COMMON_ENCLOSURE_FRU, "CommonEnclosureFru"},
  };
  for (const auto& a : kAreas) {
    if (a.area != area) continue;
    for (const RecordLayout& layout : kRecordLayouts) {
      if (std::strcmp(layout.word, a.word) != 0) continue;
      // Checked before the outputs are touched and before DecodeRecord indexes the data.
      if (data.size() != layout.size) return false;
      *table = layout.word;
      *fields = DecodeRecord(layout, "", data);
      // This record comes from no named value, so the empty "value" member that DecodeRecord puts
      // first is taken out again.
      fields->erase("value");
      return true;
    }
  }
  // Reached when the number is not in the list, or no layout has its word.
  return false;
}

}  // namespace rackinv
