// The truth beside the records: what `rackctl status`, `show` and `check` say about a
// rack-host's polls, and the host's log of its changes of state. Real processes; every
// poll is one the test asks for (the schedule runs 100 times slower).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host_process.h"
#include "test_support.h"

namespace hosttest {
namespace {

constexpr const char* kScale = "100";

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

struct Check {
  int status;
  std::string line;
};

Check RunCheck(const std::string& root) {
  Check c;
  c.status = Rackctl(root, {"check"}, &c.line);
  return c;
}

// sim/bus/racks/largest.json changed by `change`, in the root; its path.
std::string WriteRack(const std::string& root, const std::function<void(nlohmann::json&)>& change) {
  std::ifstream base(racktest::SourceDir() + "/sim/bus/racks/largest.json");
  nlohmann::json j = nlohmann::json::parse(base, nullptr, false);
  if (j.is_discarded()) return std::string();
  change(j);
  std::string path = root + "/rack.json";
  std::ofstream(path) << j.dump();
  return path;
}

// Each step changes the rack or the host and says what check, status and show must
// say afterwards.
struct Step {
  std::vector<std::vector<std::string>> commands;  // rackctl verbs, in order
  int check;
  std::string checkSays;
  bool stale;
  std::function<void(const nlohmann::json& status)> status;
};

TEST(HostTruth, CheckStatusAndShowFollowThePolls) {
  // The first poll comes after a random delay, which may be none or too short for the
  // first step. A host whose first poll came, or is due within 5 s, is started again on
  // an empty root once the clock's second (the delay's seed) has changed.
  std::optional<racktest::TempRoot> rootHolder;
  std::optional<RunningHost> hostHolder;
  for (int attempt = 0;; ++attempt) {
    rootHolder.emplace();
    hostHolder.emplace(rootHolder->path(),
                       std::vector<std::string>{"--foreground", "--time-scale", kScale});
    nlohmann::json s;
    ASSERT_TRUE(WaitFor([&] {
      s = Status(rootHolder->path());
      return s["state"] == "running" && s["poll"].is_object() &&
             (s["poll"]["count"] != 0 || s["nextPollMs"].is_number());
    })) << hostHolder->Log();
    const int64_t nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
    if (s["poll"]["count"] == 0 && s["nextPollMs"].get<int64_t>() > nowMs + 5000) break;
    ASSERT_LT(attempt, 2) << "every host polled at once: " << s.dump();
    hostHolder->Signal(SIGTERM);
    ASSERT_EQ(0, hostHolder->Wait()) << hostHolder->Log();
    hostHolder.reset();
    rootHolder.reset();
    const std::time_t started = std::time(nullptr);
    while (std::time(nullptr) == started) ::usleep(20000);
  }
  const racktest::TempRoot& root = *rootHolder;
  RunningHost& host = *hostHolder;

  const std::vector<Step> steps = {
      {{},
       3,
       "RACK UNKNOWN - nothing published yet",
       true,
       [](const nlohmann::json& s) {
         EXPECT_EQ(0, s["poll"]["count"]);
         EXPECT_TRUE(s["lastReport"].is_null());
       }},
      {{{"poll"}},
       0,
       "RACK OK - overall condition ok",
       false,
       [](const nlohmann::json& s) {
         const nlohmann::json& poll = s["poll"];
         EXPECT_EQ(1, poll["count"]);
         EXPECT_EQ(true, poll["published"]);
         EXPECT_GT(poll["requestsSent"].get<int>(), 0);
         EXPECT_EQ(0, poll["requestsFailed"]);
         EXPECT_TRUE(poll["lastStart"].is_string());
         EXPECT_TRUE(poll["lastPublication"].is_string());
         EXPECT_EQ("open", s["link"]);
         EXPECT_TRUE(s["nextPoll"].is_string());
         EXPECT_EQ("running", s["agentStateName"]);
       }},
      // The bus library stops its client and refuses a new one: the data of the last
      // publication is still current, but the poll failed.
      {{{"alert", "fail-start", "times=1"},
        {"alert", "stop-dispatch"},
        {"wait-link-closed"},
        {"poll"}},
       1,
       "RACK WARNING - overall condition ok, published",
       false,
       [](const nlohmann::json& s) {
         const nlohmann::json& poll = s["poll"];
         EXPECT_EQ(false, poll["published"]);
         EXPECT_EQ("the bus link could not be opened", poll["outcome"]);
         EXPECT_EQ(0, poll["requestsSent"]);
         EXPECT_EQ(1, poll["publications"]);
         EXPECT_EQ("closed", s["link"]);
       }},
      {{{"pause"}},
       3,
       "RACK UNKNOWN - rack-host is paused",
       true,
       [](const nlohmann::json& s) {
         EXPECT_EQ("paused", s["state"]);
         EXPECT_EQ("closed", s["link"]);
         EXPECT_TRUE(s["nextPoll"].is_null());
         EXPECT_EQ("idle", s["agentStateName"]);
       }},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    SCOPED_TRACE("step " + std::to_string(i));
    for (const auto& command : step.commands) {
      if (command[0] == "wait-link-closed") {
        ASSERT_TRUE(WaitFor([&] { return Status(root.path())["link"] == "closed"; }));
        continue;
      }
      std::string output;
      ASSERT_EQ(0, Rackctl(root.path(), command, &output)) << command[0] << ": " << output;
    }
    Check check = RunCheck(root.path());
    EXPECT_EQ(step.check, check.status) << check.line;
    EXPECT_TRUE(Contains(check.line, step.checkSays)) << check.line;
    EXPECT_EQ(1u, Count(check.line, "\n")) << check.line;
    nlohmann::json status = Status(root.path());
    ASSERT_TRUE(status.is_object());
    EXPECT_EQ(step.stale, status["stale"]);
    if (step.status) step.status(status);
    nlohmann::json show = ShowJson(root.path());
    ASSERT_TRUE(show.is_object());
    EXPECT_EQ(2, show["formatVersion"]);
    EXPECT_EQ(step.stale, show["host"]["stale"]);
    EXPECT_EQ(host.pid(), show["host"]["pid"]);
    std::string text;
    Rackctl(root.path(), {"show"}, &text);
    EXPECT_EQ(step.stale, text.rfind("DATA MAY BE STALE", 0) == 0) << text.substr(0, 200);
  }

  host.Signal(SIGTERM);
  ASSERT_EQ(0, host.Wait()) << host.Log();
  // Without a host the records stay readable, and say so.
  Check check = RunCheck(root.path());
  EXPECT_EQ(3, check.status);
  EXPECT_TRUE(Contains(check.line, "no rack-host is running")) << check.line;
  nlohmann::json show = ShowJson(root.path());
  ASSERT_TRUE(show.is_object());
  EXPECT_EQ(false, show["host"]["running"]);
  EXPECT_EQ(true, show["host"]["stale"]);
  EXPECT_EQ(2, show["overallCondition"]);
  EXPECT_TRUE(Contains(host.Log(), "bus link lost")) << host.Log();
}

// check's status follows the published overall condition while the data is current, and
// its line names the part that made it so.
TEST(HostTruth, CheckExitsWithTheRacksCondition) {
  struct Case {
    const char* supplyFlag;  // set on the first supply of PWR-ENC-A, or null
    int check;
    std::string says;
  };
  const std::vector<Case> cases = {
      {nullptr, 0, "RACK OK - overall condition ok"},
      {"degraded", 1, "RACK WARNING - power supply 1 of PWR-ENC-A degraded;"},
      {"failed", 2, "RACK CRITICAL - power supply 1 of PWR-ENC-A failed;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.says);
    racktest::TempRoot root;
    std::string rack = WriteRack(root.path(), [&](nlohmann::json& j) {
      if (c.supplyFlag == nullptr) return;
      for (auto& e : j["enclosures"])
        if (e["name"] == "PWR-ENC-A") e["supplies"][0][c.supplyFlag] = true;
    });
    ASSERT_FALSE(rack.empty());
    RunningHost host(root.path(), {"--foreground", "--time-scale", kScale, "--rack", rack});
    ASSERT_TRUE(WaitFor([&] { return SocketExists(root.path()); })) << host.Log();
    ASSERT_EQ(0, Rackctl(root.path(), {"poll"}));
    Check check = RunCheck(root.path());
    EXPECT_EQ(c.check, check.status) << check.line;
    EXPECT_TRUE(Contains(check.line, c.says)) << check.line;
    host.Signal(SIGTERM);
    EXPECT_EQ(0, host.Wait()) << host.Log();
  }
}

// One line per change of state, none per healthy poll; failing and recovering polls
// each once.
TEST(HostTruth, TheLogHasOneLinePerChangeOfState) {
  racktest::TempRoot root;
  RunningHost host(root.path(), {"--foreground", "--time-scale", kScale});
  ASSERT_TRUE(WaitFor([&] { return SocketExists(root.path()); })) << host.Log();
  struct Phase {
    std::vector<std::vector<std::string>> commands;
    std::vector<std::pair<std::string, size_t>> lines;  // text and how often it is in the log
  };
  const std::vector<Phase> phases = {
      {{{"poll"}, {"poll"}, {"poll"}},
       {{"bus link open", 1}, {"first publication", 1}, {"polls fail", 0}}},
      {{{"alert", "fail-start", "times=2"},
        {"alert", "stop-dispatch"},
        {"wait-link-closed"},
        {"poll"},
        {"poll"}},
       {{"bus link lost", 1},
        {"polls fail: the bus link could not be opened", 1},
        {"polls publish again", 0}}},
      {{{"poll"}, {"poll"}},
       {{"polls publish again after 2 that did not", 1},
        {"first publication", 1},
        {"bus link open", 2}}},
      {{{"pause"}, {"resume"}},
       {{"paused: polling stopped and the bus link closed", 1},
        {"resumed", 1},
        {"bus link open", 3},
        {"bus link lost", 1}}},
  };
  for (size_t i = 0; i < phases.size(); ++i) {
    SCOPED_TRACE("phase " + std::to_string(i));
    for (const auto& command : phases[i].commands) {
      if (command[0] == "wait-link-closed") {
        ASSERT_TRUE(WaitFor([&] { return Status(root.path())["link"] == "closed"; }));
        continue;
      }
      ASSERT_EQ(0, Rackctl(root.path(), command)) << command[0];
    }
    ASSERT_TRUE(Status(root.path()).is_object());  // the host has logged what it saw
    std::string log = host.Log();
    for (const auto& [text, times] : phases[i].lines)
      EXPECT_EQ(times, Count(log, text)) << text << "\n" << log;
  }
  host.Signal(SIGHUP);
  host.Signal(SIGTERM);
  ASSERT_EQ(0, host.Wait()) << host.Log();
  EXPECT_EQ(1u, Count(host.Log(), "signal 15 (SIGTERM): stopping")) << host.Log();
}

// Polls that the timer runs, with no request between them, are counted as rightly as
// those a command asks for, though the host is woken only when an outcome changes.
TEST(HostTruth, FailedTimerPollsAreCountedWhenPollsPublishAgain) {
  racktest::TempRoot root;
  RunningHost host(root.path(), {"--foreground", "--time-scale", "0.05"});
  ASSERT_TRUE(WaitFor([&] { return Contains(host.Log(), "first publication"); }, 60000))
      << host.Log();
  ASSERT_EQ(0, Rackctl(root.path(), {"alert", "fail-start", "times=2"}));
  ASSERT_EQ(0, Rackctl(root.path(), {"alert", "stop-dispatch"}));
  ASSERT_TRUE(WaitFor([&] { return Contains(host.Log(), "polls publish again"); }, 60000))
      << host.Log();
  EXPECT_EQ(1u, Count(host.Log(), "polls fail: the bus link could not be opened")) << host.Log();
  EXPECT_EQ(1u, Count(host.Log(), "polls publish again after 2 that did not")) << host.Log();
  host.Signal(SIGTERM);
  ASSERT_EQ(0, host.Wait()) << host.Log();
}

// --once exits 0 only when its poll published; 3 when the agent ran but nothing could
// be polled.
TEST(HostTruth, OnceSaysWhetherItsPollPublished) {
  racktest::TempRoot root;
  std::string empty = root.path() + "/no-libraries";
  ASSERT_EQ(0, ::mkdir(empty.c_str(), 0700));
  std::string lib = racktest::LibDir();
  std::string failing = WriteRack(root.path(), [](nlohmann::json& j) {
    j["faults"] = {{"failReads", nlohmann::json::array({nlohmann::json::object()})}};
  });
  // The acknowledgements at their full 10 s (a loaded machine answers late); failing
  // reads retry after 500 ms at the real pace.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string says;
  };
  const std::vector<Case> cases = {
      {{"--time-scale", kScale}, 0, "first publication"},
      // The agent from the build, the bus library from nowhere.
      {{"--library-path", empty + ":" + lib + "/none"},
       3,
       "the poll published nothing: the bus link could not be opened"},
      {{"--time-scale", "1", "--rack", failing},
       3,
       "the poll published nothing: no enclosure listed"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--once"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string output;
    EXPECT_EQ(c.status, RunHost(root.path(), args, &output)) << output;
    EXPECT_TRUE(Contains(output, c.says)) << output;
  }
}

}  // namespace
}  // namespace hosttest

namespace hosttest {
namespace {

// Under systemd, stderr is the journal's stream (JOURNAL_STREAM names its device and
// inode): lines carry their priority as "<N>" for the journal; anywhere else, stderr
// (a child that inherited the variable with stderr elsewhere included) gets plain lines.
TEST(HostLog, TheJournalGetsPrioritiesAndATerminalPlainLines) {
  racktest::TempRoot root;
  std::string log = root.path() + "/rack-host.log";
  { std::ofstream create(log); }
  struct stat st;
  ASSERT_EQ(0, ::stat(log.c_str(), &st));
  std::string journal = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  struct Case {
    const char* stream;  // JOURNAL_STREAM, or null
    std::string first;   // how the first line starts
  };
  const std::vector<Case> cases = {
      {journal.c_str(), "<5>created the configuration key"},
      {nullptr, "rack-host: created the configuration key"},
      {"1:1", "rack-host: created the configuration key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stream != nullptr ? c.stream : "(unset)");
    racktest::TempRoot fresh;  // a first run, which creates the configuration
    if (c.stream != nullptr)
      ::setenv("JOURNAL_STREAM", c.stream, 1);
    else
      ::unsetenv("JOURNAL_STREAM");
    int status;
    std::string text;
    {
      RunningHost host(fresh.path(), {"--once", "--time-scale", kScale}, log);
      status = host.Wait();
      text = host.Log();
    }
    ::unsetenv("JOURNAL_STREAM");
    EXPECT_EQ(0, status) << text;
    EXPECT_EQ(0u, text.rfind(c.first, 0)) << text;
    EXPECT_TRUE(Contains(text, c.stream != nullptr && journal == c.stream
                                   ? "<6>first publication"
                                   : "rack-host: first publication"))
        << text;
  }
}

}  // namespace
}  // namespace hosttest

namespace hosttest {
namespace {

// --library-path is searched for librackagent.so first; an agent without the poll record
// runs, and its polls are unknown rather than good: check says UNKNOWN.
TEST(HostTruth, AnAgentWithoutThePollRecordRunsWithItsPollsUnknown) {
  racktest::TempRoot root;
  RunningHost host(root.path(), {"--foreground", "--time-scale", kScale, "--library-path",
                                 std::string(PLAIN_AGENT_DIR) + ":" + racktest::LibDir()});
  ASSERT_TRUE(WaitFor([&] { return Status(root.path())["state"] == "running"; })) << host.Log();
  nlohmann::json status = Status(root.path());
  EXPECT_TRUE(status["poll"].is_null()) << status.dump();
  EXPECT_EQ("not started", status["agentStateName"]) << "the plain agent keeps no state";
  ASSERT_EQ(0, Rackctl(root.path(), {"poll"}));
  Check check = RunCheck(root.path());
  EXPECT_EQ(3, check.status) << check.line;
  EXPECT_TRUE(Contains(check.line, "the agent does not say what its polls did")) << check.line;
  host.Signal(SIGTERM);
  EXPECT_EQ(0, host.Wait()) << host.Log();
}

}  // namespace
}  // namespace hosttest
