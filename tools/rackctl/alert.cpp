// rackctl alert: hands one command to the rack simulator's control socket
// (<root>/run/orvipmb.sock, open while the agent's dispatch client runs) and prints the
// reply. "rackctl alert list" names the simulator's commands: named events that change
// the simulated rack and send their alert, raw alerts, and fault controls.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "control_commands.h"
#include "rack_platform_test.h"
#include "rackctl.h"

namespace {

constexpr int kReplyTimeoutSeconds = 10;

constexpr const char* kUsage =
    "usage: rackctl alert COMMAND [ARGS...]; \"rackctl alert list\" names the commands";

int RunAlert(const std::vector<std::string>& args) {
  if (args.empty()) return rackctl::UsageError(kUsage);
  // The commands are known without a simulator.
  if (args.size() == 1 && args[0] == "list") {
    std::fputs(sim::CommandList().c_str(), stdout);
    return 0;
  }
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h" || args[0] == "help")) {
    std::printf(
        "%s\n\nThe rack simulator's commands (sent to its control socket, open while the "
        "agent's dispatch client runs):\n%s",
        kUsage, sim::CommandList().c_str());
    return 0;
  }
  std::string line;
  for (const auto& a : args) {
    for (unsigned char c : a)
      if (c < 0x20 || c == 0x7F)
        return rackctl::UsageError("arguments must not contain control characters");
    if (!line.empty()) line += ' ';
    line += a;
  }

  std::string path = rackplat::InstanceRoot() + "/run/orvipmb.sock";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return rackctl::Fail("socket path too long: " + path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return rackctl::Fail(std::string("socket: ") + std::strerror(errno));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int err = errno;
    ::close(fd);
    if (err == ENOENT || err == ECONNREFUSED)
      return rackctl::Fail("no rack simulator is listening at " + path +
                           " (its control socket is open while the agent's dispatch client runs)");
    return rackctl::Fail("cannot reach the rack simulator at " + path + ": " + std::strerror(err));
  }
  timeval tv{kReplyTimeoutSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  line += '\n';
  size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::send(fd, line.data() + off, line.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = errno;
      ::close(fd);
      return rackctl::Fail(std::string("sending to the rack simulator: ") + std::strerror(err));
    }
    off += size_t(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string reply;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return rackctl::Fail(std::string("no reply from the rack simulator: ") + std::strerror(err));
    }
    if (n == 0) break;
    reply.append(buf, size_t(n));
  }
  ::close(fd);
  if (reply.empty())
    return rackctl::Fail("the rack simulator closed the connection without a reply");
  if (reply.rfind("ok", 0) == 0) {
    std::fwrite(reply.data(), 1, reply.size(), stdout);
    return 0;
  }
  std::fprintf(stderr, "rackctl: %s", reply.c_str());
  return 1;
}

}  // namespace

static std::string AlertCommands() {
  return "The rack simulator's commands (sent to its control socket, open while the agent's "
         "dispatch client runs):\n" +
         sim::CommandList();
}

RACKCTL_VERB(
    "alert",
    "COMMAND [ARGS...]  injects rack simulator events and faults (\"alert list\" names them)",
    RunAlert, nullptr, {}, AlertCommands);
