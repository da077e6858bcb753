// The listening side of rack-host's control socket (control_protocol.h).
#ifndef RACK_HOST_CONTROL_SERVER_H
#define RACK_HOST_CONTROL_SERVER_H

#include <string>

namespace rackhost {

struct ControlServer {
  int fd = -1;
  std::string path;
};

// Binds <root>/run/rack-host.sock (0600). A socket left by an ended host is replaced; one
// that still answers means another rack-host serves this root, and the open fails.
bool OpenControlServer(const std::string& root, ControlServer* server, std::string* error);
void CloseControlServer(ControlServer* server);

// Accepts one waiting client and reads its request line (bounded in time and length).
// False when the client sent nothing usable; it is then closed already.
bool AcceptRequest(ControlServer* server, int* client, std::string* line);
// Sends one reply line and closes the client.
void SendReply(int client, const std::string& line);

}  // namespace rackhost

#endif
