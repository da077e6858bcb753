// The one thread of rack-host that calls the agent's control entry. The main loop hands
// it jobs and goes on serving signals and clients; each job runs to its end (a control
// call blocks up to 10 s, a stop up to 20 s), one at a time, so control calls never
// overlap. A finished job's identifier is queued and the descriptor `doneFd` becomes
// readable.
#ifndef RACK_HOST_CONTROL_RUNNER_H
#define RACK_HOST_CONTROL_RUNNER_H

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace rackhost {

class ControlRunner {
 public:
  using Job = std::function<uint32_t()>;
  struct Done {
    uint64_t id;
    uint32_t status;
  };

  ControlRunner() = default;
  ~ControlRunner();
  ControlRunner(const ControlRunner&) = delete;
  ControlRunner& operator=(const ControlRunner&) = delete;

  bool Start(std::string* error);
  // Queues a job; its identifier (never 0).
  uint64_t Post(Job job);
  // True while the job waits for its turn (it can still take more clients).
  bool Pending(uint64_t id);
  // The job in progress (0: none), and how many wait for their turn.
  uint64_t Current();
  size_t PendingCount();
  // Drops the jobs that have not begun; their identifiers.
  std::vector<uint64_t> CancelPending();
  int doneFd() const { return doneFd_; }
  std::vector<Done> TakeDone();

 private:
  void Loop();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::pair<uint64_t, Job>> queue_;
  std::vector<Done> done_;
  uint64_t nextId_ = 1;
  uint64_t current_ = 0;
  bool quit_ = false;
  int doneFd_ = -1;
  std::thread thread_;
};

}  // namespace rackhost

#endif
