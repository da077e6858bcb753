// The check that an operation documented as worker-only runs on the worker. The context
// names its worker by workerThreadId, which StartAgent publishes once the thread exists
// and clears before it creates another. An operation called on any other thread while
// that worker runs is a fault: the poll image, the model and the link have no lock.
//
// Debug and sanitizer builds check (and abort with the operation's name); release
// builds (NDEBUG) compile the check away. Without a worker (0, as in unit tests that
// drive the steps themselves) every thread may call.
#ifndef RACK_CORE_WORKER_THREAD_H
#define RACK_CORE_WORKER_THREAD_H

#include "core/agent_context.h"
#include "rack_platform.h"

// The worker's thread id as last published, or 0.
DWORD PublishedWorkerThreadId(const AgentContext* context);
void PublishWorkerThreadId(AgentContext* context, DWORD threadId);

// Aborts when called on another thread than the context's running worker.
void CheckWorkerThread(const AgentContext* context, const char* operation);

#ifdef NDEBUG
#define ASSERT_WORKER_THREAD(context) ((void)0)
#else
#define ASSERT_WORKER_THREAD(context) CheckWorkerThread(context, __func__)
#endif

#endif
