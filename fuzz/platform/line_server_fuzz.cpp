// libFuzzer target: the request-line server with up to four clients on a real Unix
// socket. The input is a program: a byte picks a client and an action (connect, send the
// next few bytes as one piece, half-close, hang up), then the server's poll loop runs
// once without waiting. Every request handed out must be a line of at most maxLine bytes
// without a newline; the open connections never exceed maxClients; nothing blocks, since
// every poll the loop makes has a zero time-out and a client that does not read never
// holds the server.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "line_server.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

std::string g_path;
rackline::Listener g_listener;

int Connect() {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, g_path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void Serve(rackline::LineServer& server, const rackline::Limits& limits) {
  std::vector<pollfd> fds;
  server.Prepare(&fds);
  ::poll(fds.data(), fds.size(), 0);
  std::vector<rackline::Request> requests;
  server.Process(fds, 0, &requests);
  for (const rackline::Request& r : requests) {
    if (r.kind == rackline::Request::kLine) {
      Check(r.line.size() <= limits.maxLine);
      Check(r.line.find('\n') == std::string::npos);
    }
    server.Reply(r.client, "{\"ok\": true}\n");
  }
  Check(server.OpenConnections() <= limits.maxClients);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char pattern[] = "/tmp/line-server-fuzz-XXXXXX";
  Check(::mkdtemp(pattern) != nullptr);
  g_path = std::string(pattern) + "/control.sock";
  std::string error;
  Check(rackline::Listen(g_path, &g_listener, &error));
  std::atexit([] { rackline::Unlisten(&g_listener); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  rackline::Limits limits;
  limits.maxLine = 64;
  limits.requestMs = 2000;
  limits.maxClients = 3;
  limits.busyReply = "{\"ok\": false, \"error\": \"busy\"}\n";
  rackline::LineServer server(limits);
  server.SetListener(g_listener.fd);
  int clients[4] = {-1, -1, -1, -1};
  size_t at = 0;
  while (at < size) {
    const uint8_t op = data[at++];
    int& c = clients[op & 3];
    switch ((op >> 2) & 3) {
      case 0:
        if (c < 0) c = Connect();
        break;
      case 1: {
        size_t n = std::min<size_t>(op >> 4, size - at);
        if (c >= 0 && n > 0) {
          ssize_t sent = ::send(c, data + at, n, MSG_NOSIGNAL | MSG_DONTWAIT);
          (void)sent;
        }
        at += n;
        break;
      }
      case 2:
        if (c >= 0) ::shutdown(c, SHUT_WR);
        break;
      case 3:
        if (c >= 0) ::close(c);
        c = -1;
        break;
    }
    Serve(server, limits);
  }
  for (int& c : clients)
    if (c >= 0) ::shutdown(c, SHUT_WR);
  Serve(server, limits);
  for (int c : clients)
    if (c >= 0) ::close(c);
  server.CloseAll();
  // Connections queued on the listener and never accepted are taken and dropped.
  while (true) {
    int fd = ::accept4(g_listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) break;
    ::close(fd);
  }
  return 0;
}
