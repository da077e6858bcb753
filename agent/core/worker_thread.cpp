// The worker-thread check. workerThreadId is read and written as one atomic word: the
// worker may check before StartAgent has published its id (it then reads 0 and passes).
#include "core/worker_thread.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

DWORD PublishedWorkerThreadId(const AgentContext* context) {
  // atomic_ref needs a modifiable object; the load changes nothing.
  DWORD& word = const_cast<AgentContext*>(context)->workerThreadId;
  return std::atomic_ref<DWORD>(word).load(std::memory_order_acquire);
}

void PublishWorkerThreadId(AgentContext* context, DWORD threadId) {
  std::atomic_ref<DWORD>(context->workerThreadId).store(threadId, std::memory_order_release);
}

void CheckWorkerThread(const AgentContext* context, const char* operation) {
  DWORD worker = PublishedWorkerThreadId(context);
  if (worker == 0 || worker == GetCurrentThreadId()) return;
  // Another thread: wrong only while that worker still runs. Only a thread other than
  // the worker reads workerThread, which the host thread writes before it publishes the id.
  DWORD exitCode = 0;
  if (context->workerThread == nullptr || !GetExitCodeThread(context->workerThread, &exitCode) ||
      exitCode != STILL_ACTIVE) {
    return;
  }
  std::fprintf(stderr, "rackagent: %s called on thread %u while worker %u runs\n", operation,
               (unsigned)GetCurrentThreadId(), (unsigned)worker);
  std::abort();
}
