// WaitForSingleObject, WaitForMultipleObjects and Sleep. The wait on several objects is
// the one of kernel.h: claim in array order, else poll every descriptor with the time
// left and claim the readable ones, lowest position first; only the winner is claimed.
// Every duration goes through the clock (ClockRequestMicros), and a thread that
// TerminateThread was called for ends at its next wait or sleep.
#include <poll.h>
#include <sched.h>
#include <time.h>

#include <cerrno>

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

DWORD Failed(DWORD status) {
  SetLastError(status);
  return WAIT_FAILED;
}

DWORD WaitObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds,
                  const char* point) {
  uint64_t wait = ClockRequestMicros(ClockKind::Wait, milliseconds);
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || handles == nullptr)
    return Failed(ERROR_INVALID_PARAMETER);
  // Waiting for all of several objects is not offered; for one object it is the same.
  if (waitAll && count > 1) return Failed(ERROR_INVALID_PARAMETER);

  std::shared_ptr<Object> objects[MAXIMUM_WAIT_OBJECTS];
  std::string detail;
  for (DWORD i = 0; i < count; ++i) {
    DWORD access = 0;
    objects[i] = LookupHandle(handles[i], &access);
    if (!objects[i] || !objects[i]->waitable()) return Failed(ERROR_INVALID_HANDLE);
    if ((access & SYNCHRONIZE) == 0) return Failed(ERROR_ACCESS_DENIED);
    if (i > 0) detail.push_back(',');
    if (objects[i]->type() == ObjectType::Event)
      detail += static_cast<EventObject*>(objects[i].get())->name();
  }
  DWORD status = 0;
  if (FailPointHit(point, detail, &status)) return Failed(status);

  ExitIfTerminated();
  uint64_t deadline = wait == kForever ? kForever : MonotonicMicros() + wait;

  auto claim = [&](DWORD i, DWORD* result) {
    DWORD r = objects[i]->tryClaim();
    if (r == WAIT_OBJECT_0 || r == WAIT_ABANDONED) {
      *result = r + i;
      return true;
    }
    if (r != WAIT_TIMEOUT) {
      SetLastError(ERROR_INVALID_HANDLE);
      *result = WAIT_FAILED;
      return true;
    }
    return false;
  };

  DWORD result = WAIT_FAILED;
  for (DWORD i = 0; i < count; ++i)
    if (claim(i, &result)) return result;

  struct pollfd fds[MAXIMUM_WAIT_OBJECTS + 1];
  for (DWORD i = 0; i < count; ++i) fds[i] = {objects[i]->waitFd(), POLLIN, 0};
  int cancelFd = CurrentCancelFd();
  size_t pollCount = count;
  if (cancelFd >= 0) fds[pollCount++] = {cancelFd, POLLIN, 0};

  for (;;) {
    if (deadline != kForever && MonotonicMicros() >= deadline) return WAIT_TIMEOUT;
    int n = PollUntil(fds, pollCount, deadline);
    if (n < 0) return Failed(ERROR_GEN_FAILURE);
    if (n == 0) continue;  // the deadline check above ends the wait
    if (cancelFd >= 0 && fds[count].revents != 0) ExitIfTerminated();
    for (DWORD i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].revents & (POLLERR | POLLNVAL)) return Failed(ERROR_INVALID_HANDLE);
      if (claim(i, &result)) return result;
    }
    // Every readable object was taken by another waiter first: poll with the time left.
  }
}

}  // namespace
}  // namespace rackplat

using namespace rackplat;

extern "C" {

DWORD WINAPI WaitForSingleObject(HANDLE object, DWORD milliseconds) {
  return WaitObjects(1, &object, FALSE, milliseconds, "WaitForSingleObject");
}

DWORD WINAPI WaitForMultipleObjects(DWORD count, const HANDLE* objects, BOOL waitAll,
                                    DWORD milliseconds) {
  return WaitObjects(count, objects, waitAll, milliseconds, "WaitForMultipleObjects");
}

void WINAPI Sleep(DWORD milliseconds) {
  uint64_t duration = ClockRequestMicros(ClockKind::Sleep, milliseconds);
  ExitIfTerminated();
  if (duration == 0) {
    ::sched_yield();
    return;
  }
  uint64_t deadline = duration == kForever ? kForever : MonotonicMicros() + duration;
  int cancelFd = CurrentCancelFd();
  struct pollfd fd{cancelFd, POLLIN, 0};
  for (;;) {
    int n = PollUntil(&fd, cancelFd >= 0 ? 1 : 0, deadline);
    if (n > 0) ExitIfTerminated();
    if (deadline != kForever && MonotonicMicros() >= deadline) return;
    if (n < 0) {
      // Cannot happen with these arguments; never turn a sleep into a busy loop.
      struct timespec ts{0, 1000000};
      ::nanosleep(&ts, nullptr);
    }
  }
}

}  // extern "C"
