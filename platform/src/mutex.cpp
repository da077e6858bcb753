// Unnamed mutexes with Windows ownership: the owner may take it again (each take needs
// its release), only the owner may release it (ERROR_NOT_OWNER otherwise), and when the
// owner thread ends without releasing, the next taker gets WAIT_ABANDONED and owns it.
// The descriptor (an eventfd) is readable exactly while the mutex is free; owner, count
// and descriptor change together under one lock, so a waiter never sees one without
// the other.
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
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

  DWORD tryClaim() override {
    ThreadState* self = CurrentThreadState();
    std::lock_guard<std::mutex> lock(mutex_);
    if (owner_ == self->id) {
      ++count_;
      return WAIT_OBJECT_0;
    }
    if (owner_ != 0) return WAIT_TIMEOUT;
    owner_ = self->id;
    count_ = 1;
    uint64_t value;
    (void)::read(fd_, &value, sizeof value);
    self->owned.push_back(weak_from_this());
    DWORD result = abandoned_ ? WAIT_ABANDONED : WAIT_OBJECT_0;
    abandoned_ = false;
    return result;
  }

  bool release() {
    ThreadState* self = CurrentThreadState();
    std::lock_guard<std::mutex> lock(mutex_);
    if (owner_ != self->id) return false;
    if (--count_ == 0) {
      owner_ = 0;
      MarkFree();
      auto& owned = self->owned;
      owned.erase(std::remove_if(owned.begin(), owned.end(),
                                 [this](const std::weak_ptr<MutexObject>& w) {
                                   auto m = w.lock();
                                   return !m || m.get() == this;
                                 }),
                  owned.end());
    }
    return true;
  }

  void abandon(DWORD ownerId) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (owner_ != ownerId) return;
    owner_ = 0;
    count_ = 0;
    abandoned_ = true;
    MarkFree();
  }

 private:
  void MarkFree() {
    uint64_t one = 1;
    (void)::write(fd_, &one, sizeof one);
  }

  int fd_;
  std::mutex mutex_;
  DWORD owner_ = 0;
  unsigned count_ = 0;
  bool abandoned_ = false;
};

void AbandonOwnedMutexes(ThreadState* state) {
  std::vector<std::weak_ptr<MutexObject>> owned;
  owned.swap(state->owned);
  for (auto& w : owned)
    if (auto m = w.lock()) m->abandon(state->id);
}

}  // namespace rackplat

using namespace rackplat;

extern "C" {

HANDLE WINAPI CreateMutexA(LPSECURITY_ATTRIBUTES attributes, BOOL initialOwner, LPCSTR name) {
  std::string mutexName = name ? name : "";
  DWORD status = 0;
  if (FailPointHit("CreateMutex", mutexName, &status)) {
    SetLastError(status);
    return nullptr;
  }
  if (!mutexName.empty()) {
    // Only unnamed mutexes are offered; nothing of this system shares one by name.
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  int fd = ::eventfd(1, EFD_NONBLOCK | EFD_CLOEXEC);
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
  std::shared_ptr<Object> object = LookupHandle(handle);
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
