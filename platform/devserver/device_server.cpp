// The device server: one listening socket, one thread that accepts, one thread per
// connection. Stop() wakes them all through one eventfd that stays readable, shuts every
// connection down (which also frees a thread blocked in send), and joins them. A finished
// connection's descriptor is closed only after its thread is joined, so a number that
// Stop() shuts down is never one the system has handed out again.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>

#include "device_protocol.h"
#include "rack_device_server.h"
#include "rack_platform_test.h"

namespace rackdev {
namespace proto = rackplat::devproto;

namespace {

bool FillAddress(const std::string& path, sockaddr_un* addr) {
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  // The copy below includes the closing NUL, so a path that exactly fills sun_path is already too
  // long.
  if (path.size() >= sizeof addr->sun_path) return false;
  std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
  return true;
}

DWORD StatusFromErrno(int err) {
  switch (err) {
    case EACCES:
    case EPERM:
    case EROFS:
      return ERROR_ACCESS_DENIED;
    case ENOENT:
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    case ENOMEM:
    case ENOBUFS:
      return ERROR_NOT_ENOUGH_MEMORY;
    default:
      return ERROR_GEN_FAILURE;
  }
}

}  // namespace

// Lives on the heap because the threads keep plain pointers to it; it must outlive them all, which
// Stop() ensures by joining before it releases the state.
struct DeviceServer::State {
  // One connection. Its thread holds a pointer to it, so the clients sit in a std::list, where
  // adding or erasing others does not move an element.
  struct Client {
    uint64_t id = 0;
    int fd = -1;
    std::thread thread;
    std::atomic<bool> done{false};
  };

  Handlers handlers;
  // Separate from the lock on clients, so a slow handler holds up other handlers but not the
  // accepting of new connections.
  std::mutex handlerMutex;
  std::mutex mutex;  // guards clients
  std::list<Client> clients;
  std::atomic<uint64_t> nextClient{1};
  int listenFd = -1;
  int wakeFd = -1;
  std::thread acceptThread;
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;

  // Reads exactly `size` bytes; false on end of stream, error or stop.
  bool ReadFull(int fd, uint8_t* data, size_t size) {
    while (size > 0) {
      // The wait has no time limit: a silent client keeps its thread here until it sends, hangs up
      // or the server stops.
      pollfd p[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
      int rc = ::poll(p, 2, -1);
      if (rc < 0 && errno == EINTR) continue;
      // The wake-up is tested before the data, so once the server stops, bytes still waiting in
      // the socket are left unread.
      if (rc < 0 || (p[1].revents & POLLIN)) return false;
      ssize_t n = ::recv(fd, data, size, 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return false;
      data += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }

  bool WriteFull(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
      // MSG_NOSIGNAL turns a write to a client that has gone into an error return; otherwise
      // SIGPIPE could end the whole process.
      ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }

  bool Reply(int fd, DWORD status, const std::vector<BYTE>& output) {
    std::vector<uint8_t> msg(proto::kReplyWords * 4 + output.size());
    proto::PutWord(&msg[0], proto::kMagic);
    proto::PutWord(&msg[4], status);
    proto::PutWord(&msg[8], static_cast<uint32_t>(output.size()));
    // The output starts at byte 12, right after the three header words, so kReplyWords and these
    // offsets must change together.
    if (!output.empty()) std::memcpy(&msg[12], output.data(), output.size());
    return WriteFull(fd, msg.data(), msg.size());
  }

  // Returns true when the open succeeded and the connection stays.
  bool ServeOpen(Client* client) {
    uint8_t w[4 * 4];
    if (!ReadFull(client->fd, w, sizeof w)) return false;
    OpenRequest req;
    req.client = client->id;
    req.access = proto::GetWord(w);
    req.shareMode = proto::GetWord(w + 4);
    req.creationDisposition = proto::GetWord(w + 8);
    req.flagsAndAttributes = proto::GetWord(w + 12);
    OpenReply reply;
    if (handlers.open) {
      std::lock_guard<std::mutex> lock(handlerMutex);
      reply = handlers.open(req);
    }
    if (reply.hangUp) return false;
    // A refused open is still answered, but the false result makes Serve end the connection, so
    // the client cannot try again on it.
    return Reply(client->fd, reply.status, {}) && reply.status == ERROR_SUCCESS;
  }

  bool ServeIoctl(Client* client) {
    uint8_t w[3 * 4];
    if (!ReadFull(client->fd, w, sizeof w)) return false;
    IoctlRequest req;
    req.client = client->id;
    req.code = proto::GetWord(w);
    uint32_t inSize = proto::GetWord(w + 4);
    req.outputSize = proto::GetWord(w + 8);
    // Both sizes come from the client and are checked before anything is allocated; too large a
    // one ends the connection without an answer.
    if (inSize > proto::kMaxBlock || req.outputSize > proto::kMaxBlock) return false;
    req.input.resize(inSize);
    if (inSize > 0 && !ReadFull(client->fd, req.input.data(), inSize)) return false;
    IoctlReply reply;
    if (handlers.ioctl) {
      std::lock_guard<std::mutex> lock(handlerMutex);
      reply = handlers.ioctl(req);
    } else {
      reply.status = ERROR_INVALID_FUNCTION;
    }
    if (reply.hangUp) return false;
    if (reply.output.size() > req.outputSize) {
      reply.output.resize(req.outputSize);
      // Only a success is replaced: 10 bytes for a room of 4 go out as 4 with ERROR_MORE_DATA,
      // while a handler's own error stays.
      if (reply.status == ERROR_SUCCESS) reply.status = ERROR_MORE_DATA;
    }
    return Reply(client->fd, reply.status, reply.output);
  }

  // Runs on the connection's thread: one open must come first, then any number of ioctls. A wrong
  // magic, a failed step or a stop leaves the loop. The shutdown after it tells the client at
  // once, although the descriptor is closed only by whoever joins the thread.
  void Serve(Client* client) {
    bool opened = false;
    for (;;) {
      uint8_t w[2 * 4];
      if (!ReadFull(client->fd, w, sizeof w) || proto::GetWord(w) != proto::kMagic) break;
      uint32_t op = proto::GetWord(w + 4);
      if (!opened && op == proto::kOpOpen) {
        if (!ServeOpen(client)) break;
        opened = true;
      } else if (opened && op == proto::kOpIoctl) {
        if (!ServeIoctl(client)) break;
      } else {
        break;  // out of order: a broken client
      }
    }
    ::shutdown(client->fd, SHUT_RDWR);
    // A connection that never got through its open has no close call.
    if (opened && handlers.close) {
      std::lock_guard<std::mutex> lock(handlerMutex);
      handlers.close(client->id);
    }
    // Must stay the last use of client: once this is seen, the reaper may join the thread and
    // erase the element. The release pairs with the acquire in ReapLocked.
    client->done.store(true, std::memory_order_release);
  }

  // Joins and forgets the connections that have ended. Caller holds `mutex`.
  void ReapLocked() {
    for (auto it = clients.begin(); it != clients.end();) {
      if (it->done.load(std::memory_order_acquire)) {
        // The join is short, as a thread sets done at its very end, so holding the lock over it
        // costs little.
        it->thread.join();
        ::close(it->fd);
        it = clients.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Ended connections are reaped only when a new one arrives, so until then, or until Stop(), they
  // keep their descriptor and list entry.
  void AcceptLoop() {
    for (;;) {
      pollfd p[2] = {{listenFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
      int rc = ::poll(p, 2, -1);
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0 || (p[1].revents & POLLIN)) return;
      int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard<std::mutex> lock(mutex);
      ReapLocked();
      Client& c = clients.emplace_back();
      c.id = nextClient.fetch_add(1);
      c.fd = fd;
      // Started after id and fd are set, because Serve reads both without taking the lock.
      c.thread = std::thread([this, client = &c] { Serve(client); });
    }
  }
};

DeviceServer::DeviceServer() = default;

DeviceServer::~DeviceServer() {
  Stop();
}

// state_ has no lock of its own, so callers must not let this or path() overlap Start() or Stop()
// on another thread.
bool DeviceServer::running() const {
  return state_ != nullptr;
}

std::string DeviceServer::path() const {
  return state_ ? state_->path : std::string();
}

DWORD DeviceServer::Start(const std::string& name, Handlers handlers, std::string* error) {
  auto fail = [error](DWORD status, const std::string& why) {
    if (error) *error = why;
    return status;
  };
  if (state_) return fail(ERROR_BUSY, "the server already runs");
  if (!proto::ValidDeviceName(name.data(), name.size()))
    return fail(ERROR_INVALID_NAME, "invalid device name \"" + name + "\"");
  if (!rackplat::EnsureInstanceRoot()) {
    DWORD st = GetLastError();
    // A last error of 0 would read as success to the caller, so it is replaced by a real status.
    return fail(st ? st : ERROR_PATH_NOT_FOUND,
                "cannot create the instance root " + rackplat::InstanceRoot());
  }
  std::string dir = rackplat::InstanceRoot() + "/dev";
  std::string path = dir + "/" + name;
  sockaddr_un addr;
  if (!FillAddress(path, &addr)) return fail(ERROR_BAD_PATHNAME, "socket path too long: " + path);

  struct stat st;
  // lstat does not follow links, so a symbolic link under the name is refused like any other file
  // that is not a socket.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode))
      return fail(ERROR_ALREADY_EXISTS, path + " exists and is not a socket");
    int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe >= 0) {
      // A socket file outlives its server, so only a connection that is accepted proves that
      // someone still listens.
      bool live = ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
      ::close(probe);
      if (live) return fail(ERROR_ALREADY_EXISTS, "device " + name + " is already served");
    }
  }

  // Bound under a private name, made 0600 and then moved into place, so the device is
  // never reachable with looser rights; the move also replaces a stale socket.
  static std::atomic<unsigned> counter{0};
  // The process id and the counter keep concurrent starts apart, and the leading dot cannot clash
  // with a device, whose name may not begin with one. This path is longer than the final one, so
  // it can be the one that does not fit.
  std::string temp = dir + "/." + name + "." + std::to_string(::getpid()) + "." +
                     std::to_string(counter.fetch_add(1));
  sockaddr_un tempAddr;
  if (!FillAddress(temp, &tempAddr))
    return fail(ERROR_BAD_PATHNAME, "socket path too long: " + temp);
  auto state = std::make_unique<State>();
  state->handlers = std::move(handlers);
  state->path = path;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(StatusFromErrno(errno), std::string("socket: ") + std::strerror(errno));
  ::unlink(temp.c_str());
  // The order matters: the rename comes after listen, so a client that finds the name can connect
  // at once. The chain stops at the first failure, and the final stat records which file is ours.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&tempAddr), sizeof tempAddr) != 0 ||
      ::chmod(temp.c_str(), 0600) != 0 || ::listen(fd, 64) != 0 ||
      ::rename(temp.c_str(), path.c_str()) != 0 || ::stat(path.c_str(), &st) != 0) {
    // Saved first, since close and unlink may overwrite errno.
    int err = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    return fail(StatusFromErrno(err), "cannot listen on " + path + ": " + std::strerror(err));
  }
  state->device = st.st_dev;
  state->inode = st.st_ino;
  state->listenFd = fd;
  state->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (state->wakeFd < 0) {
    int err = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return fail(StatusFromErrno(err), std::string("eventfd: ") + std::strerror(err));
  }
  // Moving the unique_ptr below changes only the owner, not the address, so the thread's pointer
  // stays good.
  State* s = state.get();
  state->acceptThread = std::thread([s] { s->AcceptLoop(); });
  state_ = std::move(state);
  return ERROR_SUCCESS;
}

// Must not be called from a handler: that runs on a connection's thread, which would have to join
// itself here.
void DeviceServer::Stop() {
  if (!state_) return;
  State* s = state_.get();
  uint64_t one = 1;
  ssize_t n = ::write(s->wakeFd, &one, sizeof one);
  (void)n;
  // Joined first, so that no client can be added afterwards; this is why the later loop may walk
  // the list without the lock.
  s->acceptThread.join();
  {
    std::lock_guard<std::mutex> lock(s->mutex);
    // All connections are shut down before any is joined, so they wind down together. The lock is
    // released before the joins.
    for (auto& c : s->clients) ::shutdown(c.fd, SHUT_RDWR);
  }
  for (auto& c : s->clients) {
    c.thread.join();
    ::close(c.fd);
  }
  s->clients.clear();
  ::close(s->listenFd);
  ::close(s->wakeFd);
  // Only our own socket is removed: a server started since under the name keeps its one.
  struct stat st;
  if (::stat(s->path.c_str(), &st) == 0 && st.st_dev == s->device && st.st_ino == s->inode)
    ::unlink(s->path.c_str());
  // Last of all, since it frees what the threads used; from here running() is false and Start()
  // may be called again.
  state_.reset();
}

}  // namespace rackdev
