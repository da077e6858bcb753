// Help and version of rackctl and rack-host, and their man pages: every verb answers
// its help without touching the store, the man pages name every verb and option.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "rack_version.h"
#include "test_support.h"

namespace {

using racktest::Contains;
using racktest::ReadFile;

struct Result {
  int status;
  std::string output;
};

Result Program(const std::string& name, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {racktest::BinDir() + "/" + name};
  argv.insert(argv.end(), args.begin(), args.end());
  Result run{};
  run.status = racktest::RunProcess(argv, {}, 30000, &run.output);
  return run;
}

// The verbs that `rackctl help` lists, from the lines below "verbs:".
std::vector<std::string> ListedVerbs() {
  Result help = Program("rackctl", {"help"});
  std::vector<std::string> verbs;
  std::istringstream lines(help.output);
  std::string line;
  bool inVerbs = false;
  std::regex row("^  ([a-z][a-z-]*)( .*)?$");
  while (std::getline(lines, line)) {
    if (line == "verbs:") {
      inVerbs = true;
      continue;
    }
    if (inVerbs && line.empty()) break;
    std::smatch match;
    if (inVerbs && std::regex_match(line, match, row)) verbs.push_back(match[1]);
  }
  return verbs;
}

TEST(RackctlHelp, EveryVerbAnswersItsHelpWithoutTouchingTheStore) {
  std::vector<std::string> verbs = ListedVerbs();
  for (const char* expected : {"config", "help", "reg", "reload", "show", "status", "stop"})
    EXPECT_NE(std::find(verbs.begin(), verbs.end(), expected), verbs.end()) << expected;

  racktest::TempRoot base;
  std::string root = base.path() + "/not-created";
  for (const std::string& verb : verbs) {
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"--root", root, verb, "--help"},
                                               {"--root", root, verb, "-h"},
                                               {"--root", root, "help", verb},
                                               {"--root", root, verb, "get", "--help"}}) {
      Result run = Program("rackctl", args);
      EXPECT_EQ(0, run.status) << verb << ": " << run.output;
      EXPECT_EQ(0u, run.output.rfind("usage: rackctl [--root DIR] " + verb, 0))
          << verb << ": " << run.output;
    }
  }
  struct stat st;
  EXPECT_NE(0, ::stat(root.c_str(), &st)) << "help created the instance root";
}

TEST(RackctlHelp, ArgumentErrorsExitTwo) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* says;
  };
  const Case cases[] = {
      {{"no-such-verb"}, 2, "unknown verb no-such-verb"},
      {{"help", "no-such-verb"}, 2, "unknown verb no-such-verb"},
      {{"help", "show", "status"}, 2, "at most one verb"},
      {{"--no-such-option", "show"}, 2, "unknown option --no-such-option"},
      {{"--root"}, 2, "--root needs a directory"},
      {{}, 2, "usage: rackctl"},
      {{"config"}, 2, "give get or set"},
      {{"config", "frob"}, 2, "unknown action frob"},
      // "--" ends the options that ask for help: what follows is the verb's business.
      {{"config", "get", "--", "--help"}, 2, "at most one setting"},
  };
  for (const Case& c : cases) {
    Result run = Program("rackctl", c.args);
    EXPECT_EQ(c.status, run.status) << run.output;
    EXPECT_TRUE(Contains(run.output, c.says)) << run.output;
  }
}

TEST(RackctlHelp, GeneralHelpAndVersion) {
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--help"}, {"-h"}, {"help"}}) {
    Result run = Program("rackctl", args);
    EXPECT_EQ(0, run.status);
    EXPECT_EQ(0u, run.output.rfind("usage: rackctl [--root DIR] VERB", 0)) << run.output;
    EXPECT_TRUE(Contains(run.output, "\nverbs:\n")) << run.output;
  }
  for (const char* program : {"rackctl", "rack-host"}) {
    Result run = Program(program, {"--version"});
    EXPECT_EQ(0, run.status) << program;
    EXPECT_EQ(std::string(program) + " " + RACKAGENT_VERSION + "\n", run.output);
  }
}

TEST(RackHostHelp, HelpLeavesTheTestAidsOut) {
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--help"}, {"-h"}, {"help"}}) {
    Result run = Program("rack-host", args);
    EXPECT_EQ(0, run.status) << args[0];
    EXPECT_EQ(0u, run.output.rfind("usage: rack-host", 0)) << run.output;
    EXPECT_FALSE(Contains(run.output, "--clock-record")) << run.output;
  }
  Result run = Program("rack-host", {"help", "--once"});
  EXPECT_EQ(2, run.status) << run.output;
  // The test aid is still an option: a bad use of it is an argument error, not unknown.
  run = Program("rack-host", {"--clock-record"});
  EXPECT_EQ(2, run.status);
  EXPECT_TRUE(Contains(run.output, "--clock-record needs a value")) << run.output;
}

// The options a usage text lists ("--name").
std::set<std::string> Options(const std::string& usage) {
  std::set<std::string> names;
  std::regex option("--[a-z][a-z-]*");
  for (auto it = std::sregex_iterator(usage.begin(), usage.end(), option);
       it != std::sregex_iterator(); ++it)
    names.insert(it->str());
  return names;
}

// roff writes "-" in option names as "\-".
std::string Roff(const std::string& text) {
  return std::regex_replace(text, std::regex("-"), "\\-");
}

TEST(ManPages, NameEveryVerbAndOption) {
  std::string rackctl = ReadFile(racktest::SourceDir() + "/docs/man/rackctl.1");
  std::string host = ReadFile(racktest::SourceDir() + "/docs/man/rack-host.8");
  ASSERT_FALSE(rackctl.empty());
  ASSERT_FALSE(host.empty());
  for (const std::string& verb : ListedVerbs()) {
    std::regex entry("\\n\\.TP\\n\\.BI? \"?" + Roff(verb) + "[ \"\\n]");
    EXPECT_TRUE(std::regex_search(rackctl, entry)) << "rackctl(1) has no entry for " << verb;
  }
  for (const std::string& option : Options(Program("rackctl", {"help"}).output))
    EXPECT_TRUE(Contains(rackctl, Roff(option))) << option;
  std::set<std::string> hostOptions = Options(Program("rack-host", {"--help"}).output);
  hostOptions.insert("--clock-record");
  for (const std::string& option : hostOptions)
    EXPECT_TRUE(Contains(host, Roff(option))) << "rack-host(8) lacks " << option;
}

TEST(ManPages, FormatWithoutWarnings) {
  if (::access("/usr/bin/groff", X_OK) != 0) GTEST_SKIP() << "groff is not installed";
  for (const char* page : {"docs/man/rackctl.1", "docs/man/rack-host.8"}) {
    std::string output;
    int status = racktest::RunProcess(
        {"/usr/bin/groff", "-man", "-ww", "-z", "-Tutf8", racktest::SourceDir() + "/" + page}, {},
        30000, &output);
    EXPECT_EQ(0, status) << page;
    EXPECT_EQ("", output) << page;
  }
}

}  // namespace
