// The main job, scripts/demo.sh, as its users run it: started on the build, fed alerts
// while it runs, then interrupted. It must show the rack and what changes, exit 0 on
// SIGINT and SIGTERM, and leave no process, directory or shared section behind.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <climits>
#include <regex>
#include <string>
#include <vector>

#include "rack_platform_test.h"
#include "snmpd_bed.h"
#include "test_support.h"

namespace {

using racktest::Contains;

// Live processes whose command line names `part` (the demo's instance root).
std::vector<pid_t> ProcessesNaming(const std::string& part) {
  std::vector<pid_t> found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  while (const dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != 0 || pid == ::getpid()) continue;
    std::string cmdline = racktest::ReadFile("/proc/" + std::string(entry->d_name) + "/cmdline");
    std::string status = racktest::ReadFile("/proc/" + std::string(entry->d_name) + "/status");
    if (Contains(status, "State:\tZ")) continue;  // ended, its parent not yet told
    for (char& c : cmdline)
      if (c == 0) c = ' ';
    if (Contains(cmdline, part)) found.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(proc);
  return found;
}

struct DemoCase {
  const char* name;
  int signal;
  bool snmp;
};

void PrintTo(const DemoCase& c, std::ostream* out) {
  *out << c.name;
}

class DemoTest : public ::testing::TestWithParam<DemoCase> {};

TEST_P(DemoTest, ShowsChangesAndStopsEverythingOnASignal) {
  const DemoCase& c = GetParam();
  racktest::TempRoot scratch;  // the demo makes its own root below it
  char resolved[PATH_MAX];
  ASSERT_NE(nullptr, ::realpath(scratch.path().c_str(), resolved));
  const std::string tmp = resolved;
  // Whatever way the test ends, nothing it started runs on (its command lines name tmp).
  struct Reaper {
    std::string part;
    ~Reaper() {
      for (pid_t pid : ProcessesNaming(part)) ::kill(pid, SIGKILL);
    }
  } reaper{tmp};
  std::vector<std::string> argv = {"/bin/bash", racktest::SourceDir() + "/scripts/demo.sh",
                                   racktest::BinDir() + "/.."};
  // The 60 s interval takes 0.6 s (3 s under a sanitizer), the first poll comes within as long.
  std::vector<std::string> env = {"TMPDIR=" + tmp,
                                  std::string("RACKAGENT_DEMO_TIME_SCALE=") + racktest::kFastScale};
  if (c.snmp) {
    argv.push_back("--snmp");
    env.push_back("RACKAGENT_DEMO_SNMP_PORT=" + std::to_string(racktest::FreeUdpPort()));
  }
  const std::string logPath = tmp + "/demo.log";
  racktest::ChildProcess demo(argv, env, logPath);

  // The first tables, then the lines to try, then only changes.
  ASSERT_TRUE(racktest::WaitFor([&] { return Contains(demo.Log(), "Ctrl-C stops."); }, 60000, 50))
      << demo.Log();
  std::smatch m;
  const std::string start = demo.Log();
  ASSERT_TRUE(std::regex_search(start, m, std::regex("instance root (\\S+)"))) << start;
  const std::string root = m[1];
  ASSERT_EQ(0u, root.rfind(tmp + "/rackagent-demo.", 0)) << root;
  const std::vector<std::string> sections = rackplat::SharedSectionsOf(root);
  EXPECT_FALSE(sections.empty()) << "the running agent maps its section";
  const size_t tables = start.find("PWR-ENC-A");
  EXPECT_NE(std::string::npos, tables) << start;
  EXPECT_LT(tables, start.find("Try, in another terminal")) << start;
  if (c.snmp) {
    EXPECT_TRUE(Contains(start, "SNMP: snmpd on 127.0.0.1:")) << start;
  }
  const std::vector<pid_t> started = ProcessesNaming(root);
  EXPECT_GE(started.size(), c.snmp ? 4u : 2u) << start;

  // An alert fails a supply, and with it its power enclosure.
  const std::string rackctl = racktest::BinDir() + "/rackctl";
  std::string out;
  ASSERT_EQ(
      0, racktest::RunProcess({rackctl, "--root", root, "alert", "supply-failed", "PWR-ENC-A", "1"},
                              {}, 30000, &out))
      << out;
  // The old and the new line of the power enclosure, each time.
  auto shows = [&](size_t from, const char* pattern) {
    return racktest::WaitFor(
        [&] { return std::regex_search(demo.Log().substr(from), std::regex(pattern)); }, 60000, 50);
  };
  ASSERT_TRUE(shows(start.size(), "was: .*PWR-ENC-A.* ok ")) << demo.Log();
  ASSERT_TRUE(shows(start.size(), "now: .*PWR-ENC-A.* failed ")) << demo.Log();
  // And the way back: the demo keeps running after its first change.
  const size_t afterFirst = demo.Log().size();
  ASSERT_EQ(
      0, racktest::RunProcess({rackctl, "--root", root, "alert", "supply-ok", "PWR-ENC-A", "1"}, {},
                              30000, &out))
      << out;
  ASSERT_TRUE(shows(afterFirst, "now: .*PWR-ENC-A.* ok ")) << demo.Log();
  EXPECT_TRUE(demo.Running()) << demo.Log();

  demo.Signal(c.signal);
  const int status = demo.Wait(60000);
  const std::string log = demo.Log();
  EXPECT_EQ(0, status) << log;
  EXPECT_TRUE(Contains(log, "stopping rack-host...")) << log;
  EXPECT_FALSE(Contains(log, "rack-host ended")) << log;
  const std::vector<pid_t> left = ProcessesNaming(root);
  EXPECT_TRUE(left.empty()) << left.size() << " processes left, the first " << left.front();
  EXPECT_NE(0, ::access(root.c_str(), F_OK)) << "the instance root is left";
  for (const std::string& name : rackplat::SharedSectionsOf(root)) {
    ADD_FAILURE() << "left in /dev/shm: " << name;
    ::shm_unlink(("/" + name).c_str());
  }
}

INSTANTIATE_TEST_SUITE_P(Signals, DemoTest,
                         ::testing::Values(DemoCase{"Interrupt", SIGINT, false},
                                           DemoCase{"TerminateWithSnmp", SIGTERM, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
