// rackctl poll | pause | resume | status [--json]: requests to a running rack-host over
// its control socket <root>/run/rack-host.sock (host/control_protocol.h).
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "../../host/control_protocol.h"
#include "rack_platform_test.h"
#include "rackagent.h"
#include "rackctl.h"

namespace {

// A poll holds the host until it is over; the agent gives up on a command after 10 s.
constexpr int kReplyTimeoutMs = 60000;

int Request(const std::string& verb, nlohmann::json* reply) {
  std::string path = rackplat::InstanceRoot() + "/run/" + RACK_HOST_SOCKET_NAME;
  sockaddr_un address;
  std::memset(&address, 0, sizeof(address));
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof(address.sun_path))
    return rackctl::Fail("control socket path too long: " + path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return rackctl::Fail(std::string("socket: ") + std::strerror(errno));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    int error = errno;
    ::close(fd);
    return rackctl::Fail("no rack-host is running for " + rackplat::InstanceRoot() + " (" + path +
                         ": " + std::strerror(error) + ")");
  }
  std::string line = verb + "\n";
  if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
    ::close(fd);
    return rackctl::Fail("cannot send the request to rack-host");
  }
  std::string text;
  char buffer[512];
  for (;;) {
    pollfd waiting{fd, POLLIN, 0};
    int ready = ::poll(&waiting, 1, kReplyTimeoutMs);
    if (ready <= 0) {
      ::close(fd);
      return rackctl::Fail("rack-host did not answer");
    }
    ssize_t got = ::recv(fd, buffer, sizeof(buffer), 0);
    if (got <= 0) break;
    text.append(buffer, static_cast<size_t>(got));
    if (text.find('\n') != std::string::npos) break;
  }
  ::close(fd);
  *reply = nlohmann::json::parse(text, nullptr, false);
  if (reply->is_discarded() || !reply->is_object())
    return rackctl::Fail("rack-host sent an unreadable answer");
  if (!reply->value("ok", false))
    return rackctl::Fail("rack-host: " + reply->value("error", std::string("refused")));
  return 0;
}

int Command(const std::string& verb, const std::vector<std::string>& args) {
  if (!args.empty()) return rackctl::UsageError(verb + " takes no arguments");
  nlohmann::json reply;
  if (int failed = Request(verb, &reply); failed != 0) return failed;
  unsigned status = reply.value("status", 0u);
  if (status != 0) {
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08X", status);
    return rackctl::Fail(verb + ": the agent returned status " + text);
  }
  std::printf("ok\n");
  return 0;
}

int Poll(const std::vector<std::string>& args) {
  return Command("poll", args);
}
int Pause(const std::vector<std::string>& args) {
  return Command("pause", args);
}
int Resume(const std::vector<std::string>& args) {
  return Command("resume", args);
}

int Status(const std::vector<std::string>& args) {
  bool json = false;
  for (const std::string& arg : args) {
    if (arg != "--json") return rackctl::UsageError("status: unknown argument " + arg);
    json = true;
  }
  nlohmann::json reply;
  if (int failed = Request("status", &reply); failed != 0) return failed;
  if (json) {
    nlohmann::json out = {{"state", reply.value("state", std::string())},
                          {"agentState", reply.value("agentState", 0u)},
                          {"pid", reply.value("pid", 0)}};
    std::printf("%s\n", out.dump().c_str());
    return 0;
  }
  unsigned agentState = reply.value("agentState", 0u);
  std::printf("rack-host:   %s (pid %d)\nagent state: %u (%s)\n",
              reply.value("state", std::string()).c_str(), reply.value("pid", 0), agentState,
              AgentStateName(agentState));
  return 0;
}

RACKCTL_VERB("poll", "ask the running rack-host for a poll now", Poll);
RACKCTL_VERB("pause", "stop polling and close the bus link", Pause);
RACKCTL_VERB("resume", "resume polling after a pause", Resume);
RACKCTL_VERB("status", "[--json]  the state of the running rack-host and its agent", Status);

}  // namespace
