// Threads. CreateThread starts a detached pthread whose handle is a ThreadObject: it
// becomes signalled, with its exit code, when the thread ends by returning, by
// ExitThread (pthread_exit, which unwinds the thread's stack) or by TerminateThread.
// TerminateThread cannot stop a thread at an arbitrary instruction without leaving locks
// and heap state broken, so it asks: the thread ends at its next wait or sleep of this
// layer, which every such call checks (the cancel descriptor wakes a blocked one).
//
// Every thread that calls into the layer gets a ThreadState (kernel.h), freed by a
// pthread key destructor when it ends; that is also where a mutex still owned by the
// thread is abandoned, for threads of any origin.
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "kernel.h"

namespace rackplat {

class ThreadObject final : public Object {
 public:
  ThreadObject(DWORD id, int endFd, int cancelFd, LPTHREAD_START_ROUTINE start, LPVOID parameter)
      : id(id), endFd(endFd), cancelFd(cancelFd), start(start), parameter(parameter) {}
  ~ThreadObject() override {
    ::close(endFd);
    ::close(cancelFd);
  }
  ObjectType type() const override { return ObjectType::Thread; }
  bool waitable() const override { return true; }
  int waitFd() const override { return endFd; }
  DWORD tryClaim() override {
    return ended.load(std::memory_order_acquire) ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
  }

  void finish(DWORD code) {
    exitCode.store(code, std::memory_order_release);
    ended.store(true, std::memory_order_release);
    uint64_t one = 1;
    (void)::write(endFd, &one, sizeof one);
  }

  const DWORD id;
  const int endFd;     // readable once the thread has ended
  const int cancelFd;  // readable once TerminateThread was called
  const LPTHREAD_START_ROUTINE start;
  const LPVOID parameter;
  std::atomic<bool> ended{false};
  std::atomic<DWORD> exitCode{STILL_ACTIVE};
  std::atomic<bool> cancelClaimed{false};
  std::atomic<bool> cancelRequested{false};
  std::atomic<DWORD> cancelCode{0};
  DWORD pendingExit = 0;  // written and read by the thread itself
};

namespace {

std::atomic<DWORD> g_nextThreadId{0x100};
pthread_key_t g_stateKey;
pthread_once_t g_keyOnce = PTHREAD_ONCE_INIT;
thread_local ThreadState* t_state = nullptr;
// Set once the thread is leaving (ExitThread or a terminate): the unwinding must not
// be interrupted by a second exit from a wait that a destructor makes.
thread_local bool t_exiting = false;

DWORD NextThreadId() {
  return g_nextThreadId.fetch_add(4, std::memory_order_relaxed);
}

void DestroyState(void* p) {
  auto* state = static_cast<ThreadState*>(p);
  AbandonOwnedMutexes(state);
  if (t_state == state) t_state = nullptr;
  delete state;
}

void MakeKey() {
  (void)pthread_key_create(&g_stateKey, DestroyState);
}

ThreadState* InstallState(ThreadState* state) {
  pthread_once(&g_keyOnce, MakeKey);
  t_state = state;
  pthread_setspecific(g_stateKey, state);
  return state;
}

struct StartBlock {
  std::shared_ptr<ThreadObject> self;
};

void* ThreadMain(void* arg) {
  std::shared_ptr<ThreadObject> self = std::move(static_cast<StartBlock*>(arg)->self);
  delete static_cast<StartBlock*>(arg);
  auto* state = new ThreadState;
  state->id = self->id;
  state->record = self;
  InstallState(state);

  // Runs when the start routine returns and when ExitThread unwinds the stack.
  struct EndGuard {
    ThreadState* state;
    ThreadObject* self;
    ~EndGuard() {
      AbandonOwnedMutexes(state);
      self->finish(self->pendingExit);
    }
  } guard{state, self.get()};

  self->pendingExit = self->start(self->parameter);
  return nullptr;
}

std::shared_ptr<ThreadObject> ThreadFromHandle(HANDLE handle) {
  std::shared_ptr<Object> object = LookupHandle(handle);
  if (!object || object->type() != ObjectType::Thread) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return std::static_pointer_cast<ThreadObject>(object);
}

}  // namespace

ThreadState* CurrentThreadState() {
  if (t_state) return t_state;
  auto* state = new ThreadState;
  state->id = NextThreadId();
  return InstallState(state);
}

int CurrentCancelFd() {
  if (t_exiting || t_state == nullptr || !t_state->record) return -1;
  return t_state->record->cancelFd;
}

void ExitIfTerminated() {
  if (t_exiting || t_state == nullptr || !t_state->record) return;
  ThreadObject* self = t_state->record.get();
  if (self->cancelRequested.load(std::memory_order_acquire))
    ExitThread(self->cancelCode.load(std::memory_order_relaxed));
}

}  // namespace rackplat

using namespace rackplat;

extern "C" {

HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES attributes, SIZE_T stackSize,
                           LPTHREAD_START_ROUTINE startAddress, LPVOID parameter,
                           DWORD creationFlags, LPDWORD threadId) {
  DWORD status = 0;
  if (FailPointHit(FailPointId::kCreateThread, "", &status)) {
    SetLastError(status);
    return nullptr;
  }
  // The stack size is a reservation here anyway; CREATE_SUSPENDED is not offered.
  if (startAddress == nullptr || (creationFlags & ~STACK_SIZE_PARAM_IS_A_RESERVATION) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  int endFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  int cancelFd = endFd >= 0 ? ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC) : -1;
  if (cancelFd < 0) {
    if (endFd >= 0) ::close(endFd);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  DWORD id = NextThreadId();
  auto self = std::make_shared<ThreadObject>(id, endFd, cancelFd, startAddress, parameter);

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (stackSize != 0) {
    size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    const size_t minimum = static_cast<size_t>(PTHREAD_STACK_MIN);
    size_t size = stackSize < minimum ? minimum : stackSize;
    size = (size + page - 1) / page * page;
    pthread_attr_setstacksize(&attr, size);
  }
  auto* block = new StartBlock{self};
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, ThreadMain, block);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete block;
    SetLastError(rc == EAGAIN ? ERROR_NOT_ENOUGH_MEMORY : ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (threadId) *threadId = id;
  return InsertHandle(std::move(self), THREAD_ALL_ACCESS);
}

void WINAPI ExitThread(DWORD exitCode) {
  ThreadState* state = CurrentThreadState();
  t_exiting = true;
  if (state->record) state->record->pendingExit = exitCode;
  pthread_exit(nullptr);
}

BOOL WINAPI TerminateThread(HANDLE thread, DWORD exitCode) {
  std::shared_ptr<ThreadObject> target = ThreadFromHandle(thread);
  if (!target) return FALSE;
  if (target->ended.load(std::memory_order_acquire)) return TRUE;
  if (target->id == CurrentThreadState()->id) ExitThread(exitCode);
  // The first terminate decides the exit code.
  bool first = false;
  if (target->cancelClaimed.compare_exchange_strong(first, true)) {
    target->cancelCode.store(exitCode, std::memory_order_relaxed);
    target->cancelRequested.store(true, std::memory_order_release);
  }
  uint64_t one = 1;
  (void)::write(target->cancelFd, &one, sizeof one);
  return TRUE;
}

BOOL WINAPI GetExitCodeThread(HANDLE thread, LPDWORD exitCode) {
  if (exitCode == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::shared_ptr<ThreadObject> target = ThreadFromHandle(thread);
  if (!target) return FALSE;
  *exitCode = target->exitCode.load(std::memory_order_acquire);
  return TRUE;
}

DWORD WINAPI GetCurrentProcessId(void) {
  return static_cast<DWORD>(::getpid());
}

BOOL PlatformProcessExists(DWORD processId) {
  if (processId == 0 || processId > static_cast<DWORD>(INT32_MAX)) return FALSE;
  return ::kill(static_cast<pid_t>(processId), 0) == 0 || errno == EPERM;
}

DWORD WINAPI GetCurrentThreadId(void) {
  return CurrentThreadState()->id;
}

}  // extern "C"
