// Unnamed mutexes with Windows ownership: the owner may take it again (each take needs
// its release), only the owner may release it (ERROR_NOT_OWNER otherwise), and when the
// owner thread ends without releasing, the next taker gets WAIT_ABANDONED and owns it.
//
// The mutex is one atomic word: the owner's thread id, an abandoned flag and the number
// of waiters that announced themselves (they sleep in poll() or are about to). Taking a
// free mutex and releasing one that nobody waits for are a compare-and-swap and an
// atomic and, without a system call. A waiter counts itself in the word before it tries
// again and sleeps; a release that finds waiters counted writes the descriptor (an
// eventfd), and a waiter drains it before it tries again. Both decisions are made on the
// same word, so a release either comes before a waiter's last try (which then sees the
// mutex free) or sees that waiter counted (and wakes it): no wake-up is lost. The
// recursion count is only ever touched by the owner.
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include "kernel.h"

namespace rackplat {

class MutexObject final : public Object, public std::enable_shared_from_this<MutexObject> {
 public:
  explicit MutexObject(int fd) : fd_(fd) {}
  ~MutexObject() override { ::close(fd_); }
  ObjectType type() const override { return ObjectType::Mutex; }
  bool waitable() const override { return true; }
  int waitFd() const override { return fd_; }
  bool claimIsCheap() const override { return true; }
  bool spinsBeforeSleep() const override { return true; }

  DWORD tryClaim() override { return Take(0); }
  DWORD claimWaiting() override { return Take(kWaiter); }
  void beginWait() override { word_.fetch_add(kWaiter, std::memory_order_relaxed); }
  void endWait() override { word_.fetch_sub(kWaiter, std::memory_order_relaxed); }
  void afterWake() override {
    uint64_t value;
    (void)!::read(fd_, &value, sizeof value);
  }

  bool release() {
    ThreadState* self = CurrentThreadState();
    if (Owner(word_.load(std::memory_order_relaxed)) != self->id) return false;
    if (--count_ != 0) return true;
    uint64_t old = word_.fetch_and(kWaiterMask, std::memory_order_acq_rel);
    if ((old & kWaiterMask) != 0) Wake();
    return true;
  }

  // Called on the owner thread as it ends.
  void abandon(DWORD ownerId) {
    uint64_t w = word_.load(std::memory_order_relaxed);
    if (Owner(w) != ownerId) return;
    count_ = 0;
    while (!word_.compare_exchange_weak(w, (w & kWaiterMask) | kAbandoned,
                                        std::memory_order_acq_rel, std::memory_order_relaxed)) {
    }
    if ((w & kWaiterMask) != 0) Wake();
  }

 private:
  static constexpr uint64_t kOwnerMask = 0xFFFFFFFFull;
  static constexpr uint64_t kAbandoned = 1ull << 32;
  static constexpr uint64_t kWaiter = 1ull << 33;
  static constexpr uint64_t kWaiterMask = ~(kOwnerMask | kAbandoned);
  static constexpr size_t kRememberedMax = 32;

  static DWORD Owner(uint64_t w) { return static_cast<DWORD>(w & kOwnerMask); }

  // Takes the mutex for the calling thread; `waiter` is kWaiter when the caller counted
  // itself as a waiter, which a successful take then uncounts in the same step.
  DWORD Take(uint64_t waiter) {
    ThreadState* self = CurrentThreadState();
    uint64_t w = word_.load(std::memory_order_relaxed);
    if (Owner(w) == self->id) {
      // Only this thread can have made itself the owner, and only it can end that.
      ++count_;
      if (waiter != 0) word_.fetch_sub(waiter, std::memory_order_relaxed);
      return WAIT_OBJECT_0;
    }
    while (Owner(w) == 0) {
      uint64_t taken = ((w & kWaiterMask) - waiter) | self->id;
      if (word_.compare_exchange_weak(w, taken, std::memory_order_acquire,
                                      std::memory_order_relaxed)) {
        count_ = 1;
        Remember(self);
        return (w & kAbandoned) != 0 ? WAIT_ABANDONED : WAIT_OBJECT_0;
      }
    }
    return WAIT_TIMEOUT;
  }

  // The thread's list of mutexes it may own (ThreadState::owned) keeps an entry after
  // the release, so that taking the same mutex again changes no reference count, which
  // sits beside the object's header that every call reads. A matching entry whose
  // reference expired belonged to an earlier object at the same address.
  void Remember(ThreadState* self) {
    auto& owned = self->owned;
    for (OwnedMutex& entry : owned) {
      if (entry.mutex != this) continue;
      if (entry.ref.expired()) entry.ref = weak_from_this();
      return;
    }
    if (owned.size() >= kRememberedMax) Prune(self);
    owned.push_back({this, weak_from_this()});
  }

  // Drops the entries of mutexes that are gone or that the thread does not own.
  static void Prune(ThreadState* self) {
    auto& owned = self->owned;
    size_t kept = 0;
    for (OwnedMutex& entry : owned) {
      std::shared_ptr<MutexObject> m = entry.ref.lock();
      if (m && Owner(m->word_.load(std::memory_order_relaxed)) == self->id)
        owned[kept++] = std::move(entry);
    }
    owned.resize(kept);
  }

  void Wake() {
    uint64_t one = 1;
    (void)!::write(fd_, &one, sizeof one);
  }

  int fd_;
  // Apart from what every call reads (the object's header, fd_), which would otherwise
  // bounce between the cores of the threads that take turns.
  alignas(64) std::atomic<uint64_t> word_{0};
  unsigned count_ = 0;
};

void AbandonOwnedMutexes(ThreadState* state) {
  std::vector<OwnedMutex> owned;
  owned.swap(state->owned);
  // abandon() lets go of only those the thread still owns.
  for (auto& entry : owned)
    if (auto m = entry.ref.lock()) m->abandon(state->id);
}

}  // namespace rackplat

using namespace rackplat;

extern "C" {

HANDLE WINAPI CreateMutexA(LPSECURITY_ATTRIBUTES attributes, BOOL initialOwner, LPCSTR name) {
  std::string mutexName = name ? name : "";
  DWORD status = 0;
  if (FailPointHit(FailPointId::kCreateMutex, mutexName, &status)) {
    SetLastError(status);
    return nullptr;
  }
  if (!mutexName.empty()) {
    // Only unnamed mutexes are offered; nothing of this system shares one by name.
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  auto mutex = std::make_shared<MutexObject>(fd);
  if (initialOwner) mutex->tryClaim();
  HANDLE handle = InsertHandle(std::move(mutex), MUTEX_ALL_ACCESS);
  SetLastError(ERROR_SUCCESS);
  return handle;
}

BOOL WINAPI ReleaseMutex(HANDLE handle) {
  ObjectRef object = BorrowHandle(handle);
  if (!object || object->type() != ObjectType::Mutex) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!static_cast<MutexObject*>(object.get())->release()) {
    SetLastError(ERROR_NOT_OWNER);
    return FALSE;
  }
  return TRUE;
}

}  // extern "C"
