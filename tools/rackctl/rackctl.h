// rackctl's verbs. Each verb file registers itself with RACKCTL_VERB, so verbs are added
// without touching a shared list. A verb gets the arguments after its name and returns
// the process exit status; it prints its own errors to stderr.
//
// Help comes from the same registration: `usage` is the verb's arguments, two spaces and
// a one-line summary (just the summary for a verb without arguments); the optional
// description and table of entries (options, arguments, actions) make up `rackctl help
// VERB` and `rackctl VERB --help`, which main.cpp answers before the verb runs:
//
//   RACKCTL_VERB("show", "[--json]  the published inventory", RunShow,
//                "Reads the data areas from the store; needs no running host.",
//                {{"--json", "one JSON document instead of tables"}});
#ifndef RACKCTL_H
#define RACKCTL_H

#include <string>
#include <vector>

namespace rackctl {

using VerbFn = int (*)(const std::vector<std::string>& args);

// One row of a verb's help: an option, argument or action, and what it does. The first
// word of `item` is what the shell completion offers.
struct HelpEntry {
  const char* item;
  const char* meaning;
};

struct Verb {
  const char* name;
  const char* usage;  // "ARGS  summary", or "summary"
  VerbFn run;
  const char* description = nullptr;  // paragraphs for the verb's help; may be null
  std::vector<HelpEntry> entries = {};
  // Text known only at run time (another component's table), printed last; may be null.
  std::string (*details)() = nullptr;
};

bool RegisterVerb(const Verb& verb);

// Prints "rackctl: <message>" to stderr and returns 2, for argument errors.
int UsageError(const std::string& message);
// Prints "rackctl: <message>" to stderr and returns 1, for failures.
int Fail(const std::string& message);

// For verbs that only look: puts the platform in the mode that never creates a root, a
// store or its tables. Returns 0 when the root's store exists, else says that it does
// not and returns 1.
int OpenStoreForReading();

// For verbs that write the root's store or reach its agent's shared section, which are
// its owner's: empty when this user owns the instance root (or it does not exist), else
// who owns it and how to run `rackctl VERB ARGS` as that user.
std::string OtherUsersRoot(const std::string& verb, const std::vector<std::string>& args);

// For every verb: empty when this user may read the instance root (or it does not exist),
// else who owns it, which group may read it, and how to run `rackctl VERB ARGS` so.
std::string UnreadableRoot(const std::string& verb, const std::vector<std::string>& args);

}  // namespace rackctl

#define RACKCTL_CONCAT2(a, b) a##b
#define RACKCTL_CONCAT(a, b) RACKCTL_CONCAT2(a, b)
// RACKCTL_VERB(name, usage, fn [, description [, {entries...} [, details]]])
#define RACKCTL_VERB(name, usage, ...)                        \
  static const bool RACKCTL_CONCAT(rackctl_verb_, __LINE__) = \
      ::rackctl::RegisterVerb({name, usage, __VA_ARGS__})

#endif
