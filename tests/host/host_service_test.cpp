// rack-host as a service: readiness and state changes on the service manager's socket,
// `rackctl reload` applying the stored configuration, `rackctl stop`.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <string>
#include <vector>

#include "host_process.h"
#include "rack_platform.h"
#include "test_support.h"

namespace {

using racktest::Contains;

using hosttest::Rackctl;
using hosttest::RunningHost;
using hosttest::SocketExists;
using hosttest::Status;
using hosttest::WaitFor;

const char* const kScale = racktest::kFastScale;

// A service manager's notification socket: a datagram socket that NOTIFY_SOCKET names
// for the hosts this test starts.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
    EXPECT_EQ(0, ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
    ::setenv("NOTIFY_SOCKET", path.c_str(), 1);
  }
  ~NotifySocket() {
    ::unsetenv("NOTIFY_SOCKET");
    ::close(fd_);
  }
  // The next message, or "" when none came within limitMs of real time.
  std::string Next(int limitMs = 30000) {
    pollfd waiting{fd_, POLLIN, 0};
    if (::poll(&waiting, 1, limitMs) != 1) return "";
    char buffer[4096];
    ssize_t got = ::recv(fd_, buffer, sizeof(buffer), 0);
    return got > 0 ? std::string(buffer, static_cast<size_t>(got)) : "";
  }

 private:
  int fd_ = -1;
};

// The poll interval as the agent published it ("MibStats", bytes 2 to 5, in seconds).
int PublishedTimeoutSeconds(const std::string& root) {
  std::string out;
  if (Rackctl(root, {"show", "--json"}, &out) != 0) return -1;
  nlohmann::json shown = nlohmann::json::parse(out, nullptr, false);
  if (shown.is_discarded() || !shown["mibStats"].is_object()) return -1;
  return shown["mibStats"].value("timeoutSeconds", -1);
}

TEST(HostService, ReadyOnlyOnceServingThenStoppingOnStop) {
  racktest::TempRoot root;
  NotifySocket manager(root.path() + "/notify.sock");
  RunningHost host(root.path(), {"--foreground", "--time-scale", kScale});
  std::string ready = manager.Next();
  EXPECT_EQ("READY=1", ready) << host.Log();
  // Ready means the agent runs and the control socket answers.
  ASSERT_TRUE(SocketExists(root.path()));
  nlohmann::json status = Status(root.path());
  ASSERT_TRUE(status.is_object()) << host.Log();
  EXPECT_EQ(2, status["agentState"]);

  std::string out;
  EXPECT_EQ(0, Rackctl(root.path(), {"stop"}, &out)) << out;
  EXPECT_EQ("STOPPING=1", manager.Next()) << host.Log();
  // The reply came once the agent had stopped; the host then leaves with status 0.
  EXPECT_EQ(0, host.Wait()) << host.Log();
  EXPECT_FALSE(SocketExists(root.path()));
  EXPECT_TRUE(Contains(host.Log(), "stopped")) << host.Log();
}

// `rackctl stop && rack-host ...`: stop returns once the host has exited, so the next host
// on the root starts at once instead of meeting the old one's lock. Twice, from a host that
// has published and from one that stopped again.
TEST(HostService, StopReturnsOnceTheHostHasExited) {
  racktest::TempRoot root;
  // At a scale that leaves the agent's command waits room on a loaded machine.
  const char* const scale = "0.2";
  for (int round = 0; round < 2; ++round) {
    RunningHost host(root.path(), {"--foreground", "--time-scale", scale});
    ASSERT_TRUE(WaitFor([&] {
      nlohmann::json status = Status(root.path());
      return status.is_object() && status["poll"].is_object() &&
             status["poll"].value("publications", 0) > 0;
    })) << host.Log();
    std::string out;
    ASSERT_EQ(0, Rackctl(root.path(), {"stop"}, &out)) << out;
    std::string next;
    EXPECT_EQ(0, hosttest::RunHost(root.path(), {"--once", "--time-scale", scale}, &next)) << next;
    EXPECT_FALSE(Contains(next, "another rack-host")) << next;
    EXPECT_EQ(0, host.Wait()) << host.Log();
  }
}

TEST(HostService, NoNotificationWithoutAManagerAndNoHoldFromADeadOne) {
  // A NOTIFY_SOCKET that nobody listens on, and one that is not a path, hold nothing.
  for (const std::string& name : {std::string("/nonexistent/notify.sock"), std::string("x")}) {
    racktest::TempRoot root;
    ::setenv("NOTIFY_SOCKET", name.c_str(), 1);
    RunningHost host(root.path(), {"--foreground", "--time-scale", kScale});
    ::unsetenv("NOTIFY_SOCKET");
    ASSERT_TRUE(WaitFor([&] { return Status(root.path()).is_object(); })) << host.Log();
    EXPECT_EQ(0, Rackctl(root.path(), {"stop"}));
    EXPECT_EQ(0, host.Wait()) << host.Log();
  }
}

TEST(HostService, ReloadAppliesTheStoredTimeout) {
  racktest::TempRoot root;
  std::string record = root.path() + "/clock.json";
  NotifySocket manager(root.path() + "/notify.sock");
  RunningHost host(root.path(), {"--foreground", "--time-scale", kScale, "--clock-record", record});
  ASSERT_EQ("READY=1", manager.Next()) << host.Log();
  ASSERT_TRUE(WaitFor([&] { return PublishedTimeoutSeconds(root.path()) == 60; }));

  std::string out;
  ASSERT_EQ(0, Rackctl(root.path(), {"config", "set", "timeout", "2min"}, &out)) << out;
  EXPECT_EQ(60, PublishedTimeoutSeconds(root.path()));  // nothing changes before the reload
  ASSERT_EQ(0, Rackctl(root.path(), {"reload"}, &out)) << out << host.Log();
  EXPECT_EQ("RELOADING=1", manager.Next());
  EXPECT_EQ("READY=1", manager.Next());
  EXPECT_EQ(120, PublishedTimeoutSeconds(root.path()));
  nlohmann::json status = Status(root.path());
  EXPECT_EQ("running", status["state"]);
  EXPECT_EQ(2, status["agentState"]);
  EXPECT_EQ(host.pid(), status["pid"]);
  EXPECT_EQ(0, Rackctl(root.path(), {"poll"}));  // the new worker polls, with the new interval

  // A paused host stays paused through a reload.
  ASSERT_EQ(0, Rackctl(root.path(), {"pause"}));
  ASSERT_EQ(0, Rackctl(root.path(), {"config", "set", "timeout", "3min"}, &out)) << out;
  ASSERT_EQ(0, Rackctl(root.path(), {"reload"}, &out)) << out;
  status = Status(root.path());
  EXPECT_EQ("paused", status["state"]);
  EXPECT_EQ(1, status["agentState"]);
  EXPECT_EQ(180, PublishedTimeoutSeconds(root.path()));

  EXPECT_EQ(0, Rackctl(root.path(), {"stop"}));
  EXPECT_EQ(0, host.Wait()) << host.Log();
  EXPECT_TRUE(Contains(host.Log(), "reloaded the configuration (timeout 2min)")) << host.Log();

  // The clock saw the worker of the first reload wait the new interval after its polls.
  bool sawNewInterval = false;
  hosttest::ClockRecord clock = hosttest::ReadClockRecord(record);
  for (const auto& [thread, entries] : clock.threads)
    for (const hosttest::ClockEntry& entry : entries)
      if (entry.kind == "wait" && entry.ms == 120000u) sawNewInterval = true;
  EXPECT_TRUE(sawNewInterval);
}

TEST(HostService, ReloadRefusesAConfigurationTheAgentCannotStartWith) {
  struct Case {
    const char* name;
    DWORD type;
    std::vector<BYTE> data;
    const char* says;
  };
  const Case cases[] = {
      {"binary", REG_BINARY, {0x30, 0x75, 0, 0}, "not REG_DWORD"},
      {"too long", REG_DWORD, {0x30, 0x75, 0, 0, 0, 0, 0, 0}, "longer than the 4 bytes"},
  };
  for (const Case& c : cases) {
    racktest::TempRoot root;
    RunningHost host(root.path(), {"--foreground", "--time-scale", kScale});
    ASSERT_TRUE(WaitFor([&] { return Status(root.path()).is_object(); })) << host.Log();
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\RackHost\\ORVRACK", 0,
                                           KEY_ALL_ACCESS, &key));
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(key, "Timeout", 0, c.type, c.data.data(),
                                            static_cast<DWORD>(c.data.size())));
    ASSERT_EQ(ERROR_SUCCESS, RegCloseKey(key));

    std::string out;
    EXPECT_EQ(1, Rackctl(root.path(), {"reload"}, &out)) << c.name;
    EXPECT_TRUE(Contains(out, "reload refused")) << out;
    EXPECT_TRUE(Contains(out, c.says)) << out;
    // The agent runs on as it was.
    nlohmann::json status = Status(root.path());
    ASSERT_TRUE(status.is_object()) << c.name << host.Log();
    EXPECT_EQ(2, status["agentState"]);
    EXPECT_EQ(0, Rackctl(root.path(), {"poll"}));
    EXPECT_EQ(60, PublishedTimeoutSeconds(root.path()));
    EXPECT_EQ(0, Rackctl(root.path(), {"stop"}));
    EXPECT_EQ(0, host.Wait()) << host.Log();
  }
}

TEST(HostService, StopAndReloadTakeNoArguments) {
  racktest::TempRoot root;
  for (const char* verb : {"stop", "reload"}) {
    std::string out;
    EXPECT_EQ(2, Rackctl(root.path(), {verb, "now"}, &out)) << verb;
    // Without a host: a failure that says so.
    EXPECT_EQ(1, Rackctl(root.path(), {verb}, &out)) << verb;
    EXPECT_TRUE(Contains(out, "no rack-host is running")) << out;
  }
}

}  // namespace
