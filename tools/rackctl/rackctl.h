// rackctl's verbs. Each verb file registers itself with RACKCTL_VERB, so verbs are added
// without touching a shared list. A verb gets the arguments after its name and returns
// the process exit status; it prints its own errors to stderr.
#ifndef RACKCTL_H
#define RACKCTL_H

#include <string>
#include <vector>

namespace rackctl {

using VerbFn = int (*)(const std::vector<std::string>& args);

struct Verb {
  const char* name;
  const char* usage;  // one line: arguments and what the verb does
  VerbFn run;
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

}  // namespace rackctl

#define RACKCTL_CONCAT2(a, b) a##b
#define RACKCTL_CONCAT(a, b) RACKCTL_CONCAT2(a, b)
#define RACKCTL_VERB(name, usage, fn)                         \
  static const bool RACKCTL_CONCAT(rackctl_verb_, __LINE__) = \
      ::rackctl::RegisterVerb({name, usage, fn})

#endif
