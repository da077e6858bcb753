// The poll record under a worker that ends polls as fast as it can and readers that copy
// it meanwhile: every copy is one whole poll, never fields of two.
#include "poll/poll_record.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

// Poll n sends n % 7 requests, every second one failing; every third poll's publication
// fails with status 5. So each field of a whole copy follows from its poll count.
void EndPoll(DWORD n) {
  NotePollStart();
  for (DWORD k = 0; k < n % 7; ++k) NotePollRequest(k % 2);
  bool failed = n % 3 == 0;
  NotePollEnd(failed ? POLL_OUTCOME_PUBLISH_FAILED : POLL_OUTCOME_PUBLISHED, failed ? 5 : 0);
}

std::atomic<int> g_observed{0};
void Observe() {
  ++g_observed;
}

TEST(PollRecordConcurrency, ReadersSeeWholePolls) {
  SetPollObserver(Observe);
  std::atomic<bool> stop{false};
  std::atomic<DWORD> ended{0};
  std::thread worker([&] {
    for (DWORD n = 1; !stop; ++n) {
      EndPoll(n);
      ended = n;
    }
  });
  std::vector<std::thread> readers;
  std::atomic<long> copies{0};
  std::atomic<long> torn{0};
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!stop) {
        RackPollRecord copy{};
        copy.size = sizeof(copy);
        ReadPollRecord(&copy);
        ++copies;
        DWORD n = copy.polls;
        if (n == 0) continue;
        bool failed = n % 3 == 0;
        bool whole =
            copy.requestsSent == n % 7 && copy.requestsFailed == (n % 7) / 2 &&
            copy.publications == n - n / 3 &&
            copy.outcome == (failed ? POLL_OUTCOME_PUBLISH_FAILED : POLL_OUTCOME_PUBLISHED) &&
            copy.publishStatus == (failed ? 5u : 0u) && copy.size == sizeof(copy);
        if (!whole) ++torn;
      }
    });
  }
  // Bounded in time, not in polls.
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  while (std::chrono::steady_clock::now() < end && torn == 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  stop = true;
  worker.join();
  for (std::thread& t : readers) t.join();
  SetPollObserver(nullptr);
  EXPECT_EQ(0, torn.load()) << "of " << copies.load() << " copies";
  EXPECT_GT(ended.load(), 0u);
  EXPECT_EQ(int(ended.load()), g_observed.load()) << "one call after every poll";
}

}  // namespace
