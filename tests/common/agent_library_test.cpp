// The places searched for librackagent.so, for each rule of lib/ beside the executable,
// as RACKAGENT_LIBRARY_PATH is set.
#include "agent_library.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using rackagentlib::BesideExecutable;

TEST(AgentLibrary, PathDirectoriesInOrderThenBesideTheExecutableAsTheRuleSays) {
  std::string self = racktest::SelfPath();
  const std::string beside = self.substr(0, self.rfind('/')) + "/../lib/librackagent.so";
  struct Case {
    const char* path;  // RACKAGENT_LIBRARY_PATH, null: unset
    std::vector<std::string> always;
    std::vector<std::string> withoutPath;
  };
  const std::vector<Case> cases = {
      {nullptr, {beside}, {beside}},
      {"", {beside}, {beside}},
      {"/a", {"/a/librackagent.so", beside}, {"/a/librackagent.so"}},
      {"/b:/a",
       {"/b/librackagent.so", "/a/librackagent.so", beside},
       {"/b/librackagent.so", "/a/librackagent.so"}},
      // Empty names are no directory (not the current one), and a path of nothing but
      // them still counts as set.
      {"::/a::rel:",
       {"/a/librackagent.so", "rel/librackagent.so", beside},
       {"/a/librackagent.so", "rel/librackagent.so"}},
      {":", {beside}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path != nullptr ? c.path : "(unset)");
    if (c.path != nullptr)
      ::setenv("RACKAGENT_LIBRARY_PATH", c.path, 1);
    else
      ::unsetenv("RACKAGENT_LIBRARY_PATH");
    EXPECT_EQ(c.always, rackagentlib::AgentLibraryFiles(BesideExecutable::Always));
    EXPECT_EQ(c.withoutPath, rackagentlib::AgentLibraryFiles(BesideExecutable::WithoutPath));
  }
  ::unsetenv("RACKAGENT_LIBRARY_PATH");
}

}  // namespace
