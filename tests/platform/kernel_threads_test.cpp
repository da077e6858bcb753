// Threads and mutexes: how a thread ends and what its handle then says, ownership and
// abandonment of mutexes, per-thread last error.
#include <atomic>
#include <functional>
#include <thread>

#include "kernel_test_util.h"

using kerneltest::KernelTest;
using kerneltest::kLongWait;
using kerneltest::Signalled;

namespace {

// Starts threads that end by returning, by ExitThread or by TerminateThread, then checks what
// their handles, exit codes and mutexes show. A Probe carries the orders to a thread running Body
// and brings back word that its stack was unwound. The thread signals started once it is set up,
// and the test waits for that before it goes on to terminate it. OnThread runs a check on a second
// thread, which mutex ownership needs, as it belongs to a thread.
struct Probe {
  std::atomic<bool> unwound{false};
  HANDLE started = nullptr;
  HANDLE mutex = nullptr;
  int how = 0;
};

// Sets the flag from its destructor, so the flag turns true only if the ending thread runs the
// destructors of its frames.
struct Unwinds {
  Probe* p;
  ~Unwinds() { p->unwound = true; }
};

// Recurses from depth 3 down to 0 and exits there with code 21, so the unwinding has to pass
// several frames before it reaches the guard in Body.
[[noreturn]] void ExitDeep(int depth) {
  if (depth == 0) ExitThread(21);
  ExitDeep(depth - 1);
  __builtin_unreachable();
}

DWORD WINAPI Body(LPVOID arg) {
  auto* p = static_cast<Probe*>(arg);
  // Made before anything that can block or end the thread, so every way out passes its destructor.
  Unwinds guard{p};
  // Taken before started is signalled: whoever has seen the signal can rely on the mutex being
  // held.
  if (p->mutex) WaitForSingleObject(p->mutex, INFINITE);
  SetEvent(p->started);
  switch (p->how) {
    case 0:
      return 11;  // return
    case 1:
      // Needs no break, since ExitDeep does not return.
      ExitDeep(3);  // ExitThread from a nested call
    case 2:
      Sleep(INFINITE);
      return 0;  // terminated while sleeping
    case 3: {    // terminated while waiting
      HANDLE never = CreateEventA(nullptr, FALSE, FALSE, nullptr);
      WaitForSingleObject(never, INFINITE);
      return 0;
    }
    default: {  // terminated in a loop of short sleeps
      for (;;) Sleep(1);
    }
  }
}

TEST_F(KernelTest, ThreadHandlesSignalTheEndAndKeepTheExitCode) {
  struct Case {
    const char* what;
    int how;
    bool terminate;
    DWORD code;
  };
  const Case cases[] = {
      {"return", 0, false, 11},
      {"ExitThread", 1, false, 21},
      {"terminate in Sleep", 2, true, 31},
      {"terminate in a wait", 3, true, 32},
      {"terminate between sleeps", 4, true, 33},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The thread holds the address of this local, so the wait for the thread's end must come
    // before the probe goes out of scope.
    Probe probe;
    probe.how = c.how;
    probe.started = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    DWORD id = 0;
    HANDLE t = CreateThread(nullptr, 0, Body, &probe, 0, &id);
    ASSERT_NE(t, nullptr);
    EXPECT_NE(id, 0u);
    EXPECT_NE(id, GetCurrentThreadId());
    // Without this wait a termination could come before Body has made its guard, and unwound would
    // stay false.
    ASSERT_EQ(WaitForSingleObject(probe.started, kLongWait), WAIT_OBJECT_0);
    if (c.terminate) {
      DWORD code = 0;
      ASSERT_TRUE(GetExitCodeThread(t, &code));
      EXPECT_EQ(code, STILL_ACTIVE);
      EXPECT_FALSE(Signalled(t));
      ASSERT_TRUE(TerminateThread(t, c.code));
    }
    ASSERT_EQ(WaitForSingleObject(t, kLongWait), WAIT_OBJECT_0);
    EXPECT_TRUE(Signalled(t)) << "a thread handle stays signalled";
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, c.code);
    EXPECT_TRUE(probe.unwound) << "the thread's stack was unwound";
    EXPECT_TRUE(CloseHandle(t));
    CloseHandle(probe.started);
  }
}

TEST_F(KernelTest, ThreadIdsAndLastErrorsArePerThread) {
  SetLastError(44);
  // A lambda that captures nothing converts to the plain function pointer CreateThread takes, so
  // its results come back through statics. They are read only after the wait for the thread.
  static DWORD seenId, seenError;
  DWORD id = 0;
  HANDLE t = CreateThread(
      nullptr, 64 * 1024,
      [](LPVOID) -> DWORD {
        seenError = GetLastError();
        SetLastError(5);
        seenId = GetCurrentThreadId();
        return 0;
      },
      nullptr, 0, &id);
  ASSERT_NE(t, nullptr);
  // The creator's 44 must not show in the new thread, which starts at 0, and the thread's 5 must
  // not replace this 77.
  SetLastError(77);
  ASSERT_EQ(WaitForSingleObject(t, kLongWait), WAIT_OBJECT_0);
  EXPECT_EQ(seenId, id);
  EXPECT_EQ(seenError, 0u);
  EXPECT_EQ(GetLastError(), 77u);
  EXPECT_EQ(CreateThread(nullptr, 0, nullptr, nullptr, 0, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  DWORD code;
  // The handle is valid but belongs to an event, so its kind is checked too.
  EXPECT_FALSE(GetExitCodeThread(CreateEventA(nullptr, FALSE, FALSE, nullptr), &code));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// Runs fn on a thread of the layer and waits for it.
void OnThread(std::function<void()> fn) {
  // Passing the address of fn works because this function waits for the thread before it returns.
  // A failed ASSERT in here or in fn leaves only that function, not the calling test.
  HANDLE t = CreateThread(
      nullptr, 0,
      [](LPVOID p) -> DWORD {
        (*static_cast<std::function<void()>*>(p))();
        return 0;
      },
      &fn, 0, nullptr);
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(WaitForSingleObject(t, kLongWait), WAIT_OBJECT_0);
  CloseHandle(t);
}

TEST_F(KernelTest, MutexOwnershipIsRecursiveAndOnlyTheOwnerReleases) {
  // Created owned, so the count is 1 and the next wait makes it 2. The first release leaves 1,
  // which still shuts out other threads, the second leaves 0, and the third fails.
  HANDLE m = CreateMutexA(nullptr, TRUE, nullptr);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0) << "the owner takes it again";
  OnThread([&] {
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_TIMEOUT);
    EXPECT_FALSE(ReleaseMutex(m));
    EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
  });
  EXPECT_TRUE(ReleaseMutex(m));
  OnThread([&] { EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_TIMEOUT) << "still held once"; });
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_FALSE(ReleaseMutex(m));
  EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
  OnThread([&] {
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseMutex(m));
  });
  EXPECT_EQ(CreateMutexA(nullptr, FALSE, "NamedMutex"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
}

TEST_F(KernelTest, MutexOfAnEndedOwnerIsAbandonedToTheNextTaker) {
  struct Case {
    const char* what;
    std::function<void(HANDLE)> endOwner;
  };
  const Case cases[] = {
      {"owner returned",
       [](HANDLE m) { OnThread([&] { ASSERT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0); }); }},
      {"owner called ExitThread",
       [](HANDLE m) {
         HANDLE t = CreateThread(
             nullptr, 0,
             [](LPVOID p) -> DWORD {
               WaitForSingleObject(static_cast<HANDLE>(p), 0);
               // Both holds must go with the thread; otherwise the next taker would find the mutex
               // still owned.
               WaitForSingleObject(static_cast<HANDLE>(p), 0);  // held twice
               ExitThread(0);
             },
             m, 0, nullptr);
         ASSERT_EQ(WaitForSingleObject(t, kLongWait), WAIT_OBJECT_0);
       }},
      {"owner terminated",
       [](HANDLE m) {
         Probe probe;
         probe.how = 2;
         probe.mutex = m;
         probe.started = CreateEventA(nullptr, FALSE, FALSE, nullptr);
         HANDLE t = CreateThread(nullptr, 0, Body, &probe, 0, nullptr);
         ASSERT_EQ(WaitForSingleObject(probe.started, kLongWait), WAIT_OBJECT_0);
         ASSERT_TRUE(TerminateThread(t, 1));
         ASSERT_EQ(WaitForSingleObject(t, kLongWait), WAIT_OBJECT_0);
       }},
      {"owner was a thread of another origin",
       [](HANDLE m) { std::thread([&] { WaitForSingleObject(m, 0); }).join(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HANDLE m = CreateMutexA(nullptr, FALSE, nullptr);
    HANDLE e = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    c.endOwner(m);
    HANDLE both[2] = {e, m};
    // The event stays unsignalled, so only index 1, the mutex, can end the wait. The wait also
    // takes the mutex, so with the next one it is held twice and needs two releases.
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 1000), WAIT_ABANDONED_0 + 1);
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0) << "the taker owns it, no longer abandoned";
    EXPECT_TRUE(ReleaseMutex(m));
    EXPECT_TRUE(ReleaseMutex(m));
    // A plain WAIT_OBJECT_0 here shows that the abandonment was reported once and that the two
    // releases freed the mutex.
    OnThread([&] {
      EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
      ReleaseMutex(m);
    });
  }
}

}  // namespace
