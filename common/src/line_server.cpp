// The request-line server of line_server.h.
#include "line_server.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace rackline {
namespace {

int64_t NowMs() {
  timespec now;
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

bool FillAddress(const std::string& path, sockaddr_un* address) {
  std::memset(address, 0, sizeof(*address));
  address->sun_family = AF_UNIX;
  if (path.size() >= sizeof(address->sun_path)) return false;
  std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
  return true;
}

void SendAll(int fd, const std::string& text) {
  size_t sent = 0;
  while (sent < text.size()) {
    ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += size_t(n);
  }
}

}  // namespace

bool Listen(const std::string& path, Listener* listener, std::string* error, mode_t mode) {
  std::string temporary = path + "." + std::to_string(::getpid()) + ".tmp";
  sockaddr_un address;
  if (!FillAddress(temporary, &address)) {
    *error = "the socket path " + path + " is too long";
    return false;
  }
  FillAddress(path, &address);
  int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe >= 0) {
    bool live = ::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::close(probe);
    if (live) {
      *error = "another server listens at " + path;
      return false;
    }
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    *error = std::string("cannot create a socket: ") + std::strerror(errno);
    return false;
  }
  FillAddress(temporary, &address);
  ::unlink(temporary.c_str());
  struct stat st;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::chmod(temporary.c_str(), mode) != 0 || ::listen(fd, 64) != 0 ||
      ::rename(temporary.c_str(), path.c_str()) != 0 || ::stat(path.c_str(), &st) != 0) {
    *error = "cannot listen at " + path + ": " + std::strerror(errno);
    ::close(fd);
    ::unlink(temporary.c_str());
    return false;
  }
  listener->fd = fd;
  listener->path = path;
  listener->inode = uint64_t(st.st_ino);
  return true;
}

void Unlisten(Listener* listener) {
  if (listener->fd < 0) return;
  ::close(listener->fd);
  listener->fd = -1;
  struct stat st;
  if (::stat(listener->path.c_str(), &st) == 0 && uint64_t(st.st_ino) == listener->inode)
    ::unlink(listener->path.c_str());
}

int LineServer::Prepare(std::vector<pollfd>* fds) {
  polledListener_ = listenFd_ >= 0;
  if (polledListener_) fds->push_back({listenFd_, POLLIN, 0});
  polledReading_ = reading_.size();
  int64_t nearest = -1;
  for (const Reading& r : reading_) {
    fds->push_back({r.fd, POLLIN, 0});
    if (nearest < 0 || r.deadlineMs < nearest) nearest = r.deadlineMs;
  }
  if (nearest < 0) return -1;
  return int(std::max<int64_t>(0, nearest - NowMs()) + 1);
}

void LineServer::Accept(int64_t now) {
  for (;;) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return;  // nothing more waiting, or out of descriptors: the rest wait in the backlog
    }
    if (OpenConnections() >= limits_.maxClients) {
      SendAll(fd, limits_.busyReply);
      ::close(fd);
      continue;
    }
    ucred peer{};
    socklen_t length = sizeof(peer);
    uid_t uid =
        ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 ? peer.uid : uid_t(-1);
    reading_.push_back({fd, uid, now + limits_.requestMs, std::string()});
  }
}

void LineServer::Finish(size_t index, Request::Kind kind, std::vector<Request>* requests) {
  Reading& r = reading_[index];
  Request request;
  request.client = r.fd;
  request.peerUid = r.peerUid;
  request.kind = kind;
  if (kind == Request::kLine) request.line = std::move(r.buffer);
  handedOut_.push_back(r.fd);
  requests->push_back(std::move(request));
  reading_.erase(reading_.begin() + long(index));
}

void LineServer::Process(const std::vector<pollfd>& fds, size_t first,
                         std::vector<Request>* requests) {
  int64_t now = NowMs();
  size_t at = first;
  bool accept = false;
  if (polledListener_) accept = at < fds.size() && (fds[at++].revents & POLLIN) != 0;
  // Connections accepted after Prepare are read next time; walk back so erasing keeps
  // the indices of those not yet visited.
  size_t polled = std::min(polledReading_, reading_.size());
  for (size_t i = polled; i-- > 0;) {
    size_t slot = at + i;
    short events = slot < fds.size() ? fds[slot].revents : 0;
    Reading& r = reading_[i];
    if (events != 0) {
      char buffer[1024];
      bool closed = false;
      for (;;) {
        ssize_t n = ::recv(r.fd, buffer, sizeof(buffer), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          closed = errno != EAGAIN && errno != EWOULDBLOCK;
          break;
        }
        if (n == 0) {
          closed = true;
          break;
        }
        r.buffer.append(buffer, size_t(n));
        if (r.buffer.find('\n') != std::string::npos || r.buffer.size() > limits_.maxLine) break;
      }
      size_t newline = r.buffer.find('\n');
      if (newline != std::string::npos && newline <= limits_.maxLine) {
        r.buffer.resize(newline);
        if (!r.buffer.empty() && r.buffer.back() == '\r') r.buffer.pop_back();
        Finish(i, Request::kLine, requests);
        continue;
      }
      if (r.buffer.size() > limits_.maxLine) {
        Finish(i, Request::kTooLong, requests);
        continue;
      }
      if (closed) {
        // A last line without its newline still counts, as a shell's printf leaves it.
        Finish(i, r.buffer.empty() ? Request::kNoLine : Request::kLine, requests);
        continue;
      }
    }
    if (now >= r.deadlineMs) Finish(i, Request::kNoLine, requests);
  }
  if (accept) Accept(now);
}

void LineServer::Reply(int client, const std::string& text) {
  auto it = std::find(handedOut_.begin(), handedOut_.end(), client);
  if (it == handedOut_.end()) return;
  handedOut_.erase(it);
  SendAll(client, text);
  ::close(client);
}

void LineServer::CloseAll() {
  for (const Reading& r : reading_) ::close(r.fd);
  for (int fd : handedOut_) ::close(fd);
  reading_.clear();
  handedOut_.clear();
}

}  // namespace rackline
