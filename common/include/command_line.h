// The command lines of the programs: one table of options per program, from which both
// the parsing and the options' help come. "--name VALUE" and "--name=VALUE" are one form.
#ifndef RACK_COMMON_COMMAND_LINE_H
#define RACK_COMMON_COMMAND_LINE_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace rackcommon {

struct CommandOption {
  const char* names;  // "--root", or "-h, --help" for a flag with a short name
  const char* value;  // the value's word in the help ("DIR"); null for a flag
  const char* help;   // what it does, '\n' continuing on the next line; null: not in the help
  // Takes the value ("" for a flag); false with *error saying what it needs, worded to
  // follow the option's name ("needs a number above 0, not \"x\"").
  std::function<bool(const std::string& value, std::string* error)> take;
};

// Parses args (argv[1..]) against the table. False with *error for an unknown option, a
// missing value, a value given to a flag, or a value its option refuses.
bool ParseCommandLine(const std::vector<CommandOption>& options,
                      const std::vector<std::string>& args, std::string* error);

// The options' help: one entry per option, its description aligned at `column`.
std::string CommandOptionsHelp(const std::vector<CommandOption>& options, size_t column);

// A whole number from low to high in decimal digits alone (no sign, no space).
bool ParseWholeNumber(const std::string& text, uint64_t low, uint64_t high, uint64_t* out);

}  // namespace rackcommon

#endif
