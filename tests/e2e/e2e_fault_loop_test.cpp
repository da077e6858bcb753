// Fault loops: rack-host's start, one poll with its publication, and the stop (--once),
// and a live host's start, poll, alert, set, poll and stop, run again and again with the
// Nth platform call of one kind failing, for N = 0, 1, 2, ... until a run injects
// nothing. Every run must end by itself, either with the agent having run or with a
// clean refusal that names a status, and with no sanitizer report (leaks included, in
// the sanitizer builds). The child records each point that fired
// (RACKAGENT_FAILPOINTS_FIRED), which is how the loop knows that it has reached the end.
//
// Each loop is bounded in real time, not in runs: RACKAGENT_FAULT_LOOP_SECONDS (default
// 15) per kind of call; a loop that runs out of time says how far it got, and a large
// budget walks every N.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "host_process.h"
#include "rack_device_server.h"
#include "rack_platform_test.h"
#include "rackagent.h"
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

double BudgetSeconds() {
  const char* text = std::getenv("RACKAGENT_FAULT_LOOP_SECONDS");
  if (text != nullptr && *text != 0) {
    char* end = nullptr;
    double seconds = std::strtod(text, &end);
    if (end != text && seconds > 0) return seconds;
  }
  return 15;
}

// The fail-point text of one run: the loop's point failing once, at its Nth call.
std::string RunPoints(const LoopCase& c, unsigned n) {
  return std::string(c.point) + "=" + std::to_string(c.status) + "@" + std::to_string(n) + "x1" +
         (*c.fixed ? std::string(";") + c.fixed : "");
}

// Runs `run(points)` for N = 0, 1, ... until a run injects nothing (run returns whether
// the loop's point fired) or the budget is spent; `run` asserts what every run must show.
void WalkFaults(const LoopCase& c, const std::function<bool(const std::string& points)>& run) {
  const double budget = BudgetSeconds();
  const auto begin = std::chrono::steady_clock::now();
  auto elapsed = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  };
  unsigned n = 0;
  bool end = false;
  double slowest = 0;
  unsigned slowestN = 0;
  for (;; ++n) {
    if (elapsed() > budget) break;
    const std::string points = RunPoints(c, n);
    const double runStart = elapsed();
    const bool injected = run(points);
    if (elapsed() - runStart > slowest) {
      slowest = elapsed() - runStart;
      slowestN = n;
    }
    if (::testing::Test::HasFailure()) {
      ADD_FAILURE() << c.name << " (" << c.point << "): the run with N = " << n << " failed";
      return;
    }
    if (!injected) {
      end = true;
      break;
    }
  }
  EXPECT_GT(n, 0u) << c.point << " never fired: the loop tested nothing";
  if (end) {
    std::printf("%s (%s): %u runs with a fault, then one without, in %.1f s", c.name, c.point, n,
                elapsed());
  } else {
    std::printf(
        "%s (%s): out of time (RACKAGENT_FAULT_LOOP_SECONDS=%g) after %u runs, each of "
        "which injected; N reached %u",
        c.name, c.point, budget, n, n == 0 ? 0 : n - 1);
  }
  std::printf("; the slowest run N = %u, %.2f s\n", slowestN, slowest);
}

// The kinds of platform call that every run makes, and a loop's own.
std::vector<LoopCase> CallKinds(std::vector<LoopCase> more) {
  std::vector<LoopCase> kinds = {
      {"Registry", "Reg*", 5, ""},
      {"Events", "*Event", 8, ""},
      {"Waits", "WaitFor*", 6, ""},
      {"Threads", "CreateThread", 8, ""},
      {"Mutexes", "CreateMutex", 8, ""},
      {"Libraries", "LoadLibrary", 126, ""},
      {"Entries", "GetProcAddress", 127, ""},
  };
  kinds.insert(kinds.end(), more.begin(), more.end());
  return kinds;
}

std::string CaseName(const ::testing::TestParamInfo<LoopCase>& info) {
  return info.param.name;
}

std::string HostWhat(const std::string& points, const std::string& log) {
  return "RACKAGENT_FAILPOINTS=" + points + "\n" + log;
}

class FaultLoop : public ::testing::TestWithParam<LoopCase> {};

TEST_P(FaultLoop, EveryRunEndsRunningOrCleanlyRefused) {
  const LoopCase& c = GetParam();
  racktest::TempRoot top;
  unsigned run = 0;
  const std::string fired = top.path() + "/fired.txt";
  WalkFaults(c, [&](const std::string& points) {
    std::error_code ignored;
    fs::remove(fired, ignored);
    const std::string root = top.path() + "/run" + std::to_string(run++);
    fs::create_directories(root);
    std::string output;
    // At the fast scale a refused command's 10 s acknowledgement takes 100 ms; a run that
    // overruns it on a loaded machine is refused, which passes too.
    const int status = racktest::RunProcess(
        {racktest::BinDir() + "/rack-host", "--root", root, "--once", "--foreground",
         "--time-scale", racktest::kFastScale, "--library-path", racktest::LibDir()},
        {"RACKAGENT_FAILPOINTS=" + points, "RACKAGENT_FAILPOINTS_FIRED=" + fired}, 120000, &output);
    const std::string what = HostWhat(points, output);
    fs::remove_all(root, ignored);
    EXPECT_NE(-1, status) << "hung: " << what;
    EXPECT_LT(status, 128) << "killed by signal " << status - 128 << ": " << what;
    EXPECT_FALSE(HasSanitizerReport(output)) << what;
    // A refusal says what went wrong on stderr.
    if (status != 0) {
      EXPECT_NE(std::string::npos, output.find("rack-host:")) << what;
    }
    return LoopPointFired(fired, c.point);
  });
}

// One loop per kind of platform call that the start, a poll and the stop make.
INSTANTIATE_TEST_SUITE_P(StartPollStop, FaultLoop,
                         ::testing::ValuesIn(CallKinds({
                             LoopCase{"RegistryFull", "Reg*", 1016, ""},
                             // Every report of a registry fault, with no event log to record it.
                             LoopCase{"RegistryWithoutEventLog", "Reg*", 5, "OpenEventLog=5"},
                             // The event log's own calls while a refused start is reported.
                             LoopCase{"EventLogOpen", "OpenEventLog", 5, "RegOpenKey:*ORVRACK=2"},
                             LoopCase{"EventLogReport", "ReportEvent", 5, "RegOpenKey:*ORVRACK=2"},
                         })),
                         CaseName);

// ---- a live host: start, poll, one alert, one set, poll, stop ----------------------------

// Every wait of a live run: far beyond what a run takes on a loaded machine, so that only
// a hang reaches it.
constexpr int kStepMs = 30000;

// The requester's side of the set lives in this process, as a requester such as the SNMP
// side does: the agent library is loaded once, with the shared section of one instance
// root, and each run's rack-host is started on that root afresh (its files removed). The
// health driver is served here too, so the worker's exchange after the alert reaches a
// device.
class LiveRoot {
 public:
  static LiveRoot& Get() {
    static LiveRoot* root = new LiveRoot();  // kept to the exit: the section stays mapped
    return *root;
  }
  const std::string& path() const { return root_.path(); }
  // The result of SubServiceSetData for "enclosure 2 off"; -1 when the library is missing.
  long SetEnclosureTwoOff() {
    if (setData_ == nullptr) return -1;
    UINT ids[3] = {SET_OBJECT_ID, 1, 2};
    AsnObjectIdentifier object{3, ids};
    AsnAny any{};
    any.asnType = ASN_INTEGER;
    any.asnValue.number = SET_VALUE_OFF;
    return long(setData_(SET_REQUEST_CODE_FIRST, &object, &any));
  }
  // Removes what a run left but the device's socket and the named objects' files, where
  // this process holds the shared section (a host that found them gone would take the
  // section for its own and remove it at its exit).
  void Clear() {
    std::error_code ignored;
    for (const char* dir : {"", "run"}) {
      for (const auto& entry : fs::directory_iterator(root_.path() + "/" + dir, ignored)) {
        const std::string name = entry.path().filename();
        if (name != "dev" && name != "run" && name != "named")
          fs::remove_all(entry.path(), ignored);
      }
    }
  }
  // Requests the health device has received so far.
  unsigned HealthRequests() const { return healthRequests_.load(); }
  std::string error;

 private:
  LiveRoot() {
    void* agent =
        ::dlopen((racktest::LibDir() + "/librackagent.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (agent == nullptr) {
      error = ::dlerror();
      return;
    }
    setData_ = reinterpret_cast<SubServiceSetDataProc>(::dlsym(agent, SUB_SERVICE_SET_DATA_NAME));
    if (setData_ == nullptr) error = "no SubServiceSetData";
    rackdev::Handlers handlers;
    // The read answers 4 bytes and a value, the write is taken: a sound driver.
    handlers.ioctl = [this](const rackdev::IoctlRequest& request) {
      healthRequests_.fetch_add(1);
      rackdev::IoctlReply reply;
      reply.output.assign(request.outputSize < 288 ? request.outputSize : 288, 0);
      if (reply.output.size() >= 16) {
        reply.output[8] = 4;
        reply.output[12] = 1;
      }
      return reply;
    };
    if (device_.Start("OrvHlth", handlers, &error) != ERROR_SUCCESS && error.empty())
      error = "the health device did not start";
  }
  racktest::TempRoot root_;
  SubServiceSetDataProc setData_ = nullptr;
  std::atomic<unsigned> healthRequests_{0};
  rackdev::DeviceServer device_;
};

bool ExistsSocket(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// A run ends with rack-host's exit: 0 after a clean stop, or 1 with a message when a
// start or control call failed.
void ExpectCleanEnd(int status, const std::string& what) {
  ASSERT_NE(-1, status) << "hung: " << what;
  ASSERT_LT(status, 128) << "killed by signal " << status - 128 << ": " << what;
  ASSERT_TRUE(status == 0 || status == 1) << "exit status " << status << ": " << what;
  if (status != 0) {
    ASSERT_NE(std::string::npos, what.find("rack-host:")) << what;
  }
  ASSERT_FALSE(HasSanitizerReport(what)) << what;
}

// One live run under `points`: start, wait for the socket or the exit, poll, the alert,
// the set from this process, poll, SIGTERM.
void LiveRun(LiveRoot& live, const LoopCase& c, const std::string& points,
             const std::string& fired) {
  live.Clear();
  std::error_code ignored;
  fs::remove(fired, ignored);
  const std::string root = live.path();
  const std::string log = root + "/host.log";
  racktest::ChildProcess host(
      {hosttest::HostPath(), "--root", root, "--foreground", "--time-scale", racktest::kFastScale,
       "--timeout-ms", "3600000", "--library-path", racktest::LibDir()},
      {"RACKAGENT_FAILPOINTS=" + points, "RACKAGENT_FAILPOINTS_FIRED=" + fired}, log);
  auto what = [&] { return HostWhat(points, host.Log()); };
  const std::string hostSocket = root + "/run/rack-host.sock";
  const std::string simSocket = root + "/run/orvipmb.sock";
  // A refused start ends the process before its socket is there.
  ASSERT_TRUE(
      racktest::WaitFor([&] { return !host.Running() || ExistsSocket(hostSocket); }, kStepMs))
      << "neither the socket nor the exit: " << what();
  // Asks the host; when it has ended meanwhile, how it ended is the run's outcome.
  bool ended = false;
  auto ask = [&](const char* verb) {
    std::string reply;
    if (!ended && racktest::AskSocket(hostSocket, std::string(verb) + "\n", kStepMs, &reply))
      return;
    ASSERT_TRUE(racktest::WaitFor([&] { return !host.Running(); }, kStepMs))
        << verb << " was not answered and the host still runs: " << what();
    ended = true;
  };
  if (host.Running()) ask("poll");
  if (::testing::Test::HasFatalFailure()) return;
  // The simulator listens once the worker opened the bus link; a fault may keep it shut.
  // One that went away meanwhile (the link closed, the host ending) refuses the
  // connection at once; one that takes it and never answers hangs.
  if (!ended && ExistsSocket(simSocket)) {
    std::string reply;
    const unsigned before = live.HealthRequests();
    const auto sent = std::chrono::steady_clock::now();
    if (!racktest::AskSocket(simSocket, "blade-fault BLENC-01 3 2\n", kStepMs, &reply)) {
      ASSERT_LT(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(kStepMs))
          << "the alert was not answered: " << what();
    } else {
      // The simulator delivers the alert on its own thread: until the worker has taken it,
      // the set, the poll and the stop may all be served first and the alert never seen.
      // Without a fault so far, the alert's health-driver exchange must come.
      ASSERT_TRUE(racktest::WaitFor(
          [&] {
            return live.HealthRequests() != before || !host.Running() ||
                   LoopPointFired(fired, c.point);
          },
          kStepMs))
          << "no health-driver exchange after the alert: " << what();
    }
  }
  long result = -1;
  if (!ended && host.Running()) {
    result = live.SetEnclosureTwoOff();
    // 0 done, 2 refused or failed, 3 not running: what a fault may make of it.
    ASSERT_TRUE(result == SET_RESULT_DONE || result == SET_RESULT_FAILED ||
                result == SET_RESULT_NOT_RUNNING)
        << "set result " << result << ": " << what();
    ask("poll");
    if (::testing::Test::HasFatalFailure()) return;
  }
  if (host.Running()) host.Signal(SIGTERM);
  const int status = host.Wait(kStepMs);
  ExpectCleanEnd(status, what());
  // Without a fault the run did all of it.
  if (!LoopPointFired(fired, c.point)) {
    EXPECT_EQ(0, status) << what();
    EXPECT_EQ(long(SET_RESULT_DONE), result) << what();
  }
}

class LiveFaultLoop : public ::testing::TestWithParam<LoopCase> {};

TEST_P(LiveFaultLoop, EveryRunEndsRunningOrCleanlyRefused) {
  const LoopCase& c = GetParam();
  LiveRoot& live = LiveRoot::Get();
  ASSERT_TRUE(live.error.empty()) << live.error;
  // In the root, which stays this process's own (the requester's named objects are found
  // through it).
  const std::string fired = live.path() + "/fired.txt";
  WalkFaults(c, [&](const std::string& points) {
    LiveRun(live, c, points, fired);
    return LoopPointFired(fired, c.point);
  });
}

// The calls of a start, a poll, an alert with its health-driver exchange and trap, a set
// and the stop, kind by kind.
INSTANTIATE_TEST_SUITE_P(StartAlertSetStop, LiveFaultLoop,
                         ::testing::ValuesIn(CallKinds({
                             LoopCase{"DeviceOpen", "CreateFile", 2, ""},
                             LoopCase{"DeviceControl", "DeviceIoControl", 31, ""},
                             LoopCase{"EventLogOpen", "OpenEventLog", 5, ""},
                             LoopCase{"EventLogReport", "ReportEvent", 5, ""},
                         })),
                         CaseName);

// ---- the requester's own faults ------------------------------------------------------

// The calls of the set's requester fail in this process, one at a time, against a host
// that runs without faults: each set ends with one of its results, and the next one,
// without a fault, is carried out (a requester's failure leaves no slot or event behind).
class RequesterFaultLoop : public ::testing::TestWithParam<LoopCase> {};

TEST_P(RequesterFaultLoop, EverySetIsAnsweredAndTheNextOneIsDone) {
  const LoopCase& c = GetParam();
  LiveRoot& live = LiveRoot::Get();
  ASSERT_TRUE(live.error.empty()) << live.error;
  live.Clear();
  const std::string root = live.path();
  racktest::ChildProcess host(
      {hosttest::HostPath(), "--root", root, "--foreground", "--time-scale", racktest::kFastScale,
       "--timeout-ms", "3600000", "--library-path", racktest::LibDir()},
      {}, root + "/host.log");
  std::string reply;
  ASSERT_TRUE(
      racktest::WaitFor([&] { return ExistsSocket(root + "/run/rack-host.sock"); }, kStepMs))
      << host.Log();
  ASSERT_TRUE(racktest::AskSocket(root + "/run/rack-host.sock", "poll\n", kStepMs, &reply))
      << host.Log();
  // The requester's events are open from here on, as in a requester that has set before.
  ASSERT_EQ(long(SET_RESULT_DONE), live.SetEnclosureTwoOff()) << host.Log();
  WalkFaults(c, [&](const std::string& points) {
    EXPECT_TRUE(rackplat::FailPointsSet(points)) << points;
    // Two sets, so that the second one may open the events again after the first failed.
    const long results[2] = {live.SetEnclosureTwoOff(), live.SetEnclosureTwoOff()};
    const bool injected = rackplat::FailPointFired(c.point) != 0;
    rackplat::FailPointsClear();
    for (long result : results)
      EXPECT_TRUE(result == SET_RESULT_DONE || result == SET_RESULT_FAILED ||
                  result == SET_RESULT_NOT_RUNNING)
          << points << ": set result " << result;
    EXPECT_EQ(long(SET_RESULT_DONE), live.SetEnclosureTwoOff())
        << "the set after " << points << ": " << host.Log();
    return injected;
  });
  host.Signal(SIGTERM);
  ExpectCleanEnd(host.Wait(kStepMs), host.Log());
}

INSTANTIATE_TEST_SUITE_P(Set, RequesterFaultLoop,
                         ::testing::Values(LoopCase{"Events", "*Event", 8, ""},
                                           LoopCase{"Waits", "WaitFor*", 6, ""},
                                           // The events opened again after a failed set.
                                           LoopCase{"Reopen", "OpenEvent", 2, "SetEvent=8@0x1"}),
                         CaseName);

}  // namespace
