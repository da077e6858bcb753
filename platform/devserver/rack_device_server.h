// A minimal device server, shared by the simulators and the tests: it serves one device
// NAME on the socket <RACKAGENT_ROOT>/dev/NAME (0600), which CreateFileA("\\.\NAME") and
// DeviceIoControl of the platform layer reach.
//
// Each client connection is served on a thread of its own; the handlers are called one
// at a time (under one lock), so a handler needs no locking of its own against other
// calls of the same server. The root is read when Start() is called.
#ifndef RACK_DEVICE_SERVER_H
#define RACK_DEVICE_SERVER_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "rack_platform.h"

namespace rackdev {

// One CreateFileA, as the client passed it. `client` numbers the connections of this
// server from 1 and is the same in the requests that follow on that handle.
struct OpenRequest {
  uint64_t client = 0;
  DWORD access = 0;
  DWORD shareMode = 0;
  DWORD creationDisposition = 0;
  DWORD flagsAndAttributes = 0;
};

struct OpenReply {
  DWORD status = ERROR_SUCCESS;  // not 0: CreateFileA fails with it
  bool hangUp = false;           // close the connection without answering
};

struct IoctlRequest {
  uint64_t client = 0;
  DWORD code = 0;
  std::vector<BYTE> input;
  DWORD outputSize = 0;  // room the caller offers
};

struct IoctlReply {
  DWORD status = ERROR_SUCCESS;  // not 0: DeviceIoControl returns FALSE with this error
  // The output block. Longer than outputSize: cut to it, and a status of 0 becomes
  // ERROR_MORE_DATA, so the caller learns that bytes are missing.
  std::vector<BYTE> output;
  bool hangUp = false;  // close the connection without answering
};

struct Handlers {
  std::function<OpenReply(const OpenRequest&)> open;     // unset: every open succeeds
  std::function<IoctlReply(const IoctlRequest&)> ioctl;  // unset: ERROR_INVALID_FUNCTION
  std::function<void(uint64_t client)> close;            // unset: nothing; after a hang-up too
};

class DeviceServer {
 public:
  DeviceServer();
  ~DeviceServer();  // stops
  DeviceServer(const DeviceServer&) = delete;
  DeviceServer& operator=(const DeviceServer&) = delete;

  // Listens on <root>/dev/NAME (NAME as CreateFileA accepts it: letters, digits, '_',
  // '-', '.', not starting with '.'). A stale socket file is replaced; a device that
  // another live server serves is not (ERROR_ALREADY_EXISTS). Returns 0 or a status, and
  // on failure *error (when given) says why.
  DWORD Start(const std::string& name, Handlers handlers, std::string* error = nullptr);
  // Closes every connection, waits for the threads and removes the socket file. A
  // handler still running is waited for. Idempotent.
  void Stop();

  bool running() const;
  std::string path() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace rackdev

#endif
