// The kernel objects of the layer (events, mutexes, threads), the per-thread state and
// the named-object namespace of the instance root. Shared by the kernel files of
// platform/src only; other platform files use internal.h.
//
// Waits. Every waitable object owns a descriptor to poll() and a tryClaim() that
// atomically takes the signal (consumes it for an auto-reset event, takes ownership of a
// mutex). A wait on several objects first asks each object in array order (a wait that
// may sleep stops at the first object whose claim is a system call, which the poll
// below finds readable when signalled); if none is
// signalled (and, for mutexes, after a short spin) it announces itself to each object
// (Object::beginWait, internal.h), asks them again, then polls all descriptors (and the
// thread's cancel descriptor) with the time left and asks again after every wake-up,
// lowest position first. Only the winner is claimed, so every other object keeps its
// signal, and a waiter that loses a race to another waiter simply polls again.
//
// Unnamed events and mutexes keep their state in one atomic word with the number of
// announced waiters, and write their descriptor only when a change finds waiters
// counted: without a waiter, SetEvent, a mutex's take and its release make no system
// call.
#ifndef RACK_PLATFORM_KERNEL_H
#define RACK_PLATFORM_KERNEL_H

#include <poll.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal.h"
#include "rack_assert.h"

namespace rackplat {

// ---- time ------------------------------------------------------------------------
// Microseconds of CLOCK_MONOTONIC.
uint64_t MonotonicMicros();
constexpr uint64_t kForever = UINT64_MAX;

// ---- threads ---------------------------------------------------------------------
class ThreadObject;
class MutexObject;

// What the layer keeps per thread: its Windows-style id, the record of a thread that
// CreateThread started (null for any other thread), and the mutexes it took (and may
// still own), of which those it owns are abandoned when it ends.
struct OwnedMutex {
  MutexObject* mutex;              // tells entries apart without locking the reference
  std::weak_ptr<MutexObject> ref;  // the mutex may die while owned (its handles closed)
};
struct ThreadState {
  DWORD id = 0;
  std::shared_ptr<ThreadObject> record;
  std::vector<OwnedMutex> owned;
};

// The calling thread's state, created on first use.
ThreadState* CurrentThreadState();
// Marks every mutex the thread still owns as abandoned and frees it; called on the
// thread itself as it ends.
void AbandonOwnedMutexes(ThreadState* state);
// The descriptor that TerminateThread makes readable for the calling thread, or -1.
int CurrentCancelFd();
// Ends the calling thread when TerminateThread was called for it; returns otherwise.
void ExitIfTerminated();

// ---- handles -----------------------------------------------------------------------
// A short use of the object behind a handle without touching its reference count:
// while the borrow lasts, CloseHandle of that handle waits before it lets the object
// go (handles.cpp). A borrow is therefore never held across anything that blocks or
// that may close a handle; keep() turns it into a reference of its own first.
class ObjectRef {
 public:
  ObjectRef() = default;
  ObjectRef(ObjectRef&& other) noexcept { *this = std::move(other); }
  ObjectRef& operator=(ObjectRef&& other) noexcept;
  ObjectRef(const ObjectRef&) = delete;
  ObjectRef& operator=(const ObjectRef&) = delete;
  ~ObjectRef() { endBorrow(); }

  Object* get() const { return object_; }
  Object* operator->() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  // Holds the object by a reference of its own from now on and ends the borrow.
  void keep();
  // True once keep() made the reference the holder's own.
  bool kept() const { return readers_ == nullptr && kept_.get() == object_ && object_ != nullptr; }
  // A reference of the caller's own (null for an empty one).
  std::shared_ptr<Object> shared() const;
  void reset() {
    endBorrow();
    readers_ = nullptr;
    source_ = nullptr;
    object_ = nullptr;
    kept_.reset();
  }

 private:
  // A borrow holds the table's reference and a reader count together, and counted itself
  // in that count: releasing it never takes the count below zero.
  void endBorrow() {
    RACK_ASSERT((readers_ == nullptr) == (source_ == nullptr));
    if (readers_ == nullptr) return;
    uint64_t before = readers_->fetch_sub(1, std::memory_order_release);
    RACK_ASSERT(before > 0);
    (void)before;
  }

  friend ObjectRef BorrowHandle(HANDLE handle, DWORD* access);
  Object* object_ = nullptr;
  const std::shared_ptr<Object>* source_ = nullptr;  // the table's reference, while borrowed
  std::atomic<uint64_t>* readers_ = nullptr;         // the reader count, while borrowed
  std::shared_ptr<Object> kept_;
};

// An empty reference (last error untouched) when the handle is not in the table.
ObjectRef BorrowHandle(HANDLE handle, DWORD* access = nullptr);

// ---- waiting ---------------------------------------------------------------------
// Blocks until one of fds is readable, the cancel descriptor fires (the thread then
// ends), or the deadline (MonotonicMicros, kForever for none) passes. Returns the poll
// result: > 0 readable (revents set), 0 time-out, -1 failure.
int PollUntil(struct pollfd* fds, size_t count, uint64_t deadline);

// ---- events ----------------------------------------------------------------------
class EventObject : public Object {
 public:
  ObjectType type() const override { return ObjectType::Event; }
  bool waitable() const override { return true; }
  virtual bool set() = 0;
  virtual bool reset() = 0;
  // The event's name, empty for an unnamed event.
  virtual const std::string& name() const = 0;
};

// ---- named objects ---------------------------------------------------------------
// The object that a caller's name names, as Windows resolves it for a service: one
// namespace, which "Local\" and "Global\" both name (a service runs in session 0, whose
// local namespace is the global one), and no directories in it. Returns 0 and the name
// inside the namespace in *object, or the status of the call: ERROR_PATH_NOT_FOUND for a
// backslash past the prefix (a directory that does not exist), ERROR_INVALID_NAME for an
// empty name after the prefix, ERROR_BAD_PATHNAME for a leading backslash, and
// ERROR_INVALID_HANDLE for "Local" or "Global" themselves (links, not objects of the
// caller's type). The prefixes are matched with their case, as names are.
DWORD ResolveObjectName(const std::string& name, std::string* object);

// A file name derived from an object name that cannot leave its directory: letters,
// digits, '-' and '_' stay, every other byte becomes %XX; a long result is shortened
// and completed with a hash of the whole name.
std::string EncodeObjectName(const std::string& name);

// Serialises the creation, opening and removal of named objects of one instance root
// across threads and processes (an exclusive flock on <root>/run/names.lock).
class NamesLock {
 public:
  // The lock of the current instance root (its directories are created when missing),
  // or, given a root, of that root as it stands (nothing is created; not held when the
  // root is gone).
  NamesLock();
  explicit NamesLock(const std::string& root);
  ~NamesLock();
  NamesLock(const NamesLock&) = delete;
  NamesLock& operator=(const NamesLock&) = delete;
  // False (last error set) when the lock could not be taken.
  bool held() const { return fd_ >= 0; }

 private:
  void Take(const std::string& root);
  int fd_ = -1;
};

// The Windows status nearest to an errno value of a named object's files.
DWORD NamedObjectStatus(int err);

// <root>/run/named, created 0700; empty (last error set) on failure.
std::string NamedObjectDirectory();

// The holder lock of a named object: each process holding the object keeps a shared
// flock on the companion lock file, so the object exists exactly as long as it has a
// holder, including holders that were killed. Call with the NamesLock held.
struct HolderLock {
  int fd = -1;
  bool existed = false;  // another holder was present
};
// Opens (creates) the lock file and takes a shared lock; reports whether anyone else
// held it. False (last error set) on failure.
bool AcquireHolder(const std::string& lockPath, HolderLock* out);
// Drops the shared lock and closes fd; when no other holder remains, removes the given
// files and the lock file. Takes the NamesLock unless namesLockHeld says the caller holds
// it already (a second NamesLock in the same thread would wait on the first).
void ReleaseHolder(int fd, const std::string& root, const std::string& lockPath,
                   const std::vector<std::string>& files, bool namesLockHeld);

// ---- shared sections ---------------------------------------------------------------
// The shared-memory object name of a section of the given (resolved) instance root.
std::string SharedSectionName(const std::string& root, const std::string& section);

}  // namespace rackplat

#endif
