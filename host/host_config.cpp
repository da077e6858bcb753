// The configuration key: first-run creation, an explicit "Timeout", and the explanation
// of a failed start.
#include "host_config.h"

#include <cstdio>

namespace rackhost {
namespace {

// Makes sure the configuration key exists before the agent starts and, when a start fails, turns
// the status into a sentence for the user. PrepareConfigKey opens or creates the key, writes the
// timeout through WriteTimeout where needed and hands the open key to its caller.
// DescribeStartFailure names a few statuses directly; for the others it walks the registry from
// the configuration key down to the value and returns at the first thing wrong.
std::string Hex(DWORD value) {
  char text[16];
  std::snprintf(text, sizeof(text), "0x%08X", (unsigned)value);
  return text;
}

std::string SubkeyDisplay() {
  return std::string(kConfigKeyDisplay) + "\\" + kAgentSubkey;
}

// Creates the subkey if absent and sets only the timeout in it. The subkey is closed whether or
// not the write succeeds, while config stays open for the caller to close.
bool WriteTimeout(HKEY config, uint32_t timeoutMs, std::string* message) {
  HKEY subkey = nullptr;
  LSTATUS status = RegCreateKeyExA(config, kAgentSubkey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                   KEY_ALL_ACCESS, nullptr, &subkey, nullptr);
  if (status != ERROR_SUCCESS) {
    *message = "cannot create " + SubkeyDisplay() + " (status " + std::to_string(status) + ")";
    return false;
  }
  DWORD value = timeoutMs;
  status = RegSetValueExA(subkey, kTimeoutValue, 0, REG_DWORD,
                          reinterpret_cast<const BYTE*>(&value), sizeof(value));
  RegCloseKey(subkey);
  if (status != ERROR_SUCCESS) {
    *message = "cannot write \"" + std::string(kTimeoutValue) + "\" under " + SubkeyDisplay() +
               " (status " + std::to_string(status) + ")";
    return false;
  }
  return true;
}

}  // namespace

// On success the caller owns *key and must close it; on failure *key stays null. A key that
// already exists is changed only when timeoutMs is given: without it a stored 30000 is left alone,
// while a new key gets kFirstRunTimeoutMs.
bool PrepareConfigKey(std::optional<uint32_t> timeoutMs, HKEY* key, bool* created,
                      std::string* message) {
  *created = false;
  *key = nullptr;
  HKEY config = nullptr;
  LSTATUS status = RegOpenKeyExA(HKEY_LOCAL_MACHINE, kConfigKeyPath, 0, KEY_ALL_ACCESS, &config);
  // Only a missing key leads to creation; other errors, such as denied access, are reported.
  if (status == ERROR_FILE_NOT_FOUND) {
    status = RegCreateKeyExA(HKEY_LOCAL_MACHINE, kConfigKeyPath, 0, nullptr,
                             REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &config, nullptr);
    if (status != ERROR_SUCCESS) {
      *message = std::string("cannot create ") + kConfigKeyDisplay + " (status " +
                 std::to_string(status) + ")";
      return false;
    }
    if (!WriteTimeout(config, timeoutMs.value_or(kFirstRunTimeoutMs), message)) {
      RegCloseKey(config);
      return false;
    }
    *created = true;
  } else if (status != ERROR_SUCCESS) {
    *message = std::string("cannot open ") + kConfigKeyDisplay + " (status " +
               std::to_string(status) + ")";
    return false;
  } else if (timeoutMs && !WriteTimeout(config, *timeoutMs, message)) {
    RegCloseKey(config);
    return false;
  }
  *key = config;
  return true;
}

std::string DescribeStartFailure(DWORD status) {
  const std::string subkey = SubkeyDisplay();
  const std::string value = std::string("\"") + kTimeoutValue + "\"";
  switch (status) {
    case REPORT_TIMEOUT_NOT_DWORD:
      break;  // the type is looked up below
    case REPORT_EVENT_CREATE_FAILED:
      return "an event of the agent could not be created (" + Hex(status) + ")";
    case REPORT_COMMAND_SIGNAL_FAILED:
      return "a command could not be signalled to the agent's worker (" + Hex(status) + ")";
    case REPORT_THREAD_CREATE_FAILED:
      return "the agent's worker thread could not be created (" + Hex(status) + ")";
    case WAIT_TIMEOUT:
      return "the agent's worker did not acknowledge its first command within 10 s";
    case WAIT_FAILED:
      return "waiting for the agent's worker to acknowledge its first command failed";
    default:
      break;
  }
  // The configuration is checked here the way the agent reads it.
  HKEY config = nullptr;
  LSTATUS open = RegOpenKeyExA(HKEY_LOCAL_MACHINE, kConfigKeyPath, 0, KEY_READ, &config);
  if (open != ERROR_SUCCESS) {
    return std::string(kConfigKeyDisplay) + " cannot be opened (status " + std::to_string(open) +
           ")";
  }
  HKEY agentKey = nullptr;
  open = RegOpenKeyExA(config, kAgentSubkey, 0, KEY_READ, &agentKey);
  // The subkey handle does not depend on its parent's, so config can be closed at once, whether or
  // not the subkey opened.
  RegCloseKey(config);
  if (open != ERROR_SUCCESS) {
    return "the key " + subkey + " does not exist or cannot be opened (status " +
           std::to_string(open) + "); create it with the REG_DWORD value " + value +
           " (milliseconds), or run with --timeout-ms";
  }
  DWORD type = REG_NONE;
  DWORD size = 0;
  // With no data buffer the call returns just type and size, so a value longer than 4 bytes is
  // described by its size below instead of failing with ERROR_MORE_DATA.
  LSTATUS query = RegQueryValueExA(agentKey, kTimeoutValue, nullptr, &type, nullptr, &size);
  RegCloseKey(agentKey);
  if (query == ERROR_FILE_NOT_FOUND) {
    return "the value " + value + " is missing under " + subkey +
           "; set it as a REG_DWORD (milliseconds), or run with --timeout-ms";
  }
  if (query != ERROR_SUCCESS) {
    return "the value " + value + " under " + subkey + " cannot be read (status " +
           std::to_string(query) + ")";
  }
  // Type comes before size: an 11-byte REG_SZ is reported as the wrong type, not as the wrong
  // length.
  if (type != REG_DWORD) {
    return "the value " + value + " under " + subkey + " has type " + std::to_string(type) +
           ", not REG_DWORD (4)";
  }
  if (size != sizeof(DWORD)) {
    return "the value " + value + " under " + subkey + " holds " + std::to_string(size) +
           " bytes, not the 4 of a REG_DWORD";
  }
  // Reached when the configuration passed each check above, so the failure is put down to the data
  // areas and the raw status is kept in the text.
  return "the agent's data areas below HKEY_LOCAL_MACHINE\\SYSTEM\\OrvaneServer\\Rack could not be "
         "created or written (status " +
         std::to_string(status) + "); `rackctl reports` names the key";
}

}  // namespace rackhost
