// rack-host and the simulator as a hostile environment meets them: bytes and clients on
// both control sockets, rack descriptions that cannot be read, signals during --once, and
// a second agent on the same root. Every host here is a real process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "host_process.h"
#include "test_support.h"

namespace hosttest {
namespace {

// As in the host's other tests: no wait of the agent's schedule runs out meanwhile.
constexpr const char* kScale = "100";
// What must succeed gets this long; a client held by another used to take 20 s or more.
constexpr int kPromptMs = 15000;

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::string HostSocket(const std::string& root) {
  return root + "/run/rack-host.sock";
}
std::string SimSocket(const std::string& root) {
  return root + "/run/orvipmb.sock";
}

int Connect(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends the bytes and reads until the server closes (at most kPromptMs).
std::string Ask(const std::string& path, const std::string& bytes) {
  int fd = Connect(path);
  if (fd < 0) return "(no connection)";
  timeval tv{kPromptMs / 1000, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  std::string reply;
  char buffer[4096];
  ssize_t n;
  while ((n = ::recv(fd, buffer, sizeof(buffer), 0)) > 0) reply.append(buffer, size_t(n));
  ::close(fd);
  return reply;
}

int RackctlWithin(const std::string& root, std::vector<std::string> args, std::string* output) {
  args.insert(args.begin(), {RackctlPath(), "--root", root});
  return racktest::RunProcess(args, {}, kPromptMs, output);
}

// Clients that hold a connection the way a careless or hostile one does, for as long as
// the object lives: reconnecting whenever the server drops them.
class Holders {
 public:
  enum Kind { kDrip, kIdle };
  Holders(const std::string& path, Kind kind, int count) {
    for (int i = 0; i < count; ++i) {
      threads_.emplace_back([this, path, kind] {
        while (!stop_) {
          int fd = Connect(path);
          if (fd < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
          }
          ++connected_;
          // A byte now and then, never a newline; or nothing at all.
          while (!stop_) {
            if (kind == kDrip && ::send(fd, "s", 1, MSG_NOSIGNAL) != 1) break;
            char byte;
            if (kind == kIdle && ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(kind == kDrip ? 300 : 20));
          }
          ::close(fd);
        }
      });
    }
    WaitFor([&] { return connected_ >= count; });
  }
  ~Holders() {
    stop_ = true;
    for (std::thread& t : threads_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> connected_{0};
  std::vector<std::thread> threads_;
};

struct HoldCase {
  const char* name;
  Holders::Kind kind;
  int count;
};

void PrintTo(const HoldCase& c, std::ostream* out) {
  *out << c.name;
}

class HeldSocketTest : public ::testing::TestWithParam<HoldCase> {};

// Neither a client that drips its request nor ten that send nothing hold another client,
// the alert path or a stop, on rack-host's socket or on the simulator's.
TEST_P(HeldSocketTest, ClientsAreServedAndTheHostStopsWhileOthersHold) {
  const HoldCase& c = GetParam();
  racktest::TempRoot root;
  RunningHost host(root.path(), {"--foreground", "--time-scale", kScale});
  ASSERT_TRUE(WaitFor([&] { return SocketExists(root.path()); })) << host.Log();
  ASSERT_TRUE(WaitFor([&] { return Connect(SimSocket(root.path())) >= 0; })) << host.Log();
  {
    Holders onHost(HostSocket(root.path()), c.kind, c.count);
    Holders onSim(SimSocket(root.path()), c.kind, c.count);
    std::string output;
    EXPECT_EQ(0, RackctlWithin(root.path(), {"status"}, &output)) << output;
    EXPECT_EQ(0, RackctlWithin(root.path(), {"poll"}, &output)) << output;
    EXPECT_EQ(0, RackctlWithin(root.path(), {"alert", "clear-faults"}, &output)) << output;
    host.Signal(SIGTERM);
    EXPECT_EQ(0, host.Wait(kPromptMs)) << host.Log();
  }
  EXPECT_TRUE(Contains(host.Log(), "stopped")) << host.Log();
}

INSTANTIATE_TEST_SUITE_P(Holders, HeldSocketTest,
                         ::testing::Values(HoldCase{"OneDrippingClient", Holders::kDrip, 1},
                                           HoldCase{"TenIdleClients", Holders::kIdle, 10}),
                         [](const auto& info) { return std::string(info.param.name); });

// Every request gets an answer in its socket's own form; no byte ends the process.
TEST(HostClients, NoBytesAbortEitherServer) {
  racktest::TempRoot root;
  RunningHost host(root.path(), {"--foreground", "--time-scale", kScale});
  ASSERT_TRUE(WaitFor([&] { return SocketExists(root.path()); })) << host.Log();
  ASSERT_TRUE(WaitFor([&] { return Connect(SimSocket(root.path())) >= 0; })) << host.Log();
  const std::vector<std::string> requests = {"\xff\n",
                                             "\xc3\x28\n",
                                             std::string("sta\0tus\n", 8),
                                             "\xed\xa0\x80\n",
                                             std::string(300, 'x') + "\n",
                                             "\n",
                                             "status\r\n",
                                             "poll",
                                             "\x1b[2J\n"};
  for (const std::string& request : requests) {
    SCOPED_TRACE(::testing::PrintToString(request));
    std::string reply = Ask(HostSocket(root.path()), request);
    nlohmann::json parsed = nlohmann::json::parse(reply, nullptr, false);
    ASSERT_TRUE(parsed.is_object()) << reply << host.Log();
    EXPECT_TRUE(parsed.contains("ok"));
    std::string simReply = Ask(SimSocket(root.path()), request);
    EXPECT_TRUE(simReply.rfind("ok", 0) == 0 || simReply.rfind("error: ", 0) == 0) << simReply;
  }
  nlohmann::json status = Status(root.path());
  ASSERT_TRUE(status.is_object()) << host.Log();
  EXPECT_EQ(host.pid(), status["pid"]);
  host.Signal(SIGTERM);
  EXPECT_EQ(0, host.Wait()) << host.Log();
}

// Connections beyond the bound are turned away at once, so the host's descriptors stay
// bounded however many clients connect; when they are gone, service resumes.
TEST(HostClients, OpenConnectionsAreBounded) {
  racktest::TempRoot root;
  RunningHost host(root.path(), {"--foreground", "--time-scale", kScale});
  ASSERT_TRUE(WaitFor([&] { return SocketExists(root.path()); })) << host.Log();
  auto descriptors = [&] {
    size_t n = 0;
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(host.pid()) + "/fd")) {
      (void)entry;
      ++n;
    }
    return n;
  };
  ASSERT_TRUE(Status(root.path()).is_object()) << host.Log();  // started and polling
  size_t before = descriptors();
  std::vector<int> clients;
  for (int i = 0; i < 200; ++i) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = HostSocket(root.path());
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    clients.push_back(fd);
  }
  std::string output;
  for (int i = 0; i < 20; ++i) {
    EXPECT_LE(descriptors(), before + 32 + 4) << "after " << i;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (int fd : clients) ::close(fd);
  EXPECT_TRUE(WaitFor([&] { return RackctlWithin(root.path(), {"status"}, &output) == 0; }))
      << output;
  host.Signal(SIGTERM);
  EXPECT_EQ(0, host.Wait()) << host.Log();
}

// A rack description that cannot be read is refused with the reason, and --once says
// that nothing was polled (status 3) rather than abort or hang.
TEST(HostRack, UnreadableDescriptionsAreRefusedAndNothingIsPolled) {
  racktest::TempRoot root;
  std::string number = root.path() + "/number.json";
  std::ofstream(number) << "{\"enclosures\": [{\"role\": \"server\", \"address\": 1e400}]}";
  std::string fifo = root.path() + "/fifo.json";
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
  struct Case {
    std::string rack, message;
  };
  for (const Case& c :
       {Case{number, "enclosures[0].address: "}, Case{"/dev/zero", "/dev/zero: not a regular file"},
        Case{fifo, "fifo.json: not a regular file"}}) {
    SCOPED_TRACE(c.rack);
    std::string output;
    EXPECT_EQ(3, RunHost(root.path(), {"--once", "--time-scale", kScale, "--rack", c.rack}, &output,
                         kPromptMs))
        << output;
    EXPECT_TRUE(Contains(output, c.message)) << output;
    EXPECT_TRUE(Contains(output, "the poll published nothing")) << output;
  }
}

class OnceSignalTest : public ::testing::TestWithParam<int> {};

// --once stops on SIGTERM and SIGINT like the timer mode, with 128 + the signal: here
// during a poll that the simulator's latency makes last seconds.
TEST_P(OnceSignalTest, StopsDuringItsPoll) {
  int signal = GetParam();
  racktest::TempRoot root;
  std::string rack = root.path() + "/slow.json";
  {
    std::ifstream base(racktest::SourceDir() + "/sim/bus/racks/largest.json");
    nlohmann::json j = nlohmann::json::parse(base, nullptr, false);
    ASSERT_FALSE(j.is_discarded());
    j["faults"] = {{"latencyMs", 50}};
    std::ofstream(rack) << j.dump();
  }
  RunningHost host(root.path(), {"--once", "--time-scale", "1", "--rack", rack});
  ASSERT_TRUE(WaitFor([&] { return Contains(host.Log(), "agent started"); })) << host.Log();
  host.Signal(signal);
  EXPECT_EQ(128 + signal, host.Wait(kPromptMs)) << host.Log();
  EXPECT_TRUE(Contains(host.Log(), "stopping")) << host.Log();
  EXPECT_TRUE(Contains(host.Log(), "stopped")) << host.Log();
}

INSTANTIATE_TEST_SUITE_P(Signals, OnceSignalTest, ::testing::Values(SIGTERM, SIGINT));

// A second agent on a root is refused before it touches anything of the first: --once
// beside a running host leaves its worker running.
TEST(HostSecondAgent, OnceBesideARunningHostIsRefused) {
  racktest::TempRoot root;
  RunningHost host(root.path(), {"--foreground", "--time-scale", kScale});
  ASSERT_TRUE(WaitFor([&] { return SocketExists(root.path()); })) << host.Log();
  for (const char* mode : {"--once", "--foreground"}) {
    SCOPED_TRACE(mode);
    std::string output;
    EXPECT_EQ(1, RunHost(root.path(), {mode, "--time-scale", kScale}, &output)) << output;
    EXPECT_TRUE(Contains(output, "another rack-host already serves")) << output;
    nlohmann::json status = Status(root.path());
    ASSERT_TRUE(status.is_object()) << host.Log();
    EXPECT_EQ(2, status["agentState"]);
  }
  EXPECT_EQ(0, Rackctl(root.path(), {"poll"}));
  host.Signal(SIGTERM);
  EXPECT_EQ(0, host.Wait()) << host.Log();
}

// Two --once at the same moment on a fresh root: each either polls or is refused as a
// second agent, never anything else.
TEST(HostSecondAgent, TwoOnceAtOnceEitherPollOrAreRefused) {
  for (int round = 0; round < 8; ++round) {
    racktest::TempRoot root;
    std::string outputs[2];
    int statuses[2];
    std::thread second([&] {
      statuses[1] = RunHost(root.path(), {"--once", "--time-scale", kScale}, &outputs[1]);
    });
    statuses[0] = RunHost(root.path(), {"--once", "--time-scale", kScale}, &outputs[0]);
    second.join();
    int polled = 0;
    for (int i = 0; i < 2; ++i) {
      SCOPED_TRACE(outputs[i]);
      if (statuses[i] == 0) {
        ++polled;
        continue;
      }
      EXPECT_EQ(1, statuses[i]);
      EXPECT_TRUE(Contains(outputs[i], "another rack-host already serves"));
    }
    EXPECT_GE(polled, 1);
  }
}

}  // namespace
}  // namespace hosttest

namespace hosttest {
namespace {

// A control call that takes its time holds no status reply and no stop: while a poll
// runs (seconds, by the simulator's latency) status says so at once, a second poll waits
// its turn, and SIGTERM answers that one "stopping" and stops after the first.
TEST(HostControl, ASlowPollHoldsNeitherStatusNorTheStop) {
  racktest::TempRoot root;
  RunningHost host(root.path(), {"--foreground", "--time-scale", "1"});
  ASSERT_TRUE(WaitFor([&] { return Status(root.path())["state"] == "running"; })) << host.Log();
  // After the full poll, a poll sends the few reads that are due: a second each.
  ASSERT_EQ(0, Rackctl(root.path(), {"poll"}));
  ASSERT_EQ(0, Rackctl(root.path(), {"alert", "latency", "1000"}));
  std::string firstOut, secondOut;
  int first = -2, second = -2;
  // The clients are joined on every path, so a failed check leaves no host behind.
  std::thread firstPoll([&] { first = Rackctl(root.path(), {"poll"}, &firstOut); });
  bool busy = WaitFor([&] { return Status(root.path())["busy"] == "poll"; });
  EXPECT_TRUE(busy) << host.Log();
  std::thread secondPoll([&] { second = Rackctl(root.path(), {"poll"}, &secondOut); });
  EXPECT_TRUE(busy && WaitFor([&] { return Status(root.path())["pending"] == 1; })) << host.Log();
  host.Signal(SIGTERM);
  firstPoll.join();
  secondPoll.join();
  if (!busy) return;
  EXPECT_EQ(0, first) << firstOut;
  EXPECT_EQ(1, second) << secondOut;
  EXPECT_TRUE(Contains(secondOut, "rack-host is stopping")) << secondOut;
  EXPECT_EQ(0, host.Wait(kPromptMs)) << host.Log();
}

}  // namespace
}  // namespace hosttest

namespace hosttest {
namespace {

// An environment the layer cannot work in ends a program with a status and its reason,
// never a core: a mistyped variable ends it before it starts (status 2), and a shared
// section that cannot be mapped fails the start of the agent or the set that needs it.
TEST(HostEnvironment, WhatCannotBeUsedEndsWithAStatusNotACore) {
  struct Case {
    const char* name;
    std::vector<std::string> env;
    bool host;  // rack-host --once, else rackctl set 1 on
    int status;
    const char* says;
  };
  const Case cases[] = {
      {"bad scale", {"RACKAGENT_TIME_SCALE=fast"}, true, 2, "RACKAGENT_TIME_SCALE is not a"},
      {"zero scale", {"RACKAGENT_TIME_SCALE=0"}, true, 2, "RACKAGENT_TIME_SCALE is not a"},
      {"bad fail points", {"RACKAGENT_FAILPOINTS=CreateEvent"}, true, 2, "does not parse"},
      {"section unmapped at start",
       {"RACKAGENT_FAILPOINTS=MapSection:rckData=5"},
       true,
       1,
       "cannot be mapped"},
      {"section lock at start",
       {"RACKAGENT_FAILPOINTS=SectionLock:rckData=5"},
       true,
       1,
       "its lock file cannot be opened"},
      {"section unmapped at set",
       {"RACKAGENT_FAILPOINTS=MapSection:rckData=5"},
       false,
       2,
       "cannot be mapped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    racktest::TempRoot root;
    std::vector<std::string> argv =
        c.host ? std::vector<std::string>{HostPath(), "--root",       root.path(),
                                          "--once",   "--time-scale", kScale}
               : std::vector<std::string>{RackctlPath(), "--root", root.path(), "set", "1", "on"};
    std::string output;
    EXPECT_EQ(c.status, racktest::RunProcess(argv, c.env, kPromptMs, &output)) << output;
    EXPECT_TRUE(Contains(output, c.says)) << output;
  }
}

// A requester that cannot reach the section's lock file (here the lock directory is a
// file, as it is unreachable for a user other than the root's owner) gets its set failed.
TEST(HostEnvironment, ASetWithoutTheSectionsLockFileFails) {
  racktest::TempRoot root;
  ASSERT_EQ(0, ::mkdir((root.path() + "/run").c_str(), 0700));
  std::ofstream(root.path() + "/run/named") << "not a directory";
  std::string output;
  EXPECT_EQ(2, RackctlWithin(root.path(), {"set", "1", "on"}, &output)) << output;
  EXPECT_TRUE(Contains(output, "no directory for its lock file")) << output;
  EXPECT_TRUE(Contains(output, "not switched on")) << output;
}

}  // namespace
}  // namespace hosttest
