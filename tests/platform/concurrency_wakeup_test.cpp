// Wake-ups of waiters that sleep: the events and mutexes only write their descriptor
// when a waiter is counted, so every way a signal can reach a sleeping waiter is raced
// here. Waits are finite (6 s at the fast clock, far beyond any scheduling delay): a lost
// wake-up shows as a time-out.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "rack_platform.h"
#include "rack_platform_test.h"
#include "test_support.h"

namespace {

using racktest::kLongWait;

class Wakeup : public ::testing::Test {
 protected:
  void SetUp() override { rackplat::ClockSetScale(0.01); }
  racktest::TempRoot root_;
};

// A manual-reset event set once wakes every waiter, also those asleep when it is set;
// after the reset, nobody gets through.
TEST_F(Wakeup, ManualResetEventWakesEveryWaiter) {
  HANDLE gate = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(gate, nullptr);
  constexpr int kWaiters = 6, kRounds = 200;
  std::atomic<int> round{0}, woken{0}, timedOut{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i)
    waiters.emplace_back([&] {
      int seen = 0;
      while (!stop) {
        if (round.load() == seen) {
          std::this_thread::yield();
          continue;
        }
        seen = round.load();
        DWORD r = WaitForSingleObject(gate, kLongWait);
        if (r == WAIT_OBJECT_0) ++woken;
        if (r == WAIT_TIMEOUT) ++timedOut;
      }
    });
  int failedRound = 0;
  for (int r = 1; r <= kRounds && failedRound == 0; ++r) {
    woken = 0;
    round = r;
    // Some rounds set at once, others once the waiters may be asleep.
    for (int spin = 0; spin < (r % 3) * 200; ++spin) std::this_thread::yield();
    EXPECT_TRUE(SetEvent(gate));
    while (woken.load() < kWaiters && timedOut.load() == 0) std::this_thread::yield();
    if (timedOut.load() != 0) failedRound = r;
    EXPECT_TRUE(ResetEvent(gate));
    EXPECT_EQ(WaitForSingleObject(gate, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  }
  stop = true;
  SetEvent(gate);
  for (auto& t : waiters) t.join();
  EXPECT_EQ(failedRound, 0) << "a waiter slept through the set";
  CloseHandle(gate);
}

// Each set of one of three auto-reset events releases the partner's wait on all three
// with that position, whether the partner is asleep or not yet waiting.
TEST_F(Wakeup, AutoResetSetsReachAWaitOnSeveralObjects) {
  HANDLE events[3], ack = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  for (HANDLE& e : events) ASSERT_NE(e = CreateEventA(nullptr, FALSE, FALSE, nullptr), nullptr);
  constexpr int kRounds = 3000;
  std::vector<DWORD> results;
  results.reserve(kRounds);
  std::thread partner([&] {
    for (int i = 0; i < kRounds; ++i) {
      results.push_back(WaitForMultipleObjects(3, events, FALSE, kLongWait));
      SetEvent(ack);
      if (results.back() == WAIT_TIMEOUT) return;
    }
  });
  bool lost = false;
  for (int i = 0; i < kRounds && !lost; ++i) {
    if (i % 2) std::this_thread::yield();
    ASSERT_TRUE(SetEvent(events[i % 3]));
    lost = WaitForSingleObject(ack, kLongWait) != WAIT_OBJECT_0;
  }
  partner.join();
  ASSERT_FALSE(lost);
  ASSERT_EQ(results.size(), static_cast<size_t>(kRounds));
  for (int i = 0; i < kRounds; ++i) ASSERT_EQ(results[i], WAIT_OBJECT_0 + i % 3) << i;
  for (HANDLE e : events) EXPECT_EQ(WaitForSingleObject(e, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  for (HANDLE e : events) CloseHandle(e);
  CloseHandle(ack);
}

// Owners hold the mutex long enough for the others to stop spinning and sleep: every
// release wakes one of them, through a wait on the mutex alone or on an event and the
// mutex, and no increment is lost.
TEST_F(Wakeup, MutexReleaseWakesSleepingWaiters) {
  HANDLE m = CreateMutexA(nullptr, FALSE, nullptr);
  HANDLE never = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  ASSERT_TRUE(m && never);
  constexpr int kThreads = 4, kTurns = 150;
  long counter = 0;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      HANDLE pair[2] = {never, m};
      for (int k = 0; k < kTurns; ++k) {
        DWORD r = t % 2 ? WaitForMultipleObjects(2, pair, FALSE, kLongWait)
                        : WaitForSingleObject(m, kLongWait);
        if (r != (t % 2 ? WAIT_OBJECT_0 + 1 : WAIT_OBJECT_0)) {
          ++failures;
          return;
        }
        long seen = counter;
        Sleep(2);  // 20 us: longer than the spin before a wait sleeps
        counter = seen + 1;
        if (!ReleaseMutex(m)) ++failures;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(counter, kThreads * kTurns);
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0) << "free once everyone is done";
  ReleaseMutex(m);
  CloseHandle(m);
  CloseHandle(never);
}

// A waiter asleep on a mutex whose owner thread ends is woken with WAIT_ABANDONED.
TEST_F(Wakeup, OwnerEndWakesASleepingWaiterWithAbandoned) {
  for (int i = 0; i < 20; ++i) {
    HANDLE m = CreateMutexA(nullptr, FALSE, nullptr);
    HANDLE taken = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    HANDLE go = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    struct Arg {
      HANDLE m, taken, go;
    } arg{m, taken, go};
    HANDLE owner = CreateThread(
        nullptr, 0,
        [](LPVOID p) -> DWORD {
          auto* a = static_cast<Arg*>(p);
          WaitForSingleObject(a->m, INFINITE);
          SetEvent(a->taken);
          WaitForSingleObject(a->go, INFINITE);
          return 0;  // ends owning the mutex
        },
        &arg, 0, nullptr);
    ASSERT_NE(owner, nullptr);
    ASSERT_EQ(WaitForSingleObject(taken, kLongWait), WAIT_OBJECT_0);
    DWORD result = WAIT_FAILED;
    std::thread waiter([&] { result = WaitForSingleObject(m, kLongWait); });
    if (i % 2) std::this_thread::yield();
    SetEvent(go);
    waiter.join();
    EXPECT_EQ(result, static_cast<DWORD>(WAIT_ABANDONED)) << i;
    ASSERT_EQ(WaitForSingleObject(owner, kLongWait), WAIT_OBJECT_0);
    for (HANDLE h : {m, taken, go, owner}) CloseHandle(h);
  }
}

// CloseHandle while other threads set, wait on and release through the same handle:
// the calls either work on the object or fail with ERROR_INVALID_HANDLE, never reach a
// freed object (the sanitizers watch), and a handle made afterwards is a new value.
TEST_F(Wakeup, CloseRacesWithCallsOnTheSameHandle) {
  for (int round = 0; round < 30; ++round) {
    HANDLE e = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    HANDLE m = CreateMutexA(nullptr, FALSE, nullptr);
    ASSERT_TRUE(e && m);
    std::atomic<int> wrongErrors{0};
    std::atomic<bool> started{false};
    auto hammer = [&](int kind) {
      for (;;) {
        started = true;
        bool ok;
        if (kind == 0) {
          ok = SetEvent(e) != FALSE;
        } else if (kind == 1) {
          DWORD r = WaitForSingleObject(e, 0);
          ok = r != WAIT_FAILED;
        } else {
          DWORD r = WaitForSingleObject(m, 0);
          ok = r != WAIT_FAILED;
          if (r == WAIT_OBJECT_0)
            ok = ReleaseMutex(m) != FALSE || GetLastError() == ERROR_INVALID_HANDLE;
        }
        if (!ok) {
          if (GetLastError() != ERROR_INVALID_HANDLE) ++wrongErrors;
          return;
        }
      }
    };
    std::vector<std::thread> threads;
    for (int k = 0; k < 3; ++k) threads.emplace_back(hammer, k);
    while (!started) std::this_thread::yield();
    ASSERT_TRUE(CloseHandle(e));
    ASSERT_TRUE(CloseHandle(m));
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrongErrors.load(), 0);
    HANDLE next = CreateEventA(nullptr, FALSE, TRUE, nullptr);
    EXPECT_NE(next, e);
    EXPECT_NE(next, m);
    EXPECT_FALSE(SetEvent(e)) << "the closed handle does not reach the new object";
    EXPECT_EQ(WaitForSingleObject(next, 0), WAIT_OBJECT_0) << "and did not consume its signal";
    CloseHandle(next);
  }
}

}  // namespace
