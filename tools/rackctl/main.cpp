// rackctl: the operator's command line. Global option --root DIR (default:
// RACKAGENT_ROOT) selects the instance root; the verb follows. Help and the version are
// answered here, from the verbs' registrations, before anything touches the store.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "rack_version.h"
#include "rackctl.h"

namespace rackctl {
namespace {

std::map<std::string, Verb>& Verbs() {
  static std::map<std::string, Verb> verbs;
  return verbs;
}

// `usage` is "ARGS  summary" or just "summary".
void SplitUsage(const Verb& verb, std::string* synopsis, std::string* summary) {
  std::string usage = verb.usage;
  size_t gap = usage.find("  ");
  if (gap == std::string::npos) {
    synopsis->clear();
    *summary = usage;
    return;
  }
  *synopsis = usage.substr(0, gap);
  size_t start = usage.find_first_not_of(' ', gap);
  *summary = start == std::string::npos ? std::string() : usage.substr(start);
}

// Prints `text` wrapped at 80 columns, new lines indented by `indent`; the first line
// continues at `column`, where the caller's output stands (0: at a line's start). A
// newline in the text starts a new line, a blank line a new paragraph.
void PrintWrapped(FILE* out, const std::string& text, size_t indent, size_t column) {
  const size_t width = 80;
  bool wordOnLine = false;
  size_t pos = 0;
  for (;;) {
    size_t end = text.find('\n', pos);
    std::string line = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    size_t word = 0;
    while (word < line.size()) {
      size_t next = line.find(' ', word);
      if (next == std::string::npos) next = line.size();
      std::string piece = line.substr(word, next - word);
      word = next + 1;
      if (piece.empty()) continue;
      if (wordOnLine && column + 1 + piece.size() > width) {
        std::fputc('\n', out);
        column = 0;
        wordOnLine = false;
      }
      if (column == 0) {
        std::fprintf(out, "%*s", static_cast<int>(indent), "");
        column = indent;
      }
      std::fprintf(out, "%s%s", wordOnLine ? " " : "", piece.c_str());
      column += (wordOnLine ? 1 : 0) + piece.size();
      wordOnLine = true;
    }
    std::fputc('\n', out);
    column = 0;
    wordOnLine = false;
    if (end == std::string::npos) break;
    pos = end + 1;
  }
}

// An item and its meaning in two columns; a long item puts the meaning on the next line.
void PrintRow(FILE* out, const std::string& item, const std::string& meaning) {
  const size_t column = 30;
  if (item.size() + 4 <= column) {
    std::fprintf(out, "  %-*s", static_cast<int>(column - 2), item.c_str());
    PrintWrapped(out, meaning, column, column);
    return;
  }
  std::fprintf(out, "  %s\n", item.c_str());
  PrintWrapped(out, meaning, column, 0);
}

void PrintUsage(FILE* out) {
  std::fprintf(out,
               "usage: rackctl [--root DIR] VERB [ARGS...]\n"
               "       rackctl help [VERB] | --help | --version\n\n"
               "options:\n");
  PrintRow(out, "--root DIR", "instance root (default: RACKAGENT_ROOT, else /var/lib/rackagent)");
  PrintRow(out, "-h, --help", "this text; after a verb, the verb's help");
  PrintRow(out, "--version", "the version of this build");
  std::fprintf(out, "\nverbs:\n");
  for (const auto& [name, verb] : Verbs()) {
    std::string synopsis, summary;
    SplitUsage(verb, &synopsis, &summary);
    PrintRow(out, synopsis.empty() ? name : name + " " + synopsis, summary);
  }
  std::fprintf(out, "\n\"rackctl help VERB\" or \"rackctl VERB --help\" describes one verb.\n");
}

void PrintVerbHelp(const Verb& verb) {
  std::string synopsis, summary;
  SplitUsage(verb, &synopsis, &summary);
  std::printf("usage: rackctl [--root DIR] %s%s%s\n\n", verb.name, synopsis.empty() ? "" : " ",
              synopsis.c_str());
  PrintWrapped(stdout, summary, 0, 0);
  if (verb.description != nullptr) {
    std::printf("\n");
    PrintWrapped(stdout, verb.description, 0, 0);
  }
  if (!verb.entries.empty()) {
    std::printf("\n");
    for (const HelpEntry& entry : verb.entries) PrintRow(stdout, entry.item, entry.meaning);
  }
  if (verb.details != nullptr) std::printf("\n%s", verb.details().c_str());
}

int Help(const std::vector<std::string>& args) {
  if (args.empty()) {
    PrintUsage(stdout);
    return 0;
  }
  if (args.size() > 1) return UsageError("help takes at most one verb");
  auto it = Verbs().find(args[0]);
  if (it == Verbs().end())
    return UsageError("unknown verb " + args[0] + " (rackctl help lists them)");
  PrintVerbHelp(it->second);
  return 0;
}

// A verb's own arguments ask for its help when one of them, before any "--", is -h or
// --help.
bool AsksForHelp(const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    if (arg == "--") return false;
    if (arg == "--help" || arg == "-h") return true;
  }
  return false;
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

RACKCTL_VERB("help", "[VERB]  the list of verbs, or one verb's help", rackctl::Help);

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  size_t i = 0;
  while (i < args.size() && args[i].size() > 1 && args[i][0] == '-') {
    if (args[i] == "--root") {
      if (i + 1 >= args.size()) return rackctl::UsageError("--root needs a directory");
      ::setenv("RACKAGENT_ROOT", args[i + 1].c_str(), 1);
      i += 2;
    } else if (args[i].rfind("--root=", 0) == 0) {
      ::setenv("RACKAGENT_ROOT", args[i].c_str() + 7, 1);
      i += 1;
    } else if (args[i] == "--help" || args[i] == "-h") {
      rackctl::PrintUsage(stdout);
      return 0;
    } else if (args[i] == "--version") {
      std::printf("rackctl %s\n", RACKAGENT_VERSION);
      return 0;
    } else {
      return rackctl::UsageError("unknown option " + args[i] + " (rackctl --help lists them)");
    }
  }
  if (i >= args.size()) {
    rackctl::PrintUsage(stderr);
    return 2;
  }
  auto it = rackctl::Verbs().find(args[i]);
  if (it == rackctl::Verbs().end())
    return rackctl::UsageError("unknown verb " + args[i] + " (rackctl help lists them)");
  std::vector<std::string> rest(args.begin() + static_cast<long>(i) + 1, args.end());
  if (rackctl::AsksForHelp(rest)) {
    rackctl::PrintVerbHelp(it->second);
    return 0;
  }
  if (std::string unreadable = rackctl::UnreadableRoot(args[i], rest); !unreadable.empty()) {
    if (args[i] != "check") return rackctl::Fail(unreadable);
    std::printf("RACK UNKNOWN - %s\n", unreadable.c_str());  // the monitoring plugins' form
    return 3;
  }
  return it->second.run(rest);
}
