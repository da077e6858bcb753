// WaitForSingleObject, WaitForMultipleObjects and Sleep. The wait on several objects is
// the one of kernel.h: claim in array order, else announce the wait, poll every
// descriptor with the time left and claim again, lowest position first; only the winner
// is claimed. A wait that finds an object free or signalled whose state lives in memory
// makes no system call.
// Every duration goes through the clock (ClockRequestMicros), and a thread that
// TerminateThread was called for ends at its next wait or sleep.
#include <poll.h>
#include <sched.h>
#include <time.h>

#include <cerrno>
#include <new>

#include "kernel.h"

namespace rackplat {

int PollUntil(struct pollfd* fds, size_t count, uint64_t deadline) {
  for (;;) {
    struct timespec ts;
    struct timespec* timeout = nullptr;
    if (deadline != kForever) {
      uint64_t now = MonotonicMicros();
      uint64_t left = deadline > now ? deadline - now : 0;
      ts.tv_sec = static_cast<time_t>(left / 1000000u);
      ts.tv_nsec = static_cast<long>((left % 1000000u) * 1000u);
      timeout = &ts;
    }
    int r = ::ppoll(fds, count, timeout, nullptr);
    if (r >= 0) return r;
    if (errno != EINTR) return -1;
  }
}

namespace {

std::atomic<BeforeBlockingHook> g_beforeBlocking{nullptr};

void BeforeBlocking() {
  if (BeforeBlockingHook hook = g_beforeBlocking.load(std::memory_order_acquire)) hook();
}

}  // namespace

void SetBeforeBlockingHook(BeforeBlockingHook hook) {
  g_beforeBlocking.store(hook, std::memory_order_release);
}

namespace {

DWORD Failed(DWORD status) {
  SetLastError(status);
  return WAIT_FAILED;
}

// How often a wait on mutexes asks again before it sleeps: a few microseconds, more than
// the few instructions this system holds a mutex for, far less than a sleep and wake.
constexpr int kSpins = 200;

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#endif
}

// The references of one wait, only as many as there are objects (a wait on one object
// is the common case).
class WaitRefs {
 public:
  explicit WaitRefs(DWORD count) : count_(count) {
    RACK_ASSERT(count_ >= 1 && count_ <= MAXIMUM_WAIT_OBJECTS);
    for (DWORD i = 0; i < count_; ++i) new (&storage_[i]) ObjectRef;
  }
  ~WaitRefs() {
    for (DWORD i = 0; i < count_; ++i) (*this)[i].~ObjectRef();
  }
  WaitRefs(const WaitRefs&) = delete;
  WaitRefs& operator=(const WaitRefs&) = delete;
  ObjectRef& operator[](DWORD i) {
    RACK_ASSERT(i < count_);
    return *std::launder(reinterpret_cast<ObjectRef*>(&storage_[i]));
  }
  ObjectRef* data() { return &(*this)[0]; }

 private:
  struct alignas(ObjectRef) Storage {
    unsigned char bytes[sizeof(ObjectRef)];
  };
  DWORD count_;
  Storage storage_[MAXIMUM_WAIT_OBJECTS];
};

// The announcements of one wait (Object::beginWait): ended on every way out, the
// thread's end through ExitIfTerminated included, except for the object it claimed.
class WaitAnnouncement {
 public:
  WaitAnnouncement(ObjectRef* objects, DWORD count) : objects_(objects), count_(count) {
    for (DWORD i = 0; i < count_; ++i) objects_[i]->beginWait();
  }
  ~WaitAnnouncement() {
    for (DWORD i = 0; i < count_; ++i)
      if (i != claimed_) objects_[i]->endWait();
  }
  WaitAnnouncement(const WaitAnnouncement&) = delete;
  WaitAnnouncement& operator=(const WaitAnnouncement&) = delete;
  void claimed(DWORD i) {
    RACK_ASSERT(i < count_);
    claimed_ = i;
  }

 private:
  ObjectRef* objects_;
  DWORD count_;
  DWORD claimed_ = MAXIMUM_WAIT_OBJECTS;
};

DWORD WaitObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds,
                  FailPointId point) {
  uint64_t wait = ClockRequestMicros(ClockKind::Wait, milliseconds);
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || handles == nullptr)
    return Failed(ERROR_INVALID_PARAMETER);
  // Waiting for all of several objects is not offered; for one object it is the same.
  if (waitAll && count > 1) return Failed(ERROR_INVALID_PARAMETER);

  WaitRefs objects(count);
  bool allCheap = true, spin = false;
  for (DWORD i = 0; i < count; ++i) {
    DWORD access = 0;
    objects[i] = BorrowHandle(handles[i], &access);
    if (!objects[i] || !objects[i]->waitable()) return Failed(ERROR_INVALID_HANDLE);
    if ((access & SYNCHRONIZE) == 0) return Failed(ERROR_ACCESS_DENIED);
    allCheap = allCheap && objects[i]->claimIsCheap();
    spin = spin || objects[i]->spinsBeforeSleep();
  }
  // The detail (the events' names) is built only while a fail point may match it.
  if (FailPointsArmed()) {
    std::string detail;
    for (DWORD i = 0; i < count; ++i) {
      if (i > 0) detail.push_back(',');
      if (objects[i]->type() == ObjectType::Event)
        detail += static_cast<EventObject*>(objects[i].get())->name();
    }
    DWORD status = 0;
    if (FailPointHit(point, detail, &status)) return Failed(status);
  }

  ExitIfTerminated();

  // Claims object i (claimWaiting once the wait is announced); true when the wait ends.
  DWORD result = WAIT_FAILED;
  auto claim = [&](DWORD i, bool announced) {
    DWORD r = announced ? objects[i]->claimWaiting() : objects[i]->tryClaim();
    if (r == WAIT_OBJECT_0 || r == WAIT_ABANDONED) {
      result = r + i;
      return true;
    }
    if (r != WAIT_TIMEOUT) {
      SetLastError(ERROR_INVALID_HANDLE);
      result = WAIT_FAILED;
      return true;
    }
    return false;
  };

  // A wait that may sleep leaves out the objects at the end of the array whose claim is a
  // system call: they are asked once poll finds them readable (a signalled one makes the
  // first poll return at once), so a wait that sleeps makes no claim that poll would
  // answer as well. One followed by a cheap claim is asked now: the loop below asks cheap
  // claims before it polls, and an earlier signalled position must win over them.
  DWORD asked = count;
  if (wait != 0)
    while (asked > 0 && !objects[asked - 1]->claimIsCheap()) --asked;
  for (DWORD i = 0; i < asked; ++i)
    if (claim(i, false)) return result;
  if (wait == 0) return WAIT_TIMEOUT;
  uint64_t deadline = wait == kForever ? kForever : MonotonicMicros() + wait;

  // Only where every claim is cheap, so that spinning never reorders the positions.
  if (spin && allCheap) {
    for (int k = 1; k <= kSpins; ++k) {
      CpuRelax();
      for (DWORD i = 0; i < count; ++i)
        if (claim(i, false)) return result;
      if (k % 32 == 0 && deadline != kForever && MonotonicMicros() >= deadline) return WAIT_TIMEOUT;
    }
  }

  // The wait may sleep now: it holds the objects by references of its own.
  BeforeBlocking();
  struct pollfd fds[MAXIMUM_WAIT_OBJECTS + 1];
  for (DWORD i = 0; i < count; ++i) {
    objects[i].keep();
    RACK_ASSERT(objects[i].kept());
    fds[i] = {objects[i]->waitFd(), POLLIN, 0};
  }
  int cancelFd = CurrentCancelFd();
  size_t pollCount = count;
  if (cancelFd >= 0) fds[pollCount++] = {cancelFd, POLLIN, 0};

  // From here on a signal that comes makes a descriptor readable. The objects are asked
  // again, lowest position first: those with cheap claims every time (their signal may
  // have come before the announcement, or without reaching the descriptor), the others
  // when poll found them readable.
  WaitAnnouncement announcement(objects.data(), count);
  bool woken = false;
  for (;;) {
    for (DWORD i = 0; i < count; ++i) {
      bool ask = objects[i]->claimIsCheap() || (woken && fds[i].revents != 0);
      if (ask && claim(i, true)) {
        if (result != WAIT_FAILED) announcement.claimed(i);
        return result;
      }
    }
    // A wait whose time is up still polls once without sleeping, so a thread kept off the
    // processor past its deadline sees a descriptor that became readable in time. A wait
    // that times out says so without asking again: a signal that reached no descriptor
    // would otherwise pass for a late one.
    int n = 0;
    while (n == 0) {
      n = PollUntil(fds, pollCount, deadline);
      if (n < 0) return Failed(ERROR_GEN_FAILURE);
      if (n == 0 && deadline != kForever && MonotonicMicros() >= deadline) return WAIT_TIMEOUT;
    }
    woken = true;
    if (cancelFd >= 0 && fds[count].revents != 0) ExitIfTerminated();
    for (DWORD i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].revents & (POLLERR | POLLNVAL)) return Failed(ERROR_INVALID_HANDLE);
      objects[i]->afterWake();
    }
    // Every readable object may have been taken by another waiter first: then the next
    // round polls with the time left.
  }
}

}  // namespace
}  // namespace rackplat

using namespace rackplat;

extern "C" {

DWORD WINAPI WaitForSingleObject(HANDLE object, DWORD milliseconds) {
  return WaitObjects(1, &object, FALSE, milliseconds, FailPointId::kWaitForSingleObject);
}

DWORD WINAPI WaitForMultipleObjects(DWORD count, const HANDLE* objects, BOOL waitAll,
                                    DWORD milliseconds) {
  return WaitObjects(count, objects, waitAll, milliseconds, FailPointId::kWaitForMultipleObjects);
}

void WINAPI Sleep(DWORD milliseconds) {
  uint64_t duration = ClockRequestMicros(ClockKind::Sleep, milliseconds);
  ExitIfTerminated();
  if (duration == 0) {
    ::sched_yield();
    return;
  }
  BeforeBlocking();
  uint64_t deadline = duration == kForever ? kForever : MonotonicMicros() + duration;
  int cancelFd = CurrentCancelFd();
  struct pollfd fd {
    cancelFd, POLLIN, 0
  };
  for (;;) {
    int n = PollUntil(&fd, cancelFd >= 0 ? 1 : 0, deadline);
    if (n > 0) ExitIfTerminated();
    if (deadline != kForever && MonotonicMicros() >= deadline) return;
    if (n < 0) {
      // Cannot happen with these arguments; never turn a sleep into a busy loop.
      struct timespec ts {
        0, 1000000
      };
      ::nanosleep(&ts, nullptr);
    }
  }
}

}  // extern "C"
