// rackctl on an instance root of another user: the verbs that write its store or reach
// its agent refuse, say whose root it is and how to run them as that user, and change
// nothing.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace {

using racktest::Contains;

TEST(RackctlAccess, WritesToAnotherUsersRootSayWhoseItIsAndChangeNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the root to another user";
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nullptr, nobody);
  racktest::TempRoot root;
  ASSERT_EQ(0, ::chown(root.path().c_str(), nobody->pw_uid, nobody->pw_gid));
  const struct {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{"set", "1", "off"}, 4},  // the agent's section is its user's: no agent would answer
      {{"config", "set", "timeout", "2min"}, 1},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {racktest::BinDir() + "/rackctl", "--root", root.path()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string line = "rackctl --root " + root.path();
    for (const std::string& arg : c.args) line += " " + arg;
    SCOPED_TRACE(line);
    std::string out;
    EXPECT_EQ(c.status, racktest::RunProcess(argv, {}, 30000, &out)) << out;
    EXPECT_TRUE(Contains(out, "belongs to user nobody")) << out;
    EXPECT_TRUE(Contains(out, "runuser -u nobody -- " + line)) << out;
    struct stat st;
    EXPECT_NE(0, ::stat((root.path() + "/system.db").c_str(), &st)) << "a store was written";
    EXPECT_NE(0, ::stat((root.path() + "/run").c_str(), &st)) << "the root was touched";
  }
}

}  // namespace
