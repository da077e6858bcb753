// Fault loops: rack-host's start, one poll with its publication, and the stop, run again
// and again with the Nth platform call of one kind failing, for N = 0, 1, 2, ... until a
// run injects nothing. Every run must end by itself, either with the agent having run or
// with a clean refusal that names a status, and with no sanitizer report (leaks
// included, in the sanitizer builds). The child records each point that fired
// (RACKAGENT_FAILPOINTS_FIRED), which is how the loop knows that it has reached the end.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

namespace fs = std::filesystem;

struct LoopCase {
  const char* name;
  const char* point;  // a fail-point name; '*' makes several calls one sequence
  unsigned status;
  const char* fixed;  // fail points that hold for the whole run, or ""
};

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Whether a point name matches a loop's point: '*' at either end or none.
bool PointMatches(const std::string& pattern, const std::string& name) {
  if (!pattern.empty() && pattern.back() == '*')
    return name.rfind(pattern.substr(0, pattern.size() - 1), 0) == 0;
  if (!pattern.empty() && pattern.front() == '*')
    return name.size() >= pattern.size() - 1 &&
           name.compare(name.size() - (pattern.size() - 1), std::string::npos, pattern, 1) == 0;
  return name == pattern;
}

// Whether the loop's own point fired in a run (the fixed points fire too).
bool LoopPointFired(const std::string& fired, const std::string& pattern) {
  std::istringstream lines(ReadAll(fired));
  std::string line;
  while (std::getline(lines, line))
    if (PointMatches(pattern, line.substr(0, line.find(' ')))) return true;
  return false;
}

bool HasSanitizerReport(const std::string& output) {
  for (const char* mark : {"AddressSanitizer", "LeakSanitizer", "ThreadSanitizer",
                           "runtime error:", "UndefinedBehaviorSanitizer"})
    if (output.find(mark) != std::string::npos) return true;
  return false;
}

class FaultLoop : public ::testing::TestWithParam<LoopCase> {};

TEST_P(FaultLoop, EveryRunEndsRunningOrCleanlyRefused) {
  const LoopCase& c = GetParam();
  racktest::TempRoot top;
  // More calls than a start, a poll and a stop make; reaching it means the loop never
  // found its end.
  constexpr unsigned kLimit = 3000;
  unsigned n = 0;
  for (; n < kLimit; ++n) {
    const std::string root = top.path() + "/run" + std::to_string(n);
    fs::create_directories(root);
    const std::string fired = root + "/fired.txt";
    const std::string points = std::string(c.point) + "=" + std::to_string(c.status) + "@" +
                               std::to_string(n) + "x1" +
                               (*c.fixed ? std::string(";") + c.fixed : "");
    std::string output;
    // At a hundredth of the real pace a refused command's 10 s acknowledgement takes
    // 100 ms; a run that overruns it on a loaded machine is refused, which passes too.
    const int status = racktest::RunProcess(
        {racktest::BinDir() + "/rack-host", "--root", root, "--once", "--foreground",
         "--time-scale", "0.01", "--library-path", racktest::LibDir()},
        {"RACKAGENT_FAILPOINTS=" + points, "RACKAGENT_FAILPOINTS_FIRED=" + fired}, 120000, &output);
    const std::string what = points + "\n" + output;
    ASSERT_NE(-1, status) << "hung: " << what;
    ASSERT_LT(status, 128) << "killed by signal " << status - 128 << ": " << what;
    ASSERT_FALSE(HasSanitizerReport(output)) << what;
    if (status != 0) {
      // A refusal says what went wrong on stderr.
      ASSERT_NE(std::string::npos, output.find("rack-host:")) << what;
    }
    const bool injected = LoopPointFired(fired, c.point);
    std::error_code ignored;
    fs::remove_all(root, ignored);
    if (!injected) break;
  }
  EXPECT_LT(n, kLimit) << c.point << " still fires after " << kLimit << " runs";
  EXPECT_GT(n, 0u) << c.point << " never fired: the loop tested nothing";
  std::printf("%s: %u runs with a fault\n", c.point, n);
}

// One loop per kind of platform call that the start, a poll and the stop make.
INSTANTIATE_TEST_SUITE_P(
    StartPollStop, FaultLoop,
    ::testing::Values(LoopCase{"Registry", "Reg*", 5, ""},
                      LoopCase{"RegistryFull", "Reg*", 1016, ""},
                      LoopCase{"Events", "*Event", 8, ""}, LoopCase{"Waits", "WaitFor*", 6, ""},
                      LoopCase{"Threads", "CreateThread", 8, ""},
                      LoopCase{"Mutexes", "CreateMutex", 8, ""},
                      LoopCase{"Libraries", "LoadLibrary", 126, ""},
                      LoopCase{"Entries", "GetProcAddress", 127, ""},
                      // Every report of a registry fault, with no event log to record it.
                      LoopCase{"RegistryWithoutEventLog", "Reg*", 5, "OpenEventLog=5"},
                      // The event log's own calls while a refused start is reported.
                      LoopCase{"EventLogOpen", "OpenEventLog", 5, "RegOpenKey:*ORVRACK=2"},
                      LoopCase{"EventLogReport", "ReportEvent", 5, "RegOpenKey:*ORVRACK=2"}),
    [](const ::testing::TestParamInfo<LoopCase>& info) { return std::string(info.param.name); });

}  // namespace
