// A deadline for every request of an HTTP server (rack-exporter, rack-redfish), counted
// from the connection's start or the end of its last request: a server's own time-out
// counts only silence, so a client that sends a byte now and then would hold its
// connection, and enough of them every connection. A connection past its deadline is
// shut down under the server, which then closes it.
#ifndef RACK_COMMON_CONNECTION_DEADLINES_H
#define RACK_COMMON_CONNECTION_DEADLINES_H

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace rackcommon {

class ConnectionDeadlines {
 public:
  explicit ConnectionDeadlines(unsigned seconds);
  ~ConnectionDeadlines();
  ConnectionDeadlines(const ConnectionDeadlines&) = delete;
  ConnectionDeadlines& operator=(const ConnectionDeadlines&) = delete;

  // From the server's thread: a connection (any key that names it) began with socket fd,
  // ended a request, or closed (before its socket is closed, so a socket shut down here
  // is always still its own).
  void Started(const void* connection, int fd);
  void Completed(const void* connection);
  void Closed(const void* connection);

 private:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    int fd;
    Clock::time_point due;
  };
  void Run();

  const std::chrono::seconds limit_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::map<const void*, Entry> open_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace rackcommon

#endif
