// The command-line table of command_line.h.
#include "command_line.h"

#include <cerrno>
#include <cstdlib>

namespace rackcommon {
namespace {

// Whether `name` is one of the option's names ("-h, --help").
bool Names(const CommandOption& option, const std::string& name) {
  std::string names = option.names;
  size_t start = 0;
  while (start < names.size()) {
    size_t end = names.find(", ", start);
    if (end == std::string::npos) end = names.size();
    if (names.compare(start, end - start, name) == 0) return true;
    start = end + 2;
  }
  return false;
}

}  // namespace

bool ParseCommandLine(const std::vector<CommandOption>& options,
                      const std::vector<std::string>& args, std::string* error) {
  for (size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    std::string value;
    bool inlineValue = false;
    size_t equals = name.find('=');
    if (name.rfind("--", 0) == 0 && equals != std::string::npos) {
      value = name.substr(equals + 1);
      name.resize(equals);
      inlineValue = true;
    }
    const CommandOption* option = nullptr;
    for (const CommandOption& o : options) {
      if (Names(o, name)) option = &o;
    }
    if (option == nullptr) {
      *error = "unknown option " + args[i];
      return false;
    }
    if (option->value == nullptr && inlineValue) {
      *error = name + " takes no value";
      return false;
    }
    if (option->value != nullptr && !inlineValue) {
      if (i + 1 >= args.size()) {
        *error = name + " needs a value";
        return false;
      }
      value = args[++i];
    }
    std::string why;
    if (!option->take(value, &why)) {
      *error = name + " " + (why.empty() ? "does not take \"" + value + "\"" : why);
      return false;
    }
  }
  return true;
}

std::string CommandOptionsHelp(const std::vector<CommandOption>& options, size_t column) {
  std::string text;
  for (const CommandOption& o : options) {
    if (o.help == nullptr) continue;
    std::string head = std::string("  ") + o.names;
    if (o.value != nullptr) head += std::string(" ") + o.value;
    // A head too long for its column takes a line of its own.
    if (head.size() + 1 > column)
      head += "\n" + std::string(column, ' ');
    else
      head.resize(column, ' ');
    std::string help = o.help;
    for (size_t at = help.find('\n'); at != std::string::npos; at = help.find('\n', at + 1))
      help.insert(at + 1, column, ' ');
    text += head + help + "\n";
  }
  return text;
}

bool ParseWholeNumber(const std::string& text, uint64_t low, uint64_t high, uint64_t* out) {
  if (text.empty() || text.size() > 20 || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  errno = 0;
  unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
  if (errno != 0 || value < low || value > high) return false;
  *out = value;
  return true;
}

}  // namespace rackcommon
