// rackctl: the operator's command line. Global option --root DIR (default:
// RACKAGENT_ROOT) selects the instance root; the verb follows.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "rackctl.h"

namespace rackctl {
namespace {
std::map<std::string, Verb>& Verbs() {
  static std::map<std::string, Verb> verbs;
  return verbs;
}

void PrintUsage(FILE* out) {
  std::fprintf(out, "usage: rackctl [--root DIR] VERB [ARGS...]\n\nverbs:\n");
  for (const auto& [name, verb] : Verbs()) std::fprintf(out, "  %s %s\n", name.c_str(), verb.usage);
}
}  // namespace

bool RegisterVerb(const Verb& verb) {
  Verbs()[verb.name] = verb;
  return true;
}

int UsageError(const std::string& message) {
  std::fprintf(stderr, "rackctl: %s\n", message.c_str());
  return 2;
}

int Fail(const std::string& message) {
  std::fprintf(stderr, "rackctl: %s\n", message.c_str());
  return 1;
}

}  // namespace rackctl

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  size_t i = 0;
  while (i < args.size() && args[i].rfind("--", 0) == 0) {
    if (args[i] == "--root" && i + 1 < args.size()) {
      ::setenv("RACKAGENT_ROOT", args[i + 1].c_str(), 1);
      i += 2;
    } else if (args[i].rfind("--root=", 0) == 0) {
      ::setenv("RACKAGENT_ROOT", args[i].c_str() + 7, 1);
      i += 1;
    } else if (args[i] == "--help" || args[i] == "-h") {
      rackctl::PrintUsage(stdout);
      return 0;
    } else {
      return rackctl::UsageError("unknown option " + args[i]);
    }
  }
  if (i >= args.size()) {
    rackctl::PrintUsage(stderr);
    return 2;
  }
  auto it = rackctl::Verbs().find(args[i]);
  if (it == rackctl::Verbs().end()) {
    rackctl::PrintUsage(stderr);
    return rackctl::UsageError("unknown verb " + args[i]);
  }
  std::vector<std::string> rest(args.begin() + static_cast<long>(i) + 1, args.end());
  return it->second.run(rest);
}
