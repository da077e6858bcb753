// `rackctl config` settings (config_values.h): one table row per setting, each with its
// reader and writer, all through the public registry calls.
#include "config_values.h"

#include <cstdio>

#include "rack_platform.h"

namespace rackhost {
namespace {

constexpr const char* kTrapKeyPath = "SYSTEM\\CurrentControlSet\\Services\\VaVeVovo\\ZODIRIV";
constexpr const char* kTrapValue = "SetsEnabled";
constexpr DWORD kTrapRecordsOff = 0x4;
constexpr uint64_t kTimeoutMinMs = 60000;  // the agent's floor of the poll interval
constexpr uint64_t kTimeoutMaxMs = 24ull * 3600 * 1000;

std::string StatusText(LSTATUS status) {
  return "status " + std::to_string(status);
}

std::string TimeoutKeyPath() {
  return std::string(kConfigKeyPath) + "\\" + kAgentSubkey;
}

std::string Display(const std::string& path, const char* value) {
  return "\"" + std::string(value) + "\" under HKEY_LOCAL_MACHINE\\" + path;
}

// Opens path below HKEY_LOCAL_MACHINE for reading; ERROR_FILE_NOT_FOUND when absent.
LSTATUS OpenForRead(const std::string& path, HKEY* key) {
  return RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, key);
}

LSTATUS CreateForWrite(const std::string& path, HKEY* key) {
  return RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                         KEY_ALL_ACCESS, nullptr, key, nullptr);
}

// Reads a value the way the agent does: into a 4-byte buffer, so a longer value fails.
LSTATUS ReadDword(HKEY key, const char* name, DWORD* value, DWORD* type) {
  *value = 0;
  DWORD size = sizeof(*value);
  return RegQueryValueExA(key, name, nullptr, type, reinterpret_cast<BYTE*>(value), &size);
}

LSTATUS WriteDword(HKEY key, const char* name, DWORD value) {
  return RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                        sizeof(value));
}

// The value closes with its key: a failed commit shows in the last RegCloseKey.
SettingStatus CloseAfterWrite(HKEY key, LSTATUS written, const std::string& what,
                              std::string* message) {
  LSTATUS closed = RegCloseKey(key);
  if (written == ERROR_SUCCESS) written = closed;
  if (written != ERROR_SUCCESS) {
    *message = "cannot write " + what + " (" + StatusText(written) + ")";
    return SettingStatus::kStoreError;
  }
  return SettingStatus::kOk;
}

SettingStatus GetTimeout(std::string* value, std::string* message) {
  const std::string path = TimeoutKeyPath();
  const std::string where = Display(path, kTimeoutValue);
  HKEY key = nullptr;
  LSTATUS status = OpenForRead(path, &key);
  DWORD type = REG_NONE;
  DWORD milliseconds = 0;
  if (status == ERROR_SUCCESS) {
    status = ReadDword(key, kTimeoutValue, &milliseconds, &type);
    RegCloseKey(key);
  }
  if (status == ERROR_FILE_NOT_FOUND) {
    *message = where + " is not set; rack-host writes 1min when it finds no configuration key";
    return SettingStatus::kNotSet;
  }
  if (status == ERROR_MORE_DATA) {
    *message = where + " is longer than the 4 bytes of a REG_DWORD; the agent does not start";
    return SettingStatus::kUnusable;
  }
  if (status != ERROR_SUCCESS) {
    *message = "cannot read " + where + " (" + StatusText(status) + ")";
    return SettingStatus::kStoreError;
  }
  if (type != REG_DWORD) {
    *message = where + " has type " + std::to_string(type) +
               ", not REG_DWORD (4); the agent does not start";
    return SettingStatus::kUnusable;
  }
  *value = FormatDuration(milliseconds);
  return SettingStatus::kOk;
}

SettingStatus SetTimeout(const std::string& text, std::string* message) {
  uint64_t milliseconds = 0;
  if (!ParseDuration(text, &milliseconds)) {
    *message =
        "timeout takes a whole number with a unit (ms, s, m or min, h), such as 30s, not \"" +
        text + "\"";
    return SettingStatus::kBadValue;
  }
  if (!TimeoutHonoured(milliseconds, message)) return SettingStatus::kBadValue;
  const std::string path = TimeoutKeyPath();
  HKEY key = nullptr;
  LSTATUS status = CreateForWrite(path, &key);
  if (status != ERROR_SUCCESS) {
    *message = "cannot create HKEY_LOCAL_MACHINE\\" + path + " (" + StatusText(status) + ")";
    return SettingStatus::kStoreError;
  }
  status = WriteDword(key, kTimeoutValue, static_cast<DWORD>(milliseconds));
  SettingStatus result = CloseAfterWrite(key, status, Display(path, kTimeoutValue), message);
  if (result != SettingStatus::kOk) return result;
  *message = "timeout " + FormatDuration(static_cast<DWORD>(milliseconds)) +
             "; a running rack-host reads it at `rackctl reload`";
  return SettingStatus::kOk;
}

SettingStatus GetTrapRecords(std::string* value, std::string* message) {
  HKEY key = nullptr;
  LSTATUS status = OpenForRead(kTrapKeyPath, &key);
  DWORD bits = 0;
  DWORD type = REG_NONE;
  if (status == ERROR_SUCCESS) {
    status = ReadDword(key, kTrapValue, &bits, &type);
    RegCloseKey(key);
  }
  // Whatever the agent cannot read leaves the records on; its type is not looked at.
  if (status == ERROR_FILE_NOT_FOUND || status == ERROR_MORE_DATA) {
    *value = "on";
    return SettingStatus::kOk;
  }
  if (status != ERROR_SUCCESS) {
    *message = "cannot read " + Display(kTrapKeyPath, kTrapValue) + " (" + StatusText(status) + ")";
    return SettingStatus::kStoreError;
  }
  *value = (bits & kTrapRecordsOff) != 0 ? "off" : "on";
  return SettingStatus::kOk;
}

SettingStatus SetTrapRecords(const std::string& text, std::string* message) {
  if (text != "on" && text != "off") {
    *message = "trap-records takes on or off, not \"" + text + "\"";
    return SettingStatus::kBadValue;
  }
  const bool off = text == "off";
  HKEY key = nullptr;
  LSTATUS status = off ? CreateForWrite(kTrapKeyPath, &key)
                       : RegOpenKeyExA(HKEY_LOCAL_MACHINE, kTrapKeyPath, 0, KEY_ALL_ACCESS, &key);
  // Without the key the records are on already; nothing is created for that.
  if (!off && status == ERROR_FILE_NOT_FOUND) {
    *message = "trap-records on";
    return SettingStatus::kOk;
  }
  if (status != ERROR_SUCCESS) {
    *message = "cannot open HKEY_LOCAL_MACHINE\\" + std::string(kTrapKeyPath) + " (" +
               StatusText(status) + ")";
    return SettingStatus::kStoreError;
  }
  // The other bits of the value are kept; a value that the agent cannot read counts as 0.
  DWORD bits = 0;
  DWORD type = REG_NONE;
  status = ReadDword(key, kTrapValue, &bits, &type);
  if (status == ERROR_FILE_NOT_FOUND || status == ERROR_MORE_DATA) {
    if (!off) {
      RegCloseKey(key);
      *message = "trap-records on";
      return SettingStatus::kOk;
    }
    bits = 0;
    status = ERROR_SUCCESS;
  }
  if (status == ERROR_SUCCESS)
    status =
        WriteDword(key, kTrapValue, off ? (bits | kTrapRecordsOff) : (bits & ~kTrapRecordsOff));
  SettingStatus result = CloseAfterWrite(key, status, Display(kTrapKeyPath, kTrapValue), message);
  if (result != SettingStatus::kOk) return result;
  *message = "trap-records " + text + "; the agent reads it once per load: restart rack-host";
  return SettingStatus::kOk;
}

struct Setting {
  SettingInfo info;
  SettingStatus (*get)(std::string* value, std::string* message);
  SettingStatus (*set)(const std::string& value, std::string* message);
};

const std::vector<Setting>& Table() {
  static const std::vector<Setting> table = {
      {{"timeout", "DURATION (1min to 24h; ms, s, m or min, h)",
        "the poll interval (\"Timeout\"); the agent waits at least 1min between polls. Read at "
        "each "
        "start of the agent: `rackctl reload` applies it"},
       GetTimeout,
       SetTimeout},
      {{"trap-records", "on|off",
        "whether alerts write trap records to the event log (bit 0x4 of \"SetsEnabled\" off). "
        "Read once per load of the agent: restart rack-host"},
       GetTrapRecords,
       SetTrapRecords},
  };
  return table;
}

const Setting* Find(const std::string& name) {
  for (const Setting& setting : Table())
    if (name == setting.info.name) return &setting;
  return nullptr;
}

}  // namespace

const std::vector<SettingInfo>& Settings() {
  static const std::vector<SettingInfo> infos = [] {
    std::vector<SettingInfo> out;
    for (const Setting& setting : Table()) out.push_back(setting.info);
    return out;
  }();
  return infos;
}

SettingStatus GetSetting(const std::string& name, std::string* value, std::string* message) {
  const Setting* setting = Find(name);
  if (setting == nullptr) {
    *message = "unknown setting " + name;
    return SettingStatus::kUnknownName;
  }
  return setting->get(value, message);
}

SettingStatus SetSetting(const std::string& name, const std::string& value, std::string* message) {
  const Setting* setting = Find(name);
  if (setting == nullptr) {
    *message = "unknown setting " + name;
    return SettingStatus::kUnknownName;
  }
  return setting->set(value, message);
}

bool TimeoutHonoured(uint64_t milliseconds, std::string* problem) {
  if (milliseconds >= kTimeoutMinMs && milliseconds <= kTimeoutMaxMs) return true;
  *problem =
      "timeout must lie between 1min and 24h, not " +
      (milliseconds <= 0xFFFFFFFFu ? FormatDuration(static_cast<uint32_t>(milliseconds))
                                   : std::to_string(milliseconds) + "ms") +
      (milliseconds < kTimeoutMinMs ? ": the agent never polls more often than once a minute" : "");
  return false;
}

bool ParseDuration(const std::string& text, uint64_t* milliseconds) {
  size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  if (digits == 0 || digits > 10) return false;
  uint64_t number = std::stoull(text.substr(0, digits));
  const std::string unit = text.substr(digits);
  uint64_t scale = 0;
  if (unit == "ms") scale = 1;
  if (unit == "s") scale = 1000;
  if (unit == "m" || unit == "min") scale = 60000;
  if (unit == "h") scale = 3600000;
  if (scale == 0) return false;
  uint64_t value = number * scale;  // at most 10 digits times 3600000: no overflow
  if (value > 0xFFFFFFFFull) return false;
  *milliseconds = value;
  return true;
}

std::string FormatDuration(uint32_t milliseconds) {
  struct Unit {
    uint32_t scale;
    const char* name;
  };
  static const Unit units[] = {{3600000, "h"}, {60000, "min"}, {1000, "s"}};
  for (const Unit& unit : units) {
    if (milliseconds != 0 && milliseconds % unit.scale == 0)
      return std::to_string(milliseconds / unit.scale) + unit.name;
  }
  return std::to_string(milliseconds) + "ms";
}

bool CheckStartConfig(std::string* problem) {
  std::string value;
  switch (GetTimeout(&value, problem)) {
    case SettingStatus::kOk:
      return true;
    case SettingStatus::kNotSet:
      *problem = Display(TimeoutKeyPath(), kTimeoutValue) + " is not set";
      return false;
    default:
      return false;
  }
}

}  // namespace rackhost
