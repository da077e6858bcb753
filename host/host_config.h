// rack-host's configuration key, HKEY_LOCAL_MACHINE\SYSTEM\RackHost: the key whose handle
// the agent receives with control code 1. It reads "Timeout" (REG_DWORD, ms) from the
// subkey "ORVRACK".
#ifndef RACK_HOST_CONFIG_H
#define RACK_HOST_CONFIG_H

#include <cstdint>
#include <optional>
#include <string>

#include "config_values.h"
#include "rack_platform.h"
#include "rackagent.h"

namespace rackhost {

inline constexpr DWORD kFirstRunTimeoutMs = 60000;

// Prepares the configuration key for a start. When the key does not exist it is created
// with ORVRACK\Timeout (the given value, else 60000) and *created is set. An explicit
// timeout is written as REG_DWORD (creating ORVRACK when needed); without one an existing
// value is never touched. On success *key is the open configuration key. On failure
// returns false with a message.
bool PrepareConfigKey(std::optional<uint32_t> timeoutMs, HKEY* key, bool* created,
                      std::string* message);

// What went wrong when code 1 returned `status`, checked against the store: names the
// key path and the value where the configuration is at fault.
std::string DescribeStartFailure(DWORD status);

}  // namespace rackhost

#endif
