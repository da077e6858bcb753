// rack-host as a process: its runs on the simulated rack, its failed starts, signals and
// the control socket.
#include "host_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "rack_platform.h"
#include "test_support.h"

namespace hosttest {
namespace {

// The agent's waits last 100 times their length: the 10 s acknowledgement of a control
// code outlasts any delay of a loaded machine, and no wait of the schedule runs out while
// a test runs, so that every poll is one the test asked for. Nothing in these runs sleeps.
constexpr const char* kScale = "100";

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The value's bytes, empty when it is missing.
std::vector<BYTE> Value(const char* path, const char* name, DWORD* type = nullptr) {
  return racktest::ReadRegistryValue(path, name, type).value_or(std::vector<BYTE>());
}

TEST(HostRun, OnceCreatesTheConfigurationPollsAndStops) {
  racktest::TempRoot root;
  std::string output;
  std::string record = root.path() + "/clock.json";
  ASSERT_EQ(0, RunHost(root.path(), {"--once", "--time-scale", kScale, "--clock-record", record},
                       &output))
      << output;
  EXPECT_TRUE(
      Contains(output, "created the configuration key HKEY_LOCAL_MACHINE\\SYSTEM\\RackHost"))
      << output;
  DWORD type = 0;
  EXPECT_EQ((std::vector<BYTE>{0x60, 0xEA, 0, 0}),
            Value("SYSTEM\\RackHost\\ORVRACK", "Timeout", &type));
  EXPECT_EQ(static_cast<DWORD>(REG_DWORD), type);
  // 22, the overall condition computed after the poll (no longer 1), 60 s.
  std::vector<BYTE> mibStats = Value("SYSTEM\\OrvaneServer\\Rack", "MibStats");
  ASSERT_EQ(6u, mibStats.size());
  EXPECT_EQ(22, mibStats[0]);
  EXPECT_GE(mibStats[1], 2);
  EXPECT_EQ((std::vector<BYTE>{60, 0, 0, 0}),
            std::vector<BYTE>(mibStats.begin() + 2, mibStats.end()));

  // Codes 1, 2, 5, 3, 4: the first poll is scheduled, the refresh polls at once (then the
  // interval), the pause waits for ever, the exit ends the worker. A first delay of 0 may
  // run out before code 5 comes, with a poll (and an interval) of its own.
  std::vector<ClockEntry> worker = WorkerEntries(ReadClockRecord(record));
  std::vector<uint32_t> waits = FiniteWaits(worker);
  ASSERT_GE(waits.size(), 2u);
  EXPECT_EQ(0u, waits[0] % 100);
  EXPECT_LT(waits[0], 60000u);
  if (waits[0] == 0)
    EXPECT_LE(waits.size(), 3u);
  else
    EXPECT_EQ(2u, waits.size());
  for (size_t i = 1; i < waits.size(); ++i) EXPECT_EQ(60000u, waits[i]) << i;
  EXPECT_EQ(0xFFFFFFFFu, worker.back().ms);

  // A second run finds the key and says nothing about it; an explicit value replaces it.
  ASSERT_EQ(
      0, RunHost(root.path(), {"--once", "--time-scale", kScale, "--timeout-ms", "90000"}, &output))
      << output;
  EXPECT_FALSE(Contains(output, "created")) << output;
  EXPECT_EQ(90, Value("SYSTEM\\OrvaneServer\\Rack", "MibStats").at(2));
  ASSERT_EQ(0, RunHost(root.path(), {"--once", "--time-scale", kScale}, &output)) << output;
  EXPECT_EQ((std::vector<BYTE>{0x90, 0x5F, 0x01, 0}),
            Value("SYSTEM\\RackHost\\ORVRACK", "Timeout"));
}

struct FailedStartCase {
  const char* name;
  bool subkey;
  DWORD type;  // REG_NONE: no value
  std::vector<BYTE> data;
  std::vector<std::string> mentions;
};

class FailedStartTest : public ::testing::TestWithParam<FailedStartCase> {};

TEST_P(FailedStartTest, ExitsNonZeroSayingWhatIsWrong) {
  racktest::TempRoot root;
  const FailedStartCase& c = GetParam();
  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS,
            RegCreateKeyExA(HKEY_LOCAL_MACHINE,
                            c.subkey ? "SYSTEM\\RackHost\\ORVRACK" : "SYSTEM\\RackHost", 0, nullptr,
                            0, KEY_ALL_ACCESS, nullptr, &key, nullptr));
  if (c.type != REG_NONE) {
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(key, "Timeout", 0, c.type, c.data.data(),
                                            static_cast<DWORD>(c.data.size())));
  }
  RegCloseKey(key);

  std::string output;
  EXPECT_EQ(1, RunHost(root.path(), {"--foreground", "--time-scale", kScale}, &output));
  for (const std::string& mention : c.mentions) EXPECT_TRUE(Contains(output, mention)) << output;
  // Nothing was started: no control socket is left.
  EXPECT_FALSE(SocketExists(root.path()));
}

INSTANTIATE_TEST_SUITE_P(
    Configurations, FailedStartTest,
    ::testing::Values(
        FailedStartCase{"NoSubkey",
                        false,
                        REG_NONE,
                        {},
                        {"status 0x00000002", "HKEY_LOCAL_MACHINE\\SYSTEM\\RackHost\\ORVRACK"}},
        FailedStartCase{"NoTimeout",
                        true,
                        REG_NONE,
                        {},
                        {"HKEY_LOCAL_MACHINE\\SYSTEM\\RackHost\\ORVRACK", "\"Timeout\""}},
        FailedStartCase{
            "Binary", true, REG_BINARY, {0x60, 0xEA, 0, 0}, {"0x84351605", "REG_DWORD"}},
        FailedStartCase{"EightBytes",
                        true,
                        REG_BINARY,
                        {1, 2, 3, 4, 5, 6, 7, 8},
                        {"status 0x000000EA", "\"Timeout\""}}),
    [](const ::testing::TestParamInfo<FailedStartCase>& info) {
      return std::string(info.param.name);
    });

// The first librackagent.so on the path is the agent: one that does not load ends the
// start, and a good one further on is not taken in its place.
TEST(HostRun, AnAgentLibraryThatDoesNotLoadEndsTheStart) {
  racktest::TempRoot root;
  std::string broken = racktest::UnloadableAgentDir(root.path());
  std::string output;
  EXPECT_EQ(1, RunHost(root.path(),
                       {"--once", "--time-scale", kScale, "--library-path",
                        broken + ":" + racktest::LibDir()},
                       &output));
  EXPECT_TRUE(Contains(output, "cannot load " + broken + "/librackagent.so")) << output;
  EXPECT_FALSE(Contains(output, "first publication")) << output;
}

TEST(HostRun, BadOptionsAreUsageErrors) {
  racktest::TempRoot root;
  for (std::vector<std::string> args : {std::vector<std::string>{"--time-scale", "0"},
                                        std::vector<std::string>{"--timeout-ms", "soon"},
                                        std::vector<std::string>{"--frobnicate"}}) {
    std::string output;
    EXPECT_EQ(2, RunHost(root.path(), args, &output)) << args[0];
    EXPECT_TRUE(Contains(output, "usage: rack-host")) << output;
  }
}

TEST(HostRun, SignalsAndRequestsBecomeControlCodes) {
  racktest::TempRoot root;
  std::string record = root.path() + "/clock.json";
  RunningHost host(root.path(), {"--foreground", "--time-scale", kScale, "--clock-record", record});
  ASSERT_TRUE(WaitFor([&] { return SocketExists(root.path()); })) << host.Log();

  nlohmann::json status = Status(root.path());
  ASSERT_TRUE(status.is_object());
  EXPECT_EQ("running", status["state"]);
  EXPECT_EQ(2, status["agentState"]);
  EXPECT_EQ(host.pid(), status["pid"]);

  // A second host on the same root refuses to start.
  std::string output;
  EXPECT_EQ(1, RunHost(root.path(), {"--foreground"}, &output));
  EXPECT_TRUE(Contains(output, "another rack-host")) << output;

  EXPECT_EQ(0, Rackctl(root.path(), {"poll"}));
  EXPECT_EQ(0, Rackctl(root.path(), {"pause"}));
  status = Status(root.path());
  EXPECT_EQ("paused", status["state"]);
  EXPECT_EQ(1, status["agentState"]);
  EXPECT_EQ(0, Rackctl(root.path(), {"resume"}));
  EXPECT_EQ(2, Status(root.path())["agentState"]);
  host.Signal(SIGHUP);
  EXPECT_EQ(2, Status(root.path())["agentState"]);  // served after the poll of SIGHUP
  EXPECT_EQ(2, Rackctl(root.path(), {"poll", "now"}));

  host.Signal(SIGTERM);
  EXPECT_EQ(0, host.Wait()) << host.Log();
  EXPECT_FALSE(SocketExists(root.path()));
  EXPECT_NE(0, Rackctl(root.path(), {"status"}, &output));
  EXPECT_TRUE(Contains(output, "no rack-host is running")) << output;

  // Each poll (the first run's, rackctl poll, resume, SIGHUP) ends with the interval; the
  // pause waited for ever; code 3 and code 4 came last.
  std::vector<ClockEntry> worker = WorkerEntries(ReadClockRecord(record));
  std::vector<uint32_t> waits = FiniteWaits(worker);
  ASSERT_GE(waits.size(), 4u);
  for (size_t i = 1; i < waits.size(); ++i) EXPECT_EQ(60000u, waits[i]);
  EXPECT_EQ(0xFFFFFFFFu, worker.back().ms);
  EXPECT_TRUE(Contains(host.Log(), "signal 15")) << host.Log();
}

TEST(HostRun, InterruptStopsLikeTerminate) {
  racktest::TempRoot root;
  RunningHost host(root.path(), {"--foreground", "--time-scale", kScale});
  ASSERT_TRUE(WaitFor([&] { return SocketExists(root.path()); })) << host.Log();
  host.Signal(SIGINT);
  EXPECT_EQ(0, host.Wait()) << host.Log();
  EXPECT_TRUE(Contains(host.Log(), "stopped")) << host.Log();
}

TEST(HostRun, DetachedHostReturnsOnceStartedAndStopsOnTerminate) {
  racktest::TempRoot root;
  std::string output;
  ASSERT_EQ(0, RunHost(root.path(), {"--time-scale", kScale}, &output)) << output;
  // Its log goes to syslog; where no daemon takes it, the terminal is told so.
  struct stat logSocket;
  bool syslogListens = ::stat("/dev/log", &logSocket) == 0 && S_ISSOCK(logSocket.st_mode);
  EXPECT_EQ(!syslogListens, output.find("no syslog daemon listens") != std::string::npos) << output;
  // The parent returned after the start: the service answers at once.
  nlohmann::json status = Status(root.path());
  ASSERT_TRUE(status.is_object()) << output;
  EXPECT_EQ(2, status["agentState"]);
  int pid = status["pid"];
  ASSERT_GT(pid, 1);
  ASSERT_EQ(0, ::kill(pid, SIGTERM));
  EXPECT_TRUE(WaitFor([&] { return !SocketExists(root.path()); }));
  EXPECT_NE(0, Rackctl(root.path(), {"status"}));
}

TEST(HostRun, DetachedHostThatCannotStartSaysWhyInTheForeground) {
  racktest::TempRoot root;
  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\RackHost\\ORVRACK", 0,
                                           nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr));
  RegCloseKey(key);
  std::string output;
  EXPECT_EQ(1, RunHost(root.path(), {"--time-scale", kScale}, &output));
  EXPECT_TRUE(Contains(output, "\"Timeout\" is missing")) << output;
}

}  // namespace
}  // namespace hosttest
