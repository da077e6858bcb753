// rack-host's control socket: one short request and one reply line per connection.
#include "control_server.h"

#include "control_protocol.h"

namespace rackhost {

bool OpenControlServer(const std::string& root, ControlServer* server, std::string* error) {
  std::string path = root + "/run/" + RACK_HOST_SOCKET_NAME;
  if (!rackline::Listen(path, &server->listener, error, RACK_HOST_SOCKET_MODE)) {
    if (error->rfind("another server", 0) == 0)
      *error = "another rack-host already serves the instance root " + root + " (" + path + ")";
    return false;
  }
  server->fd = server->listener.fd;
  server->path = path;
  return true;
}

void CloseControlServer(ControlServer* server) {
  // Makes a second close do nothing.
  if (server->fd < 0) return;
  rackline::Unlisten(&server->listener);
  server->fd = -1;
}

rackline::Limits ControlLimits() {
  rackline::Limits limits;
  limits.maxLine = RACK_HOST_MAX_REQUEST;
  limits.requestMs = 2000;
  limits.maxClients = 32;
  limits.busyReply = "{\"ok\":false,\"error\":\"too many connections to rack-host; try again\"}\n";
  return limits;
}

}  // namespace rackhost
