// rack-host whose worker meets a platform that fails every wait: the worker backs off
// instead of spinning, still takes its commands, and the host stops cleanly.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>
#include <string>

#include "host_process.h"
#include "test_support.h"

namespace hosttest {
namespace {

constexpr uint32_t kWaitFailed = 0x8435160Au;

size_t WaitFailures(const std::string& root) {
  std::string output;
  if (Rackctl(root, {"reports", "--json"}, &output) != 0) return 0;
  nlohmann::json reports = nlohmann::json::parse(output, nullptr, false);
  size_t count = 0;
  if (!reports.is_array()) return 0;
  for (const auto& r : reports) count += r.value("id", 0u) == kWaitFailed ? 1 : 0;
  return count;
}

TEST(E2eWorkerFaults, FailingWaitsAreBackedOffAndTheHostStillStops) {
  racktest::TempRoot root;
  std::string record = root.path() + "/clock.json";
  // Only the child gets the fail point: every wait of the worker fails with status 5.
  ::setenv("RACKAGENT_FAILPOINTS", "WaitForMultipleObjects=5", 1);
  // At a tenth of the pace: the 10 s acknowledgements still outlast a loaded machine.
  RunningHost host(root.path(), {"--foreground", "--time-scale", "0.1", "--clock-record", record});
  ::unsetenv("RACKAGENT_FAILPOINTS");
  ASSERT_TRUE(WaitFor([&] { return WaitFailures(root.path()) >= 4; })) << host.Log();
  // The commands still reach the worker.
  EXPECT_EQ(0, Rackctl(root.path(), {"poll"})) << host.Log();
  host.Signal(SIGTERM);
  ASSERT_EQ(0, host.Wait()) << host.Log();

  // Before the fourth failed wait the worker paused 1000, 2000 and 4000 ms (in steps of
  // at most 1000 ms); without the back-off it reports thousands of failures a second and
  // sleeps not at all.
  uint64_t slept = 0;
  for (const auto& [thread, entries] : ReadClockRecord(record).threads) {
    uint64_t steps = 0;
    for (const ClockEntry& e : entries) {
      if (e.kind == "sleep" && e.ms == 1000) steps += e.ms;
    }
    slept = std::max(slept, steps);
  }
  EXPECT_GE(slept, 7000u);
  EXPECT_LT(WaitFailures(root.path()), 40u);
}

// Every poll tries to bind the bus library again while GetProcAddress fails; each try
// loads the simulator and unloads it unused. The host ends as after any poll that could
// not reach the bus (3); under the sanitizers a leak per try would change that status.
TEST(E2eWorkerFaults, BindRetriesLeaveNothingBehind) {
  racktest::TempRoot root;
  std::string output;
  int status = racktest::RunProcess({HostPath(), "--root", root.path(), "--foreground", "--once"},
                                    {"RACKAGENT_FAILPOINTS=GetProcAddress=5"}, 60000, &output);
  EXPECT_EQ(3, status) << output;
  EXPECT_NE(std::string::npos, output.find("the bus link could not be opened")) << output;
  EXPECT_EQ(std::string::npos, output.find("LeakSanitizer")) << output;
}

}  // namespace
}  // namespace hosttest
