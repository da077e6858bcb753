// Reading the published values (publication.h). Each value of an area is read by one
// enumeration, and each of the rack key's by one query, into a buffer that a record
// fits; a longer value is read again into a buffer of its size. Names enumerate in a buffer of
// 16384, which holds every name the store accepts, so a long name is a value like any other and
// never ends an area's read.
#include "publication.h"

#include <strings.h>

#include <algorithm>

#include "data_areas.h"
#include "rackagent.h"
#include "table_records.h"

namespace rackinv {
namespace {

constexpr const char* kServerKey = "SYSTEM\\OrvaneServer";
constexpr const char* kRackWord = "Rack";
constexpr DWORD kNameBuffer = 16384;
constexpr size_t kValueBuffer = 1024;

// The buffers of one read, kept from area to area.
struct Buffers {
  std::vector<char> name = std::vector<char>(kNameBuffer);
  std::vector<uint8_t> data = std::vector<uint8_t>(kValueBuffer);
};

// Every value of an open key, in enumeration order. The status of the first failure;
// the values before it are kept.
LSTATUS ReadValues(HKEY key, Buffers* buffers, std::vector<StoredValue>* values) {
  std::vector<char>& name = buffers->name;
  std::vector<uint8_t>& data = buffers->data;
  for (DWORD index = 0;;) {
    DWORD nameSize = kNameBuffer;
    DWORD type = 0;
    DWORD dataSize = DWORD(data.size());
    LSTATUS s =
        RegEnumValueA(key, index, name.data(), &nameSize, nullptr, &type, data.data(), &dataSize);
    if (s == ERROR_NO_MORE_ITEMS) return ERROR_SUCCESS;
    if (s == ERROR_MORE_DATA && dataSize > data.size()) {
      data.resize(dataSize);  // the same value again, into a buffer of its size
      continue;
    }
    if (s != ERROR_SUCCESS) return s;
    StoredValue value;
    value.name.assign(name.data(), nameSize);
    value.type = type;
    value.data.assign(data.begin(), data.begin() + long(dataSize));
    values->push_back(std::move(value));
    ++index;
  }
}

// The value `name` of an open key appended to *values when it is there. The status of
// the read; a value that is not there is no failure.
LSTATUS ReadNamedValue(HKEY key, const char* name, std::vector<StoredValue>* values) {
  StoredValue value;
  value.name = name;
  value.data.resize(kValueBuffer);
  for (;;) {
    DWORD size = DWORD(value.data.size());
    LSTATUS s = RegQueryValueExA(key, name, nullptr, &value.type, value.data.data(), &size);
    if (s == ERROR_MORE_DATA && size > value.data.size()) {
      value.data.resize(size);
      continue;
    }
    if (s == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
    if (s != ERROR_SUCCESS) return s;
    value.data.resize(size);
    values->push_back(std::move(value));
    return ERROR_SUCCESS;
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

// The index of a value named word + three upper-case hex digits, or -1.
int ValueIndex(const std::string& name, const char* word) {
  size_t length = std::char_traits<char>::length(word);
  if (name.size() != length + 3 || strncasecmp(name.c_str(), word, length) != 0) return -1;
  int index = 0;
  for (size_t i = length; i < name.size(); ++i) {
    char c = name[i];
    int digit = (c >= '0' && c <= '9') ? c - '0' : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
    if (digit < 0) return -1;
    index = index * 16 + digit;
  }
  return index;
}

}  // namespace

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

LSTATUS ReadPublication(Publication* publication, std::string* error) {
  *publication = Publication();
  const std::string rackPath = std::string(kServerKey) + "\\" + kRackWord;
  // The server key stays open while everything below it is read: the store keeps the
  // reads of one thread's open handles in one unit of work, a single snapshot.
  HKEY server = nullptr;
  HKEY rack = nullptr;
  LSTATUS status = RegOpenKeyExA(HKEY_LOCAL_MACHINE, kServerKey, 0, KEY_READ, &server);
  if (status == ERROR_SUCCESS) status = RegOpenKeyExA(server, kRackWord, 0, KEY_READ, &rack);
  if (status != ERROR_SUCCESS) {
    if (server != nullptr) RegCloseKey(server);
    *error = "cannot open HKEY_LOCAL_MACHINE\\" + rackPath + ": " + StatusText(status) +
             " (has the agent been started in this root?)";
    return status;
  }
  publication->lastWrite = NewestSubkeyWrite(server, {kRackWord});
  for (const char* name : {STATUS_VALUE_MIB_STATS, STATUS_VALUE_SOFTWARE_REVISIONS}) {
    status = ReadNamedValue(rack, name, &publication->rackValues);
    if (status != ERROR_SUCCESS) {
      *error = "cannot read " + rackPath + "\\" + name + ": " + StatusText(status);
      break;
    }
  }
  if (status == ERROR_SUCCESS) {
    std::vector<const char*> words;
    for (const RecordLayout& layout : kRecordLayouts) words.push_back(layout.word);
    publication->lastWrite = std::max(publication->lastWrite, NewestSubkeyWrite(rack, words));
    Buffers buffers;
    for (const RecordLayout& layout : kRecordLayouts) {
      StoredArea& area = publication->areas.emplace_back();
      area.word = layout.word;
      area.recordSize = layout.size;
      HKEY key = nullptr;
      area.status = RegOpenKeyExA(rack, layout.word, 0, KEY_READ, &key);
      if (area.status != ERROR_SUCCESS) continue;
      area.opened = true;
      area.status = ReadValues(key, &buffers, &area.values);
      RegCloseKey(key);
    }
  }
  RegCloseKey(rack);
  LSTATUS closed = RegCloseKey(server);
  if (status == ERROR_SUCCESS && closed != ERROR_SUCCESS) {
    // A unit that failed to end read nothing whole.
    *error = "cannot read " + rackPath + ": " + StatusText(closed);
    status = closed;
  }
  return status;
}

const StoredValue* FindValue(const std::vector<StoredValue>& values, const char* name) {
  for (const StoredValue& v : values) {
    if (strcasecmp(v.name.c_str(), name) == 0) return &v;
  }
  return nullptr;
}

std::map<int, size_t> AreaRecords(
    const StoredArea& area,
    const std::function<void(const StoredValue& value, const std::string& why)>& rejected) {
  std::map<int, size_t> records;
  for (size_t position = 0; position < area.values.size(); ++position) {
    const StoredValue& v = area.values[position];
    int index = ValueIndex(v.name, area.word);
    if (index < 0) {
      rejected(v, "not a record value of this area");
    } else if (v.type != REG_BINARY || v.data.size() != area.recordSize) {
      rejected(v, "expected " + std::to_string(area.recordSize) + " bytes of REG_BINARY, found " +
                      std::to_string(v.data.size()) + " bytes of type " + std::to_string(v.type));
    } else {
      records[index] = position;
    }
  }
  return records;
}

}  // namespace rackinv
