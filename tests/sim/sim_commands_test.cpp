// The one list of the simulator's control commands and the places that name them:
// `rackctl alert list` names exactly the list, and the command table of
// docs/rack-description.md names exactly its commands. (The simulator dispatches from the
// list itself, each row with its runner, so a command without one does not compile.)
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "control_commands.h"
#include "test_support.h"

namespace {

std::set<std::string> ListNames() {
  std::set<std::string> names;
  for (const sim::CommandInfo& c : sim::kCommands)
    EXPECT_TRUE(names.insert(c.name).second) << c.name;
  return names;
}

TEST(SimCommands, TheDocsAndRackctlNameExactlyTheList) {
  const std::set<std::string> listed = ListNames();

  // The first column of the command table: every command in backticks, first word.
  std::ifstream file(racktest::SourceDir() + "/docs/rack-description.md");
  std::stringstream text;
  text << file.rdbuf();
  const std::string doc = text.str();
  size_t section = doc.find("| command | alert | change |");
  ASSERT_NE(std::string::npos, section);
  std::set<std::string> documented;
  std::istringstream rows(doc.substr(section));
  std::string row;
  std::getline(rows, row);
  std::getline(rows, row);  // the separator
  const std::regex name("`([a-z0-9-]+)[^`]*`");
  while (std::getline(rows, row) && row.rfind("|", 0) == 0) {
    std::string first = row.substr(1, row.find(" | ", 1));
    for (std::sregex_iterator it(first.begin(), first.end(), name), end; it != end; ++it)
      documented.insert((*it)[1]);
  }
  std::set<std::string> expected = listed;
  expected.insert("list");  // the simulator's own answer, not a command of the list
  EXPECT_EQ(expected, documented);

  std::string out;
  ASSERT_EQ(
      0, racktest::RunProcess({racktest::BinDir() + "/rackctl", "alert", "list"}, {}, 60000, &out))
      << out;
  std::set<std::string> named;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("  ", 0) != 0) continue;
    named.insert(line.substr(2, line.find(' ', 2) - 2));
  }
  EXPECT_EQ(listed, named);
}

}  // namespace
