// The bus link: the dispatch client and the alert intake, opened and closed together.
//
// The worker opens and closes the link; the bus library may close it from its own
// thread through OnDispatchStopped, while the worker drains the queue or polls. The link
// guard serialises the two:
//   - the worker marks the link busy under the guard, calls the library without holding
//     it, and clears the mark under the guard when done;
//   - the stop callback takes the guard; when the link is busy it only leaves a stop
//     request for the worker, which closes the link before its own call returns;
//     otherwise it closes the link while holding the guard;
//   - DequeueAlert holds the guard around its use of the queue, so the callback never
//     closes the intake under the worker's feet.
// The worker takes no other lock under the guard, and the callback never waits for the
// worker's library calls, so neither order can deadlock.
#include "buslink/bus_link.h"

#include "buslink/bus_library.h"
#include "buslink/mutex_lock.h"
#include "core/worker_thread.h"

static HANDLE g_linkGuard = CreateMutexA(nullptr, FALSE, nullptr);
static DWORD g_linkBusy;     // the worker is inside OpenBusLink or CloseBusLink
static DWORD g_stopPending;  // the stop callback came while the link was busy

#define LINK_STATUS_FAILED 0xFFFFFFFFu

DWORD DequeueAlert(AlertRecord* record) {
  HANDLE guard = g_linkGuard;
  bool guarded = LockMutex(guard);
  DWORD result = TakeAlert(record);
  if (guarded) UnlockMutex(guard);
  return result;
}

bool AlertsQueued(void) {
  HANDLE guard = g_linkGuard;
  bool guarded = LockMutex(guard);
  bool queued = QueueHoldsAlert();
  if (guarded) UnlockMutex(guard);
  return queued;
}

// ---- link ----------------------------------------------------------------------------

// Closes the intake and stops the dispatch client; the caller holds the link (the guard,
// or the busy mark).
static DWORD CloseLink(AgentContext* ctx) {
  DWORD status = 0;
  if (ctx->alertHandler != 0) {
    status = CloseAlertIntake(&ctx->alertHandler);
    SetAlertSignal(ALERT_SIGNAL_NONE);
  }
  if (ctx->linkOpen != 0) {
    ctx->linkOpen = 0;
    status = IpmbStopDispatchClient();
  }
  return status;
}

// Marks the link busy for the worker; waits while the stop callback closes it. False
// when there is no guard.
static bool BeginLinkWork(void) {
  if (g_linkGuard == nullptr) g_linkGuard = CreateMutexA(nullptr, FALSE, nullptr);
  if (!LockMutex(g_linkGuard)) return false;
  g_linkBusy = 1;
  UnlockMutex(g_linkGuard);
  return true;
}

// Clears the busy mark, first carrying out every stop that came meanwhile.
static void EndLinkWork(AgentContext* ctx) {
  for (;;) {
    if (!LockMutex(g_linkGuard)) return;
    if (g_stopPending == 0) {
      g_linkBusy = 0;
      UnlockMutex(g_linkGuard);
      return;
    }
    g_stopPending = 0;
    UnlockMutex(g_linkGuard);
    CloseLink(ctx);
  }
}

DWORD OpenBusLink(AgentContext* ctx) {
  ASSERT_WORKER_THREAD(ctx);
  // Without the guard the stop callback could not be kept from the worker: the link
  // stays closed and the next poll tries again.
  if (!BeginLinkWork()) return LINK_STATUS_FAILED;

  DWORD result = IpmbStartDispatchClient(OnDispatchStopped);
  if (result == 0) {
    ctx->linkOpen = 1;
    // The signal is in place before the handler is registered, so the first alert
    // already wakes the worker.
    SetAlertSignal(ctx->alertEvent);
    result = OpenAlertIntake(&ctx->alertHandler);
  }
  EndLinkWork(ctx);
  return result;
}

DWORD CloseBusLink(AgentContext* ctx) {
  ASSERT_WORKER_THREAD(ctx);
  if (!BeginLinkWork()) return CloseLink(ctx);
  DWORD status = CloseLink(ctx);
  EndLinkWork(ctx);
  return status;
}

uint32_t OnDispatchStopped(void) {
  AgentContext* ctx = TheAgentContext();
  if (!LockMutex(g_linkGuard)) return LINK_STATUS_FAILED;
  DWORD status = 0;
  if (g_linkBusy != 0) {
    g_stopPending = 1;
  } else {
    status = CloseLink(ctx);
  }
  UnlockMutex(g_linkGuard);
  return status;
}

DWORD IsBusLinkOpen(AgentContext* ctx) {
  if (!LockMutex(g_linkGuard)) return ctx->linkOpen;
  DWORD open = ctx->linkOpen;
  UnlockMutex(g_linkGuard);
  return open;
}
