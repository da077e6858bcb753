// Races between threads on events, mutexes and thread ends.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "rack_platform.h"
#include "rack_platform_test.h"
#include "test_support.h"

namespace {

using racktest::kLongWait;

class Concurrency : public ::testing::Test {
 protected:
  void SetUp() override { rackplat::ClockSetScale(0.01); }
  racktest::TempRoot root_;
};

// Each set of an auto-reset event releases exactly one of the waiting threads, and the
// losers of every race go back to waiting with the time that is left.
TEST_F(Concurrency, EachSetReleasesExactlyOneWaiter) {
  for (const char* name : {static_cast<const char*>(nullptr), "ConcurrencyOne"}) {
    SCOPED_TRACE(name ? name : "(unnamed)");
    HANDLE go = CreateEventA(nullptr, FALSE, FALSE, name);
    HANDLE claimed = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    ASSERT_TRUE(go && claimed);
    constexpr int kWaiters = 6, kRounds = 200;
    std::atomic<int> releases{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> waiters;
    for (int i = 0; i < kWaiters; ++i)
      waiters.emplace_back([&] {
        while (!stop) {
          if (WaitForSingleObject(go, 10000) == WAIT_OBJECT_0) {
            ++releases;
            SetEvent(claimed);
          }
        }
      });
    for (int round = 1; round <= kRounds; ++round) {
      EXPECT_TRUE(SetEvent(go));
      bool acknowledged = WaitForSingleObject(claimed, kLongWait) == WAIT_OBJECT_0;
      EXPECT_TRUE(acknowledged) << round;
      EXPECT_EQ(releases.load(), round);
      if (!acknowledged || releases.load() != round) break;
    }
    // Two sets before anyone can claim are one signal.
    stop = true;
    for (auto& t : waiters) t.join();
    EXPECT_EQ(releases.load(), kRounds);
    ASSERT_TRUE(SetEvent(go));
    ASSERT_TRUE(SetEvent(go));
    std::atomic<int> late{0};
    std::vector<std::thread> second;
    for (int i = 0; i < kWaiters; ++i)
      second.emplace_back([&] {
        if (WaitForSingleObject(go, 2000) == WAIT_OBJECT_0) ++late;
      });
    for (auto& t : second) t.join();
    EXPECT_EQ(late.load(), 1);
    CloseHandle(go);
    CloseHandle(claimed);
  }
}

// A plain counter guarded by the mutex: no increment is lost, and the data handed over
// through auto-reset events arrives (ThreadSanitizer sees every hand-over).
TEST_F(Concurrency, MutexAndEventsOrderPlainData) {
  HANDLE m = CreateMutexA(nullptr, FALSE, nullptr);
  long counter = 0;
  std::vector<HANDLE> threads;
  struct Arg {
    HANDLE m;
    long* counter;
  } arg{m, &counter};
  for (int i = 0; i < 4; ++i)
    threads.push_back(CreateThread(
        nullptr, 0,
        [](LPVOID p) -> DWORD {
          auto* a = static_cast<Arg*>(p);
          for (int k = 0; k < 2000; ++k) {
            if (WaitForSingleObject(a->m, INFINITE) != WAIT_OBJECT_0) return 1;
            ++*a->counter;
            ReleaseMutex(a->m);
          }
          return 0;
        },
        &arg, 0, nullptr));
  for (HANDLE t : threads) {
    ASSERT_EQ(WaitForSingleObject(t, kLongWait), WAIT_OBJECT_0);
    DWORD code = 1;
    GetExitCodeThread(t, &code);
    EXPECT_EQ(code, 0u);
  }
  EXPECT_EQ(counter, 8000);

  // The agent's command hand-over: a word written before the set, read after the wait.
  HANDLE command = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  HANDLE ack = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  unsigned word = 0, result = 0;
  std::thread worker([&] {
    for (int i = 0; i < 500; ++i) {
      HANDLE wait[3] = {command, ack, ack};
      if (WaitForMultipleObjects(1, wait, FALSE, INFINITE) != WAIT_OBJECT_0) return;
      result = word * 2;
      SetEvent(ack);
    }
  });
  for (unsigned i = 1; i <= 500; ++i) {
    word = i;
    SetEvent(command);
    bool acknowledged = WaitForSingleObject(ack, kLongWait) == WAIT_OBJECT_0;
    EXPECT_TRUE(acknowledged);
    EXPECT_EQ(result, i * 2);
    if (!acknowledged) break;
  }
  worker.join();
}

// TerminateThread and CloseHandle racing with the thread's own waits.
TEST_F(Concurrency, TerminateAndCloseWhileTheThreadWaits) {
  for (int i = 0; i < 20; ++i) {
    HANDLE e = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    HANDLE t = CreateThread(
        nullptr, 0,
        [](LPVOID p) -> DWORD {
          for (;;) {
            WaitForSingleObject(static_cast<HANDLE>(p), 1);
            Sleep(1);
          }
        },
        e, 0, nullptr);
    ASSERT_NE(t, nullptr);
    if (i % 2) CloseHandle(e);  // its next waits fail at once; its sleeps still end it
    std::thread other([&] { TerminateThread(t, 9); });
    EXPECT_TRUE(TerminateThread(t, 9));
    other.join();
    ASSERT_EQ(WaitForSingleObject(t, kLongWait), WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeThread(t, &code);
    EXPECT_EQ(code, 9u);
    CloseHandle(t);
    if (i % 2 == 0) CloseHandle(e);
  }
}

}  // namespace
