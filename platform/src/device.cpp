// Devices: CreateFileA("\\.\NAME") and DeviceIoControl. A device is a server process
// listening on the stream socket <root>/dev/NAME (platform/devserver serves one); the
// handle is the connection, and each I/O control is one request and one reply on it
// (device_protocol.h). This layer has no plain files: any other name fails.
//
// A peer is never trusted: sizes are bounded, a reply that does not parse, a hang-up and
// a reply that does not come within the device time-out fail the call with a status and
// leave the handle broken (its stream is out of step), never crash the caller. The
// time-out is real time, not the clock's: it guards against a dead peer and is not part
// of any schedule (RACKAGENT_DEVICE_TIMEOUT_MS, default 30000).
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "device_protocol.h"
#include "internal.h"

namespace rackplat {
namespace {

using Clock = std::chrono::steady_clock;
constexpr const char kDevicePrefix[] = "\\\\.\\";
constexpr DWORD kGenericAll = 0x10000000u;
constexpr DWORD kFileReadData = 0x0001u;
constexpr DWORD kFileWriteData = 0x0002u;

class DeviceObject : public Object {
 public:
  DeviceObject(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  ~DeviceObject() override {
    if (fd_ >= 0) ::close(fd_);
  }
  ObjectType type() const override { return ObjectType::Device; }
  int fd() const { return fd_; }
  const std::string& name() const { return name_; }
  std::mutex& mutex() { return mutex_; }
  // Not 0 once the stream is out of step; every later request fails with it.
  DWORD broken = ERROR_SUCCESS;

 private:
  int fd_;
  std::string name_;
  std::mutex mutex_;
};

int TimeoutMs() {
  const char* env = std::getenv("RACKAGENT_DEVICE_TIMEOUT_MS");
  if (env != nullptr && *env != 0) {
    char* end = nullptr;
    long v = std::strtol(env, &end, 10);
    if (end != nullptr && *end == 0 && v > 0 && v <= 3600000) return static_cast<int>(v);
  }
  return 30000;
}

char Lower(char c) {
  return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

bool EqualNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

// Device names compare case-insensitively, as on Windows: the socket of another case is
// looked up in dev/ when the exact name is not there.
std::string FindSocketName(const std::string& dir, const std::string& name) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return {};
  std::string found;
  while (dirent* e = ::readdir(d)) {
    if (EqualNoCase(e->d_name, name)) {
      found = e->d_name;
      break;
    }
  }
  ::closedir(d);
  return found;
}

DWORD StatusFromConnectErrno(int err) {
  switch (err) {
    case ENOENT:
    case ECONNREFUSED:  // a socket file nobody listens on: the device is gone
    case ENOTDIR:
      return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
      return ERROR_ACCESS_DENIED;
    case ENOMEM:
    case ENOBUFS:
      return ERROR_NOT_ENOUGH_MEMORY;
    default:
      return ERROR_GEN_FAILURE;
  }
}

// Returns the connected socket, or -1 with *status set.
int ConnectDevice(const std::string& name, DWORD* status) {
  std::string dir = InstanceRoot() + "/dev";
  std::string path = dir + "/" + name;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    *status = ERROR_BAD_PATHNAME;
    return -1;
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *status = StatusFromConnectErrno(errno);
    return -1;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  if (rc != 0 && errno == ENOENT) {
    std::string other = FindSocketName(dir, name);
    if (!other.empty() && (dir.size() + 1 + other.size()) < sizeof addr.sun_path) {
      path = dir + "/" + other;
      std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
      rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
  }
  if (rc != 0) {
    *status = StatusFromConnectErrno(errno);
    ::close(fd);
    return -1;
  }
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    *status = ERROR_GEN_FAILURE;
    ::close(fd);
    return -1;
  }
  return fd;
}

int MsLeft(Clock::time_point deadline) {
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left);
}

// Waits until fd is ready for `events`; ERROR_SUCCESS, ERROR_TIMEOUT or ERROR_BROKEN_PIPE.
DWORD WaitReady(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int left = MsLeft(deadline);
    int rc = ::poll(&p, 1, left);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return ERROR_BROKEN_PIPE;
    if (rc == 0) return ERROR_TIMEOUT;
    if (p.revents & events) return ERROR_SUCCESS;
    return ERROR_BROKEN_PIPE;  // POLLHUP or POLLERR without data
  }
}

DWORD SendAll(int fd, const uint8_t* data, size_t size, Clock::time_point deadline) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n > 0) {
      data += n;
      size -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      DWORD st = WaitReady(fd, POLLOUT, deadline);
      if (st != ERROR_SUCCESS) return st;
      continue;
    }
    return ERROR_BROKEN_PIPE;
  }
  return ERROR_SUCCESS;
}

DWORD RecvAll(int fd, uint8_t* data, size_t size, Clock::time_point deadline) {
  while (size > 0) {
    ssize_t n = ::recv(fd, data, size, 0);
    if (n > 0) {
      data += n;
      size -= static_cast<size_t>(n);
      continue;
    }
    if (n == 0) return ERROR_BROKEN_PIPE;  // the device hung up
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      DWORD st = WaitReady(fd, POLLIN, deadline);
      if (st != ERROR_SUCCESS) return st;
      continue;
    }
    return ERROR_BROKEN_PIPE;
  }
  return ERROR_SUCCESS;
}

// Sends one request and reads its reply header and up to `outSize` bytes of output.
// Returns the transport status; *replyStatus and *output hold the device's answer.
DWORD Exchange(int fd, const std::vector<uint8_t>& request, uint32_t outSize, DWORD* replyStatus,
               std::vector<uint8_t>* output) {
  auto deadline = Clock::now() + std::chrono::milliseconds(TimeoutMs());
  DWORD st = SendAll(fd, request.data(), request.size(), deadline);
  if (st != ERROR_SUCCESS) return st;
  uint8_t head[devproto::kReplyWords * 4];
  st = RecvAll(fd, head, sizeof head, deadline);
  if (st != ERROR_SUCCESS) return st;
  uint32_t outLen = devproto::GetWord(head + 8);
  if (devproto::GetWord(head) != devproto::kMagic || outLen > outSize) return ERROR_IO_DEVICE;
  *replyStatus = devproto::GetWord(head + 4);
  output->resize(outLen);
  if (outLen > 0) st = RecvAll(fd, output->data(), outLen, deadline);
  return st;
}

bool HasReadAccess(DWORD access) {
  return (access & (GENERIC_READ | kGenericAll | kFileReadData)) != 0;
}
bool HasWriteAccess(DWORD access) {
  return (access & (GENERIC_WRITE | kGenericAll | kFileWriteData)) != 0;
}

}  // namespace
}  // namespace rackplat

extern "C" {

HANDLE WINAPI CreateFileA(LPCSTR fileName, DWORD desiredAccess, DWORD shareMode,
                          LPSECURITY_ATTRIBUTES attributes, DWORD creationDisposition,
                          DWORD flagsAndAttributes, HANDLE templateFile) {
  using namespace rackplat;
  if (fileName == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  const size_t prefix = sizeof kDevicePrefix - 1;
  if (std::strncmp(fileName, kDevicePrefix, prefix) != 0) {
    SetLastError(ERROR_NOT_SUPPORTED);  // only devices, no plain files
    return INVALID_HANDLE_VALUE;
  }
  std::string name(fileName + prefix, ::strnlen(fileName + prefix, devproto::kMaxNameLength + 1));
  if (!devproto::ValidDeviceName(name.data(), name.size())) {
    SetLastError(ERROR_INVALID_NAME);
    return INVALID_HANDLE_VALUE;
  }
  DWORD status = ERROR_SUCCESS;
  if (FailPointHit(FailPointId::kCreateFile, name, &status)) {
    SetLastError(status);
    return INVALID_HANDLE_VALUE;
  }
  int fd = ConnectDevice(name, &status);
  if (fd < 0) {
    SetLastError(status);
    return INVALID_HANDLE_VALUE;
  }
  auto device = std::make_shared<DeviceObject>(fd, name);
  std::vector<uint8_t> request(devproto::kOpenWords * 4);
  const uint32_t words[devproto::kOpenWords] = {devproto::kMagic,    devproto::kOpOpen,
                                                desiredAccess,       shareMode,
                                                creationDisposition, flagsAndAttributes};
  for (size_t i = 0; i < devproto::kOpenWords; ++i) devproto::PutWord(&request[i * 4], words[i]);
  DWORD reply = ERROR_SUCCESS;
  std::vector<uint8_t> output;
  status = Exchange(fd, request, 0, &reply, &output);
  if (status == ERROR_SUCCESS) status = reply;
  if (status != ERROR_SUCCESS) {
    SetLastError(status);
    return INVALID_HANDLE_VALUE;
  }
  HANDLE handle = InsertHandle(device, desiredAccess);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
    if (GetLastError() == ERROR_SUCCESS) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return INVALID_HANDLE_VALUE;
  }
  return handle;
}

BOOL WINAPI DeviceIoControl(HANDLE device, DWORD ioControlCode, LPVOID inBuffer, DWORD inSize,
                            LPVOID outBuffer, DWORD outSize, LPDWORD bytesReturned,
                            LPOVERLAPPED overlapped) {
  using namespace rackplat;
  DWORD access = 0;
  std::shared_ptr<Object> object = LookupHandle(device, &access);
  if (object == nullptr || object->type() != ObjectType::Device) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  auto* dev = static_cast<DeviceObject*>(object.get());
  if (bytesReturned != nullptr) *bytesReturned = 0;
  if (overlapped != nullptr) {
    SetLastError(ERROR_NOT_SUPPORTED);  // handles are never opened for overlapped I/O
    return FALSE;
  }
  if ((inSize > 0 && inBuffer == nullptr) || (outSize > 0 && outBuffer == nullptr) ||
      inSize > devproto::kMaxBlock || outSize > devproto::kMaxBlock) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The required access sits in bits 14 and 15 of the code (1 read, 2 write).
  DWORD required = (ioControlCode >> 14) & 3u;
  if (((required & 1u) && !HasReadAccess(access)) || ((required & 2u) && !HasWriteAccess(access))) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  DWORD status = ERROR_SUCCESS;
  if (FailPointHit(FailPointId::kDeviceIoControl, dev->name(), &status)) {
    SetLastError(status);
    return FALSE;
  }

  std::vector<uint8_t> request(devproto::kIoctlWords * 4 + inSize);
  const uint32_t words[devproto::kIoctlWords] = {devproto::kMagic, devproto::kOpIoctl,
                                                 ioControlCode, inSize, outSize};
  for (size_t i = 0; i < devproto::kIoctlWords; ++i) devproto::PutWord(&request[i * 4], words[i]);
  if (inSize > 0) std::memcpy(&request[devproto::kIoctlWords * 4], inBuffer, inSize);

  DWORD reply = ERROR_SUCCESS;
  std::vector<uint8_t> output;
  {
    std::lock_guard<std::mutex> lock(dev->mutex());
    if (dev->broken != ERROR_SUCCESS) {
      SetLastError(dev->broken);
      return FALSE;
    }
    status = Exchange(dev->fd(), request, outSize, &reply, &output);
    if (status != ERROR_SUCCESS) {
      dev->broken = status;
      ::shutdown(dev->fd(), SHUT_RDWR);
      SetLastError(status);
      return FALSE;
    }
  }
  if (!output.empty()) std::memcpy(outBuffer, output.data(), output.size());
  if (bytesReturned != nullptr) *bytesReturned = static_cast<DWORD>(output.size());
  if (reply != ERROR_SUCCESS) {
    SetLastError(reply);
    return FALSE;
  }
  return TRUE;
}

}  // extern "C"
