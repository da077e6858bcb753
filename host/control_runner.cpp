// The control thread of control_runner.h.
#include "control_runner.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace rackhost {

// Runs posted jobs one after another on a single thread and hands their results back through a
// list and an eventfd that a main loop can watch. After Start, Post queues a job, Loop takes it
// out, runs it with the lock released and stores its status, and TakeDone collects it. One mutex
// guards the queue, the results, the current identifier and the quit flag. The destructor drops
// waiting jobs but waits for the one in progress.
ControlRunner::~ControlRunner() {
  if (thread_.joinable()) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      quit_ = true;
      queue_.clear();
    }
    wake_.notify_all();
    thread_.join();
  }
  if (doneFd_ >= 0) ::close(doneFd_);
}

bool ControlRunner::Start(std::string* error) {
  doneFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (doneFd_ < 0) {
    *error = std::string("cannot create an eventfd: ") + std::strerror(errno);
    return false;
  }
  try {
    thread_ = std::thread([this] { Loop(); });
  } catch (const std::system_error& e) {
    *error = std::string("cannot start the control thread: ") + e.what();
    return false;
  }
  return true;
}

uint64_t ControlRunner::Post(Job job) {
  std::lock_guard<std::mutex> lock(mutex_);
  uint64_t id = nextId_++;
  queue_.emplace_back(id, std::move(job));
  wake_.notify_all();
  return id;
}

bool ControlRunner::Pending(uint64_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& entry : queue_)
    if (entry.first == id) return true;
  return false;
}

uint64_t ControlRunner::Current() {
  std::lock_guard<std::mutex> lock(mutex_);
  return current_;
}

size_t ControlRunner::PendingCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return queue_.size();
}

std::vector<uint64_t> ControlRunner::CancelPending() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<uint64_t> ids;
  for (const auto& entry : queue_) ids.push_back(entry.first);
  queue_.clear();
  return ids;
}

std::vector<ControlRunner::Done> ControlRunner::TakeDone() {
  uint64_t count;
  // The counter is cleared before the list is taken: a job finishing in between leaves the
  // descriptor readable and at worst causes one empty call, while the reverse order could clear
  // the signal of a result still in the list.
  ssize_t ignored = ::read(doneFd_, &count, sizeof(count));
  (void)ignored;
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Done> done;
  done.swap(done_);
  return done;
}

void ControlRunner::Loop() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return quit_ || !queue_.empty(); });
    if (quit_) return;
    auto [id, job] = std::move(queue_.front());
    queue_.pop_front();
    // Set under the same lock that removed the job from the queue, so other threads see it either
    // waiting or in progress, with no gap.
    current_ = id;
    lock.unlock();
    uint32_t status = job();
    lock.lock();
    current_ = 0;
    done_.push_back({id, status});
    uint64_t one = 1;
    ssize_t ignored = ::write(doneFd_, &one, sizeof(one));
    (void)ignored;
  }
}

}  // namespace rackhost
