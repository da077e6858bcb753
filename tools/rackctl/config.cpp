// rackctl config get [NAME] | set NAME VALUE: the settings that rack-host and the agent
// read from the store (config_values.h), in their own units and ranges.
#include <cstdio>
#include <string>
#include <vector>

#include "config_values.h"
#include "rackctl.h"

namespace {

using rackhost::SettingStatus;

int Get(const std::vector<std::string>& args) {
  if (args.size() > 1) return rackctl::UsageError("config get takes at most one setting");
  if (args.size() == 1) {
    std::string value, message;
    switch (rackhost::GetSetting(args[0], &value, &message)) {
      case SettingStatus::kOk:
        std::printf("%s\n", value.c_str());
        return 0;
      case SettingStatus::kUnknownName:
        return rackctl::UsageError(message + " (rackctl config --help lists them)");
      default:
        return rackctl::Fail(message);
    }
  }
  int result = 0;
  for (const rackhost::SettingInfo& info : rackhost::Settings()) {
    std::string value, message;
    SettingStatus status = rackhost::GetSetting(info.name, &value, &message);
    if (status == SettingStatus::kOk) {
      std::printf("%-14s %s\n", info.name, value.c_str());
    } else {
      std::printf("%-14s %s\n", info.name,
                  status == SettingStatus::kNotSet ? "(not set)" : "(unusable)");
      std::fprintf(stderr, "rackctl: %s\n", message.c_str());
      if (status != SettingStatus::kNotSet) result = 1;
    }
  }
  return result;
}

int Set(const std::vector<std::string>& args) {
  if (args.size() != 2) return rackctl::UsageError("config set takes a setting and a value");
  std::vector<std::string> line = {"set", args[0], args[1]};
  if (std::string other = rackctl::OtherUsersRoot("config", line); !other.empty())
    return rackctl::Fail(other);
  std::string message;
  switch (rackhost::SetSetting(args[0], args[1], &message)) {
    case SettingStatus::kOk:
      std::printf("%s\n", message.c_str());
      return 0;
    case SettingStatus::kUnknownName:
      return rackctl::UsageError(message + " (rackctl config --help lists them)");
    case SettingStatus::kBadValue:
      return rackctl::UsageError(message);
    default:
      return rackctl::Fail(message);
  }
}

int Config(const std::vector<std::string>& args) {
  if (args.empty()) return rackctl::UsageError("config: give get or set");
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (args[0] == "get") return Get(rest);
  if (args[0] == "set") return Set(rest);
  return rackctl::UsageError("config: unknown action " + args[0] + " (get, set)");
}

// The settings' rows of the help come from their table.
std::vector<rackctl::HelpEntry> ConfigHelp() {
  std::vector<rackctl::HelpEntry> entries = {
      {"get [NAME]", "print one setting's value, or every setting with its name"},
      {"set NAME VALUE", "check VALUE and write it where the agent reads it"},
  };
  static std::vector<std::string> items;
  for (const rackhost::SettingInfo& info : rackhost::Settings())
    items.push_back(std::string(info.name) + " " + info.values);
  for (size_t i = 0; i < items.size(); ++i)
    entries.push_back({items[i].c_str(), rackhost::Settings()[i].meaning});
  return entries;
}

}  // namespace

RACKCTL_VERB("config",
             "get [NAME] | set NAME VALUE  the settings that rack-host and the agent read", Config,
             "Values are read from and written to the store of the instance root. A value that "
             "is out of range or in the wrong unit is refused (exit 2) and nothing is written.",
             ConfigHelp());
