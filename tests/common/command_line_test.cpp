// The command-line table every program parses with: both forms of a value, flags, and
// each way a command line is wrong, worded after the option it concerns.
#include "command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using rackcommon::CommandOption;

struct Parsed {
  std::string root;
  uint64_t count = 0;
  bool once = false;
};

std::vector<CommandOption> Table(Parsed* p) {
  return {
      {"--root", "DIR", "the root",
       [p](const std::string& v, std::string* error) {
         if (v.empty()) {
           *error = "needs a directory";
           return false;
         }
         p->root = v;
         return true;
       }},
      {"--count", "N", "how many\nof them",
       [p](const std::string& v, std::string* error) {
         return rackcommon::ParseWholeNumber(v, 1, 10, &p->count);
       }},
      {"-o, --once", nullptr, "once",
       [p](const std::string&, std::string*) { return p->once = true; }},
      {"--secret", "X", nullptr, [](const std::string&, std::string*) { return true; }},
  };
}

TEST(CommandLine, ParsesOrSaysWhatIsWrong) {
  struct Case {
    std::vector<std::string> args;
    const char* error;  // "" when it parses
    std::string root;
    uint64_t count;
    bool once;
  } cases[] = {
      {{}, "", "", 0, false},
      {{"--root", "/r", "--count", "3", "-o"}, "", "/r", 3, true},
      {{"--root=/a=b", "--count=10", "--once"}, "", "/a=b", 10, true},
      {{"--root", "/r", "--root", "/s"}, "", "/s", 0, false},  // the last one counts
      {{"--root"}, "--root needs a value", "", 0, false},
      {{"--root="}, "--root needs a directory", "", 0, false},
      {{"--once=yes"}, "--once takes no value", "", 0, false},
      {{"--count", "0"}, "--count does not take \"0\"", "", 0, false},
      {{"--count", "+5"}, "--count does not take \"+5\"", "", 0, false},
      {{"--count", "99999999999999999999999"}, "--count does not take", "", 0, false},
      {{"--bogus"}, "unknown option --bogus", "", 0, false},
      {{"-x=1"}, "unknown option -x=1", "", 0, false},
      {{"root"}, "unknown option root", "", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Parsed p;
    std::string error;
    bool ok = rackcommon::ParseCommandLine(Table(&p), c.args, &error);
    EXPECT_EQ(std::string(c.error).empty(), ok) << error;
    EXPECT_EQ(0u, error.find(c.error)) << error;
    if (!ok) continue;
    EXPECT_EQ(c.root, p.root);
    EXPECT_EQ(c.count, p.count);
    EXPECT_EQ(c.once, p.once);
  }
}

TEST(CommandLine, HelpAlignsEachOptionAndLeavesOutTheUnlisted) {
  Parsed p;
  EXPECT_EQ(
      "  --root DIR  the root\n"
      "  --count N   how many\n"
      "              of them\n"
      "  -o, --once  once\n",
      rackcommon::CommandOptionsHelp(Table(&p), 14));
  EXPECT_EQ(
      "  --root DIR\n"
      "      the root\n"
      "  --count N\n"
      "      how many\n"
      "      of them\n"
      "  -o, --once\n"
      "      once\n",
      rackcommon::CommandOptionsHelp(Table(&p), 6));
}

}  // namespace
