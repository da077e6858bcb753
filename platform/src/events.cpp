// Events. An unnamed event is an atomic word with an eventfd to sleep on (see
// UnnamedEvent): claiming an auto-reset event clears the signal in one atomic step, so
// one SetEvent (or several before anyone waits) releases exactly one waiter.
//
// A named event is a FIFO in <root>/run/named, shared by every process of the instance
// root: it is signalled while the FIFO holds bytes. SetEvent writes one byte; claiming an
// auto-reset event reads with a buffer as large as the pipe (shrunk to one page), so one
// read takes every pending byte and only one waiter wins. The event exists as long as
// some process holds a handle to it (a shared flock on the companion lock file, kernel.h),
// so a name whose last holder ended, even by SIGKILL, no longer opens. The first byte of
// the lock file records the reset kind ('M' manual, 'A' auto) for later openers.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "kernel.h"

namespace rackplat {
namespace {

constexpr int kPipeSize = 4096;

DWORD StatusFromErrno(int err) {
  switch (err) {
    case ENOENT:
      return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
      return ERROR_ACCESS_DENIED;
    case ENOMEM:
    case EMFILE:
    case ENFILE:
      return ERROR_NOT_ENOUGH_MEMORY;
    case ENAMETOOLONG:
      return ERROR_INVALID_NAME;
    default:
      return ERROR_GEN_FAILURE;
  }
}

bool Readable(int fd) {
  struct pollfd p {
    fd, POLLIN, 0
  };
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

// The state of an unnamed event is one atomic word: the signal and the number of waiters
// that announced themselves (they sleep in poll() or are about to). A set that finds nobody waiting
// only sets the signal; the descriptor (an eventfd) is written when the set turns the signal on
// while waiters are counted, and a waiter drains it before it tries again. Both decisions are made
// on the same word, so a set either comes before a waiter's last try (which then sees the signal)
// or sees that waiter counted (and wakes it).
//
// A manual-reset event wakes every waiter and stays signalled, so its descriptor is kept
// readable exactly while it is signalled instead (set and reset change both under a
// small lock), and waiters never drain it.
class UnnamedEvent final : public EventObject {
 public:
  UnnamedEvent(int fd, bool manual, bool initial)
      : fd_(fd), manual_(manual), word_(initial ? kSignal : 0) {}
  ~UnnamedEvent() override { ::close(fd_); }
  int waitFd() const override { return fd_; }
  bool claimIsCheap() const override { return true; }

  DWORD tryClaim() override { return Claim(0); }
  DWORD claimWaiting() override { return Claim(kWaiter); }
  void beginWait() override {
    if (!manual_) word_.fetch_add(kWaiter, std::memory_order_relaxed);
  }
  void endWait() override {
    if (!manual_) word_.fetch_sub(kWaiter, std::memory_order_relaxed);
  }
  void afterWake() override {
    if (manual_) return;
    uint64_t value;
    (void)!::read(fd_, &value, sizeof value);
  }

  bool set() override {
    if (manual_) {
      std::lock_guard<std::mutex> lock(manualMutex_);
      if (word_.load(std::memory_order_relaxed) & kSignal) return true;
      word_.store(kSignal, std::memory_order_release);
      if (Write()) return true;
      word_.store(0, std::memory_order_relaxed);
      return false;
    }
    uint64_t old = word_.fetch_or(kSignal, std::memory_order_acq_rel);
    if ((old & kSignal) == 0 && (old & ~kSignal) != 0) return Write();
    return true;
  }

  bool reset() override {
    if (manual_) {
      std::lock_guard<std::mutex> lock(manualMutex_);
      if ((word_.load(std::memory_order_relaxed) & kSignal) == 0) return true;
      word_.store(0, std::memory_order_relaxed);
      uint64_t value;
      if (::read(fd_, &value, sizeof value) == sizeof value || errno == EAGAIN) return true;
      SetLastError(StatusFromErrno(errno));
      return false;
    }
    // A write left for a waiter that is gone only costs the next waiter one wake-up.
    word_.fetch_and(~kSignal, std::memory_order_relaxed);
    return true;
  }
  const std::string& name() const override { return name_; }

  // An initially signalled manual-reset event starts with its descriptor readable.
  bool init() {
    return !manual_ || (word_.load(std::memory_order_relaxed) & kSignal) == 0 || Write();
  }

 private:
  static constexpr uint64_t kSignal = 1;
  static constexpr uint64_t kWaiter = 2;

  // Takes the signal (auto reset) or sees it (manual reset); `waiter` is kWaiter when the
  // caller counted itself as a waiter, which a successful claim then uncounts.
  DWORD Claim(uint64_t waiter) {
    uint64_t w = word_.load(std::memory_order_acquire);
    if (manual_) return (w & kSignal) != 0 ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
    while ((w & kSignal) != 0) {
      if (word_.compare_exchange_weak(w, (w & ~kSignal) - waiter, std::memory_order_acquire,
                                      std::memory_order_acquire))
        return WAIT_OBJECT_0;
    }
    return WAIT_TIMEOUT;
  }

  bool Write() {
    uint64_t one = 1;
    // EAGAIN: the counter is at its maximum, so the descriptor is readable already.
    if (::write(fd_, &one, sizeof one) == sizeof one || errno == EAGAIN) return true;
    SetLastError(StatusFromErrno(errno));
    return false;
  }

  int fd_;
  bool manual_;
  std::string name_;
  std::mutex manualMutex_;
  // Apart from what every call reads (the object's header, fd_, manual_), which would
  // otherwise bounce between the cores of the setter and the waiter.
  alignas(64) std::atomic<uint64_t> word_;
};

class NamedEvent final : public EventObject {
 public:
  NamedEvent(std::string name, std::string root, std::string fifoPath, std::string lockPath,
             int fifo, int lock, bool manual)
      : name_(std::move(name)),
        root_(std::move(root)),
        fifoPath_(std::move(fifoPath)),
        lockPath_(std::move(lockPath)),
        fifo_(fifo),
        lock_(lock),
        manual_(manual) {}
  ~NamedEvent() override {
    ::close(fifo_);
    // A forked child shares its parent's lock: only the process that took it lets go.
    if (::getpid() == holderPid_)
      ReleaseHolder(lock_, root_, lockPath_, {fifoPath_}, false);
    else
      ::close(lock_);
  }
  int waitFd() const override { return fifo_; }
  DWORD tryClaim() override {
    if (manual_) return Readable(fifo_) ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
    char buffer[kPipeSize];
    ssize_t n = ::read(fifo_, buffer, sizeof buffer);
    if (n > 0) return WAIT_OBJECT_0;
    return (n < 0 && errno == EAGAIN) ? WAIT_TIMEOUT : WAIT_FAILED;
  }
  bool set() override {
    char byte = 1;
    // EAGAIN: the pipe is full, so the event is signalled already.
    if (::write(fifo_, &byte, 1) == 1 || errno == EAGAIN) return true;
    SetLastError(StatusFromErrno(errno));
    return false;
  }
  bool reset() override {
    char buffer[kPipeSize];
    for (;;) {
      ssize_t n = ::read(fifo_, buffer, sizeof buffer);
      if (n > 0) continue;
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) {
        SetLastError(StatusFromErrno(errno));
        return false;
      }
      return true;
    }
  }
  const std::string& name() const override { return name_; }

 private:
  std::string name_, root_, fifoPath_, lockPath_;
  int fifo_, lock_;
  bool manual_;
  pid_t holderPid_ = ::getpid();
};

// The event behind handle, borrowed; empty with the last error set when the handle is
// not an event's or lacks the rights needed.
ObjectRef EventFromHandle(HANDLE handle, DWORD needed) {
  DWORD access = 0;
  ObjectRef object = BorrowHandle(handle, &access);
  if (!object || object->type() != ObjectType::Event) {
    SetLastError(ERROR_INVALID_HANDLE);
    return {};
  }
  if ((access & needed) != needed) {
    SetLastError(ERROR_ACCESS_DENIED);
    return {};
  }
  return object;
}

int OpenFifo(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    SetLastError(StatusFromErrno(errno));
    return -1;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) {
    ::close(fd);
    SetLastError(ERROR_INVALID_HANDLE);
    return -1;
  }
  // One page: a single claiming read then always takes every pending byte.
  (void)::fcntl(fd, F_SETPIPE_SZ, kPipeSize);
  return fd;
}

// Creates (create == true) or opens the named event. Null with the last error set on
// failure; *existed tells whether the name had a holder already.
std::shared_ptr<NamedEvent> MakeNamedEvent(const std::string& name, bool create, bool manual,
                                           bool initial, bool* existed) {
  std::string object;
  if (DWORD status = ResolveObjectName(name, &object); status != ERROR_SUCCESS) {
    SetLastError(status);
    return nullptr;
  }
  std::string dir = NamedObjectDirectory();
  if (dir.empty()) return nullptr;
  std::string root = InstanceRoot();
  std::string base = dir + "/" + EncodeObjectName(object);
  std::string fifoPath = base + ".fifo", lockPath = base + ".lock";

  NamesLock names;
  if (!names.held()) return nullptr;
  HolderLock holder;
  if (!AcquireHolder(lockPath, &holder)) return nullptr;
  *existed = holder.existed;

  if (!holder.existed) {
    if (!create) {
      ReleaseHolder(holder.fd, root, lockPath, {fifoPath}, true);
      SetLastError(ERROR_FILE_NOT_FOUND);
      return nullptr;
    }
    // A FIFO left by holders that ended carries their state: start afresh. The kind
    // overwrites the first byte and the file is cut after it; it is never cut to nothing
    // first, since a file truncated to zero is written out at its last close (the
    // file system's guard for files replaced by truncation) and its block freed again
    // when the name goes.
    ::unlink(fifoPath.c_str());
    char kind = manual ? 'M' : 'A';
    if (::mkfifo(fifoPath.c_str(), 0600) != 0 || ::pwrite(holder.fd, &kind, 1, 0) != 1 ||
        ::ftruncate(holder.fd, 1) != 0) {
      DWORD status = StatusFromErrno(errno);
      ReleaseHolder(holder.fd, root, lockPath, {fifoPath}, true);
      SetLastError(status);
      return nullptr;
    }
  } else {
    char kind = 0;
    if (::pread(holder.fd, &kind, 1, 0) != 1 || (kind != 'M' && kind != 'A')) {
      ReleaseHolder(holder.fd, root, lockPath, {fifoPath}, true);
      SetLastError(ERROR_INVALID_HANDLE);
      return nullptr;
    }
    manual = kind == 'M';
  }

  int fifo = OpenFifo(fifoPath);
  if (fifo < 0) {
    DWORD status = GetLastError();
    ReleaseHolder(holder.fd, root, lockPath, {fifoPath}, true);
    SetLastError(status);
    return nullptr;
  }
  char byte = 1;
  if (!holder.existed && initial && ::write(fifo, &byte, 1) != 1) {
    DWORD status = StatusFromErrno(errno);
    ::close(fifo);
    ReleaseHolder(holder.fd, root, lockPath, {fifoPath}, true);
    SetLastError(status);
    return nullptr;
  }
  return std::make_shared<NamedEvent>(name, root, fifoPath, lockPath, fifo, holder.fd, manual);
}

}  // namespace
}  // namespace rackplat

using namespace rackplat;

extern "C" {

HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState,
                           LPCSTR name) {
  std::string eventName = name ? name : "";
  DWORD status = 0;
  if (FailPointHit(FailPointId::kCreateEvent, eventName, &status)) {
    SetLastError(status);
    return nullptr;
  }
  std::shared_ptr<EventObject> event;
  bool existed = false;
  if (eventName.empty()) {
    int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) {
      SetLastError(StatusFromErrno(errno));
      return nullptr;
    }
    auto unnamed = std::make_shared<UnnamedEvent>(fd, manualReset != FALSE, initialState != FALSE);
    if (!unnamed->init()) return nullptr;
    event = std::move(unnamed);
  } else {
    event = MakeNamedEvent(eventName, true, manualReset != FALSE, initialState != FALSE, &existed);
    if (!event) return nullptr;
  }
  HANDLE handle = InsertHandle(std::move(event), EVENT_ALL_ACCESS);
  SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return handle;
}

HANDLE WINAPI OpenEventA(DWORD desiredAccess, BOOL inheritHandle, LPCSTR name) {
  if (name == nullptr || *name == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  DWORD status = 0;
  if (FailPointHit(FailPointId::kOpenEvent, name, &status)) {
    SetLastError(status);
    return nullptr;
  }
  bool existed = false;
  std::shared_ptr<EventObject> event = MakeNamedEvent(name, false, false, false, &existed);
  if (!event) return nullptr;
  return InsertHandle(std::move(event), desiredAccess);
}

BOOL WINAPI SetEvent(HANDLE handle) {
  ObjectRef object = EventFromHandle(handle, EVENT_MODIFY_STATE);
  if (!object) return FALSE;
  auto* event = static_cast<EventObject*>(object.get());
  DWORD status = 0;
  if (FailPointHit(FailPointId::kSetEvent, event->name(), &status)) {
    SetLastError(status);
    return FALSE;
  }
  return event->set() ? TRUE : FALSE;
}

BOOL WINAPI ResetEvent(HANDLE handle) {
  ObjectRef object = EventFromHandle(handle, EVENT_MODIFY_STATE);
  if (!object) return FALSE;
  auto* event = static_cast<EventObject*>(object.get());
  DWORD status = 0;
  if (FailPointHit(FailPointId::kResetEvent, event->name(), &status)) {
    SetLastError(status);
    return FALSE;
  }
  return event->reset() ? TRUE : FALSE;
}

}  // extern "C"
