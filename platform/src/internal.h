// What the files of the platform layer share among themselves: the handle table with its
// object header, fail points and the clock. Nothing outside platform/src includes it.
#ifndef RACK_PLATFORM_INTERNAL_H
#define RACK_PLATFORM_INTERNAL_H

#include <cstdint>
#include <memory>
#include <string>

#include "rack_platform.h"
#include "rack_platform_test.h"

namespace rackplat {

// Every kernel object behind a HANDLE derives from Object. A waitable object exposes a
// pollable descriptor that becomes readable when it may be signalled, and an atomic
// claim: tryClaim() consumes the signal (auto-reset event, mutex) and returns
// WAIT_OBJECT_0 or WAIT_ABANDONED, or WAIT_TIMEOUT when it is not signalled.
enum class ObjectType { Event, Mutex, Thread, Device, EventLog, Other };

class Object {
 public:
  virtual ~Object() = default;
  virtual ObjectType type() const = 0;
  virtual bool waitable() const { return false; }
  virtual int waitFd() const { return -1; }
  virtual DWORD tryClaim() { return WAIT_FAILED; }
};

// The access mask is the one granted when the handle was made (OpenEventA enforces it).
HANDLE InsertHandle(std::shared_ptr<Object> object, DWORD access);
// Null when the handle is not in the table.
std::shared_ptr<Object> LookupHandle(HANDLE handle, DWORD* access = nullptr);
// False when the handle is not in the table. The object dies with its last reference.
bool RemoveHandle(HANDLE handle);

// True when the point fires for this call; *status then holds the status to fail with.
bool FailPointHit(const char* point, const std::string& detail, DWORD* status);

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
