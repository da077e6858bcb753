// The listening side of rack-host's control socket (control_protocol.h), served by a
// rackline::LineServer in the host's main loop.
#ifndef RACK_HOST_CONTROL_SERVER_H
#define RACK_HOST_CONTROL_SERVER_H

#include <string>

#include "line_server.h"

namespace rackhost {

struct ControlServer {
  int fd = -1;
  std::string path;
  rackline::Listener listener;
};

// Binds <root>/run/rack-host.sock (0600). A socket left by an ended host is replaced; one
// that still answers means another rack-host serves this root, and the open fails.
bool OpenControlServer(const std::string& root, ControlServer* server, std::string* error);
void CloseControlServer(ControlServer* server);

// Every client has 2 s for its request line; 32 may be connected at once, those waiting
// for a poll included.
rackline::Limits ControlLimits();

}  // namespace rackhost

#endif
