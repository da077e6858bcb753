// The table of fail points in docs/architecture.md is the list the calls take their points
// from (rack_fail_points.h): the same points, in the same order, checked by the same calls
// and matched against the same detail.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "rack_fail_points.h"
#include "test_support.h"

namespace {

std::string Row(const FailPointInfo& point) {
  std::string calls = point.calls;
  if (calls.rfind("the ", 0) != 0) {
    std::string quoted;
    size_t from = 0;
    for (;;) {
      size_t comma = calls.find(", ", from);
      quoted += "`" + calls.substr(from, comma - from) + "`";
      if (comma == std::string::npos) break;
      quoted += ", ";
      from = comma + 2;
    }
    calls = quoted;
  }
  return "| `" + std::string(point.name) + "` | " + calls + " | " + point.detail + " |";
}

TEST(FailPointList, DocsTableIsTheList) {
  std::ifstream docs(racktest::SourceDir() + "/docs/architecture.md");
  ASSERT_TRUE(docs.good());
  std::vector<std::string> rows;
  std::string line;
  bool inSection = false;
  while (std::getline(docs, line)) {
    if (line.rfind("### ", 0) == 0) inSection = line == "### Fail points";
    if (inSection && line.rfind("| `", 0) == 0) rows.push_back(line);
  }
  std::vector<std::string> expected;
  std::set<std::string> names;
  for (const FailPointInfo& point : kFailPoints) {
    expected.push_back(Row(point));
    EXPECT_TRUE(names.insert(point.name).second) << point.name << " is listed twice";
  }
  EXPECT_EQ(expected, rows);
}

}  // namespace
