// Locking of the queue mutex and the link guard: waits without a time-out; only a failed
// wait fails (an abandoned mutex counts as taken).
#ifndef RACK_BUSLINK_MUTEX_LOCK_H
#define RACK_BUSLINK_MUTEX_LOCK_H

#include "rack_platform.h"

static inline bool LockMutex(HANDLE mutex) {
  if (mutex == nullptr) return false;
  DWORD result = WaitForSingleObject(mutex, INFINITE);
  return result == WAIT_OBJECT_0 || result == WAIT_ABANDONED;
}

static inline void UnlockMutex(HANDLE mutex) {
  ReleaseMutex(mutex);
}

#endif
