// The enclosure on/off set through the whole product: rackctl set in a process of its
// own, the agent's worker in rack-host, the simulator carrying out the attribute-6 write,
// and the next poll's switch state in rackctl show.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>
#include <string>

#include "host_process.h"
#include "test_support.h"

namespace hosttest {
namespace {

// The switch state that rackctl show --json reports for an enclosure (0 when none).
int SwitchState(const std::string& root, int enclosure) {
  std::string output;
  if (Rackctl(root, {"show", "--json"}, &output) != 0) return -1;
  nlohmann::json shown = nlohmann::json::parse(output, nullptr, false);
  if (shown.is_discarded()) return -1;
  for (const auto& record : shown["tables"]["CommonEnclosure"]) {
    if (record["enclosureIndex"] == enclosure) return record["switchState"].get<int>();
  }
  return 0;
}

TEST(E2eSet, SetSwitchesAnEnclosureAndTheNextPollShowsIt) {
  racktest::TempRoot root;
  RunningHost host(root.path(), {"--foreground", "--time-scale", "100"});
  ASSERT_TRUE(WaitFor([&] { return SocketExists(root.path()); })) << host.Log();
  ASSERT_EQ(0, Rackctl(root.path(), {"poll"}));
  ASSERT_EQ(3, SwitchState(root.path(), 1));
  ASSERT_EQ(3, SwitchState(root.path(), 2));

  struct Step {
    std::vector<std::string> args;
    int status;
    const char* says;
    int enclosure;  // its switch state after the next poll
    int state;
  };
  const Step steps[] = {
      {{"set", "1", "off"}, 0, "enclosure 1 switched off", 1, 4},
      {{"set", "PWR-ENC-A", "off"}, 0, "enclosure 2 switched off", 2, 4},
      {{"set", "1", "on"}, 0, "enclosure 1 switched on", 1, 3},
      {{"set", "2", "on"}, 0, "enclosure 2 switched on", 2, 3},
      // Enclosure 4 does not exist: the worker answers "failed".
      {{"set", "4", "on"}, 2, "not switched on", 1, 3},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(::testing::PrintToString(step.args));
    std::string output;
    EXPECT_EQ(step.status, Rackctl(root.path(), step.args, &output)) << output;
    EXPECT_NE(std::string::npos, output.find(step.says)) << output;
    ASSERT_EQ(0, Rackctl(root.path(), {"poll"}));
    EXPECT_EQ(step.state, SwitchState(root.path(), step.enclosure));
  }

  // Bad arguments exit 2 as for every verb; rackctl's own failures are told apart from
  // the agent's answers. Neither asks the agent.
  const struct {
    std::vector<std::string> args;
    int status;
  } refused[] = {{{"set"}, 2},
                 {{"set", "1"}, 2},
                 {{"set", "1", "maybe"}, 2},
                 {{"set", "1", "on", "now"}, 2},
                 {{"set", "NO-SUCH-ENCLOSURE", "on"}, 4}};
  for (const auto& c : refused) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::string output;
    EXPECT_EQ(c.status, Rackctl(root.path(), c.args, &output)) << output;
    EXPECT_EQ(std::string::npos, output.find("switched")) << output;
  }

  host.Signal(SIGTERM);
  ASSERT_EQ(0, host.Wait()) << host.Log();
  // No agent runs for this root any more.
  std::string output;
  EXPECT_EQ(3, Rackctl(root.path(), {"set", "1", "on"}, &output)) << output;
  EXPECT_NE(std::string::npos, output.find("not running")) << output;
}

}  // namespace
}  // namespace hosttest
