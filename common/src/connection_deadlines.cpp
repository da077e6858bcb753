#include "connection_deadlines.h"

#include <sys/socket.h>

namespace rackcommon {

ConnectionDeadlines::ConnectionDeadlines(unsigned seconds) : limit_(std::chrono::seconds(seconds)) {
  thread_ = std::thread([this] { Run(); });
}

ConnectionDeadlines::~ConnectionDeadlines() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void ConnectionDeadlines::Started(const void* connection, int fd) {
  std::lock_guard<std::mutex> lock(mutex_);
  open_[connection] = {fd, Clock::now() + limit_};
}

void ConnectionDeadlines::Completed(const void* connection) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = open_.find(connection);
  if (it != open_.end()) it->second.due = Clock::now() + limit_;
}

void ConnectionDeadlines::Closed(const void* connection) {
  std::lock_guard<std::mutex> lock(mutex_);
  open_.erase(connection);
}

void ConnectionDeadlines::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    auto now = Clock::now();
    for (auto& [connection, entry] : open_) {
      if (entry.due > now) continue;
      ::shutdown(entry.fd, SHUT_RDWR);
      entry.due = Clock::time_point::max();
    }
    wake_.wait_for(lock, std::chrono::milliseconds(100), [this] { return stopping_; });
  }
}

}  // namespace rackcommon
