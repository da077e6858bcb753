// The settings that rack-host and the agent read from the store, under the names that
// `rackctl config get|set` uses, with their units and ranges:
//
//   timeout       HKEY_LOCAL_MACHINE\SYSTEM\RackHost\ORVRACK "Timeout" (REG_DWORD, ms):
//                 the poll interval, read at each start of the agent. Written as a
//                 duration with a unit (ms, s, m or min, h), 1 min to 24 h: the agent
//                 never polls more often than once a minute.
//   trap-records  bit 0x4 of "SetsEnabled" under HKEY_LOCAL_MACHINE, key
//                 SYSTEM\CurrentControlSet\Services\VaVeVovo\ZODIRIV: set, no
//                 event-log trap record is written. "on" or "off"; read once per load of the agent.
#ifndef RACK_HOST_CONFIG_VALUES_H
#define RACK_HOST_CONFIG_VALUES_H

#include <cstdint>
#include <string>
#include <vector>

#include "rackagent.h"

namespace rackhost {

// rack-host's configuration key, below HKEY_LOCAL_MACHINE, and the agent's value in it.
inline constexpr const char* kConfigKeyPath = "SYSTEM\\RackHost";
inline constexpr const char* kConfigKeyDisplay = "HKEY_LOCAL_MACHINE\\SYSTEM\\RackHost";
inline constexpr const char* kAgentSubkey = CONFIG_SUBKEY;
inline constexpr const char* kTimeoutValue = CONFIG_TIMEOUT_VALUE;

struct SettingInfo {
  const char* name;
  const char* values;   // what `set` accepts, for help
  const char* meaning;  // what the setting does and when it takes effect
};

const std::vector<SettingInfo>& Settings();

enum class SettingStatus {
  kOk,
  kNotSet,       // nothing stored; *message says what that means
  kUnknownName,  // not a setting
  kBadValue,     // `set`: not a value of the setting, or out of range
  kUnusable,     // stored, but not in a form the agent reads
  kStoreError,   // the store could not be read or written
};

// The stored value in the setting's own units ("30s", "on"). kNotSet and kUnusable
// fill *message.
SettingStatus GetSetting(const std::string& name, std::string* value, std::string* message);

// Checks `value` and writes it where the agent reads it. On success *message says when
// the value takes effect; otherwise what is wrong.
SettingStatus SetSetting(const std::string& name, const std::string& value, std::string* message);

// Whether the agent honours a poll interval of that many milliseconds as it is: from its
// floor of 1 min (it never polls more often) to 24 h. False with what is wrong, for every
// reader and writer of the value.
bool TimeoutHonoured(uint64_t milliseconds, std::string* problem);

// "30s", "1500ms", "2min", "1h" to milliseconds; false for anything else or a value over
// 0xFFFFFFFF ms.
bool ParseDuration(const std::string& text, uint64_t* milliseconds);
// The largest unit that divides the value exactly: 60000 -> "1min", 1500 -> "1500ms".
std::string FormatDuration(uint32_t milliseconds);

// Whether the agent can start with the stored configuration: the subkey ORVRACK opens and
// "Timeout" reads as a REG_DWORD. False with what is wrong.
bool CheckStartConfig(std::string* problem);

}  // namespace rackhost

#endif
