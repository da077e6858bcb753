// A Unix stream socket that takes one request line per connection and sends one reply,
// served from the caller's own poll loop so that no client can hold another client, the
// loop's other descriptors (signals, wake-ups) or the caller's work.
//
// Every connection is non-blocking and has one deadline for its whole request, however
// slowly it drips; at most `maxClients` are open at once (those waiting for their reply
// included), and a connection beyond them gets `busyReply` and is closed at once. A
// reply is sent without blocking and the connection closes; a client that does not read
// loses its reply, never the server's time.
#ifndef RACK_LINE_SERVER_H
#define RACK_LINE_SERVER_H

#include <poll.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace rackline {

// Binds `path` under a temporary name, gives it `mode` and renames it into place, so the
// socket never exists with a wider mode; a live server already listening at `path`
// keeps it (false, with `*error` saying so). The descriptor is non-blocking.
struct Listener {
  int fd = -1;
  std::string path;
  uint64_t inode = 0;
};
bool Listen(const std::string& path, Listener* listener, std::string* error, mode_t mode = 0600);
// Closes the listener and removes the socket when it is still its own.
void Unlisten(Listener* listener);

struct Limits {
  size_t maxLine = 8192;  // longer requests are refused
  int requestMs = 2000;   // real time from accept to the end of the request line
  size_t maxClients = 16;
  std::string busyReply;  // sent to a connection beyond maxClients
};

struct Request {
  enum Kind {
    kLine,     // `line` holds the request, without its newline (and a trailing \r)
    kTooLong,  // more than maxLine bytes without a newline
    kNoLine,   // the client closed or its deadline passed before a whole line
  };
  int client = -1;
  uid_t peerUid = uid_t(-1);  // the connecting process's user (SO_PEERCRED), -1 if unknown
  Kind kind = kLine;
  std::string line;
};

class LineServer {
 public:
  explicit LineServer(Limits limits) : limits_(std::move(limits)) {}
  ~LineServer() { CloseAll(); }
  LineServer(const LineServer&) = delete;
  LineServer& operator=(const LineServer&) = delete;

  // The listening descriptor, or -1 to accept no more connections.
  void SetListener(int fd) { listenFd_ = fd; }

  // Appends the descriptors to poll and returns the time-out for poll: the milliseconds
  // to the nearest deadline, or -1.
  int Prepare(std::vector<pollfd>* fds);
  // Works off the poll results of the descriptors that Prepare appended from `first` on,
  // and expires the connections whose deadline passed. Each finished request is
  // appended to *requests; the caller answers every one with Reply.
  void Process(const std::vector<pollfd>& fds, size_t first, std::vector<Request>* requests);
  // Sends the text (a newline is not added) and closes the client.
  void Reply(int client, const std::string& text);
  // Closes every connection, those waiting for a reply included.
  void CloseAll();
  size_t OpenConnections() const { return reading_.size() + handedOut_.size(); }

 private:
  struct Reading {
    int fd;
    uid_t peerUid;
    int64_t deadlineMs;
    std::string buffer;
  };
  void Accept(int64_t now);
  void Finish(size_t index, Request::Kind kind, std::vector<Request>* requests);

  Limits limits_;
  int listenFd_ = -1;
  std::vector<Reading> reading_;
  std::vector<int> handedOut_;  // finished requests not answered yet
  size_t polledReading_ = 0;    // how many of reading_ the last Prepare put into the array
  bool polledListener_ = false;
};

}  // namespace rackline

#endif
