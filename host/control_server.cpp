// rack-host's control socket: one short request and one reply line per connection.
#include "control_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "control_protocol.h"

namespace rackhost {
namespace {

// A client has this long to send its line; the host serves one client at a time.
constexpr int kRequestTimeoutMs = 2000;

bool FillAddress(const std::string& path, sockaddr_un* address) {
  std::memset(address, 0, sizeof(*address));
  address->sun_family = AF_UNIX;
  if (path.size() >= sizeof(address->sun_path)) return false;
  std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
  return true;
}

bool SomeoneListens(const sockaddr_un& address) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool answered = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
  ::close(fd);
  return answered;
}

}  // namespace

bool OpenControlServer(const std::string& root, ControlServer* server, std::string* error) {
  std::string path = root + "/run/" + RACK_HOST_SOCKET_NAME;
  sockaddr_un address;
  if (!FillAddress(path, &address)) {
    *error = "the control socket path " + path + " is too long";
    return false;
  }
  if (SomeoneListens(address)) {
    *error = "another rack-host already serves the instance root " + root + " (" + path + ")";
    return false;
  }
  ::unlink(path.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    *error = std::string("cannot create the control socket: ") + std::strerror(errno);
    return false;
  }
  // Created 0600 from the start: no moment in which another user could connect.
  mode_t previous = ::umask(0177);
  int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  int bindErrno = errno;
  ::umask(previous);
  if (bound != 0 || ::listen(fd, 8) != 0) {
    *error = "cannot listen on " + path + ": " + std::strerror(bound != 0 ? bindErrno : errno);
    ::close(fd);
    return false;
  }
  ::chmod(path.c_str(), 0600);
  server->fd = fd;
  server->path = path;
  return true;
}

void CloseControlServer(ControlServer* server) {
  if (server->fd < 0) return;
  ::close(server->fd);
  ::unlink(server->path.c_str());
  server->fd = -1;
}

bool AcceptRequest(ControlServer* server, int* client, std::string* line) {
  int fd = ::accept4(server->fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return false;
  line->clear();
  char buffer[RACK_HOST_MAX_REQUEST];
  for (;;) {
    pollfd waiting{fd, POLLIN, 0};
    if (::poll(&waiting, 1, kRequestTimeoutMs) <= 0) break;
    ssize_t got = ::recv(fd, buffer, sizeof(buffer), 0);
    if (got <= 0) break;
    line->append(buffer, static_cast<size_t>(got));
    size_t newline = line->find('\n');
    if (newline != std::string::npos) {
      line->resize(newline);
      if (!line->empty() && line->back() == '\r') line->pop_back();
      *client = fd;
      return true;
    }
    if (line->size() > RACK_HOST_MAX_REQUEST) break;
  }
  ::close(fd);
  return false;
}

void SendReply(int client, const std::string& line) {
  std::string text = line + "\n";
  size_t sent = 0;
  while (sent < text.size()) {
    ssize_t n = ::send(client, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  ::close(client);
}

}  // namespace rackhost
