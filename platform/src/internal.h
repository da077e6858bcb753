// What the files of the platform layer share among themselves: the handle table with its
// object header, fail points and the clock. Nothing outside platform/src includes it.
#ifndef RACK_PLATFORM_INTERNAL_H
#define RACK_PLATFORM_INTERNAL_H

#include <cstdint>
#include <memory>
#include <string>

#include "rack_fail_points.h"
#include "rack_platform.h"
#include "rack_platform_test.h"

namespace rackplat {

// Every kernel object behind a HANDLE derives from Object. A waitable object exposes a
// pollable descriptor that becomes readable when it may be signalled, and an atomic
// claim: tryClaim() consumes the signal (auto-reset event, mutex) and returns
// WAIT_OBJECT_0 or WAIT_ABANDONED, or WAIT_TIMEOUT when it is not signalled.
//
// An object whose state lives in memory (claimIsCheap) claims without a system call and
// only makes its descriptor readable for waiters that announced themselves: a wait calls
// beginWait() before it polls, claimWaiting() (a claim that also ends the announcement
// when it succeeds) after every wake-up, afterWake() when poll reported the descriptor
// readable, and endWait() when it leaves without having claimed the object.
enum class ObjectType { Event, Mutex, Thread, Device, EventLog, Other };

class Object {
 public:
  virtual ~Object() = default;
  virtual ObjectType type() const = 0;
  virtual bool waitable() const { return false; }
  virtual int waitFd() const { return -1; }
  virtual DWORD tryClaim() { return WAIT_FAILED; }
  // True when tryClaim() makes no system call and says the truth whatever the descriptor
  // says, so that a wait asks the object again after any wake-up.
  virtual bool claimIsCheap() const { return false; }
  // True when the signal usually comes within a short while (a mutex held for a few
  // instructions): a wait then spins briefly before it sleeps.
  virtual bool spinsBeforeSleep() const { return false; }
  virtual void beginWait() {}
  virtual DWORD claimWaiting() { return tryClaim(); }
  virtual void endWait() {}
  virtual void afterWake() {}
};

// The access mask is the one granted when the handle was made (OpenEventA enforces it).
HANDLE InsertHandle(std::shared_ptr<Object> object, DWORD access);
// Null when the handle is not in the table.
std::shared_ptr<Object> LookupHandle(HANDLE handle, DWORD* access = nullptr);
// False when the handle is not in the table. The object dies with its last reference.
bool RemoveHandle(HANDLE handle);

// What runs before the calling thread may block in a wait or a sleep, on that thread. The
// layer above the kernel objects registers it (the store: a unit of work that the thread
// keeps open gets its watchdog), so that the waits know nothing of it. One hook; a second
// registration replaces the first.
using BeforeBlockingHook = void (*)();
void SetBeforeBlockingHook(BeforeBlockingHook hook);

// True when the point fires for this call; *status then holds the status to fail with.
bool FailPointHit(FailPointId point, const std::string& detail, DWORD* status);
// False while no fail point is set (one atomic load), so that a caller builds the detail
// of FailPointHit only when it may matter.
bool FailPointsArmed();

// Scales a finite duration by the clock's factor and records it when recording is on.
// Returns the duration to really wait, in milliseconds (INFINITE stays INFINITE).
DWORD ClockRequest(ClockKind kind, DWORD milliseconds);
// The same request, recorded alike, with the duration to really wait in microseconds
// (UINT64_MAX for INFINITE), so that small scales keep their precision.
uint64_t ClockRequestMicros(ClockKind kind, DWORD milliseconds);

// Creates dir (and parents below the root) with mode 0700; true when it exists after.
bool EnsureDirectory(const std::string& path);

}  // namespace rackplat

#endif
