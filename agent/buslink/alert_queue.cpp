// The alert queue and the bus link.
//
// Queue: OnAlert copies the alert into a zeroed heap node before it locks the queue, so
// the queue mutex is held only for the head and tail updates; DequeueAlert unlinks under
// the mutex and copies after. A node's contents are written before it is published and
// read after it is unlinked.
//
// Link: the worker opens and closes the link; the bus library may close it from its
// own thread through OnDispatchStopped, while the worker drains the queue or polls.
// The link guard serialises the two:
//   - the worker marks the link busy under the guard, calls the library without holding
//     it, and clears the mark under the guard when done;
//   - the stop callback takes the guard; when the link is busy it only leaves a stop
//     request for the worker, which closes the link before its own call returns;
//     otherwise it closes the link while holding the guard;
//   - DequeueAlert holds the guard around its use of the queue mutex, so the callback
//     never closes that mutex under the worker's feet;
//   - OnAlert never takes the guard: the library does not call it once
//     remove_alert_handler has returned, so the queue mutex it uses stays open.
// The worker never waits for the guard while it holds the queue mutex, and the callback
// never waits for the worker's library calls, so neither order can deadlock.
#include "buslink/alert_queue.h"

#include <cstdlib>
#include <cstring>

#include "buslink/bus_library.h"

static AlertNode* g_queueHead;
static AlertNode* g_queueTail;
static HANDLE g_queueMutex;
static HANDLE g_alertSignal = ALERT_SIGNAL_NONE;

static HANDLE g_linkGuard = CreateMutexA(nullptr, FALSE, nullptr);
static DWORD g_linkBusy;     // the worker is inside OpenBusLink or CloseBusLink
static DWORD g_stopPending;  // the stop callback came while the link was busy

#define LINK_STATUS_FAILED 0xFFFFFFFFu

// Locking waits without a time-out; only a failed wait fails (an abandoned mutex counts
// as taken).
static bool LockMutex(HANDLE mutex) {
  if (mutex == nullptr) return false;
  DWORD result = WaitForSingleObject(mutex, INFINITE);
  return result == WAIT_OBJECT_0 || result == WAIT_ABANDONED;
}

static void UnlockMutex(HANDLE mutex) {
  ReleaseMutex(mutex);
}

// ---- queue ---------------------------------------------------------------------------

DWORD OnAlert(DWORD length, const BYTE* bytes) {
  if (bytes == nullptr || length == 0) return 0;
  AlertNode* node = (AlertNode*)std::calloc(1, sizeof(AlertNode));
  if (node == nullptr) return 0;
  node->length = length;
  // The node holds 72 bytes whatever length the library gives.
  std::memcpy(node->data, bytes, length < ALERT_NODE_DATA_SIZE ? length : ALERT_NODE_DATA_SIZE);

  HANDLE mutex = g_queueMutex;
  if (!LockMutex(mutex)) {
    std::free(node);
    return 0;
  }
  if (g_queueTail != nullptr) g_queueTail->next = node;
  g_queueTail = node;
  if (g_queueHead == nullptr) g_queueHead = node;
  UnlockMutex(mutex);

  HANDLE signal = g_alertSignal;
  if (signal != ALERT_SIGNAL_NONE) SetEvent(signal);
  return 0;
}

// Unlinks the oldest node under the queue mutex. The caller keeps the queue mutex from
// being closed meanwhile (the link guard, or the link being busy on this thread).
static DWORD TakeAlert(AlertRecord* record) {
  HANDLE mutex = g_queueMutex;
  if (!LockMutex(mutex)) return DEQUEUE_LOCK_FAILED;
  AlertNode* node = g_queueHead;
  if (node != nullptr) {
    g_queueHead = node->next;
    if (g_queueHead == nullptr) g_queueTail = nullptr;
  }
  UnlockMutex(mutex);

  if (node == nullptr) return DEQUEUE_EMPTY;
  if (record != nullptr) {
    record->length = node->length;
    std::memcpy(record->data, node->data, ALERT_RECORD_DATA_SIZE);
  }
  std::free(node);
  return DEQUEUE_TAKEN;
}

DWORD DequeueAlert(AlertRecord* record) {
  HANDLE guard = g_linkGuard;
  bool guarded = LockMutex(guard);
  DWORD result = TakeAlert(record);
  if (guarded) UnlockMutex(guard);
  return result;
}

// ---- intake --------------------------------------------------------------------------

DWORD OpenAlertIntake(DWORD* alertHandler) {
  // A second registration would deliver every alert twice, and a second mutex would
  // leave OnAlert and DequeueAlert locking different ones.
  if (*alertHandler != 0 && g_queueMutex != nullptr) return 0;

  HANDLE mutex = CreateMutexA(nullptr, FALSE, nullptr);
  if (mutex == nullptr) {
    *alertHandler = 0;
    return LINK_STATUS_FAILED;
  }
  g_queueMutex = mutex;  // before the library can call OnAlert
  DWORD handle = IpmbSetupAlertHandler(OnAlert);
  if (handle == 0) {
    g_queueMutex = nullptr;
    CloseHandle(mutex);
    *alertHandler = 0;
    return LINK_STATUS_FAILED;
  }
  *alertHandler = handle;
  return 0;
}

DWORD CloseAlertIntake(DWORD* alertHandler) {
  DWORD result = IpmbRemoveAlertHandler(*alertHandler);
  while (DequeueAlert(nullptr) == DEQUEUE_TAKEN) {
  }
  // The handler is gone and the caller holds the link, so nobody else touches the queue:
  // what a failed lock left behind is freed without it.
  while (g_queueHead != nullptr) {
    AlertNode* node = g_queueHead;
    g_queueHead = node->next;
    std::free(node);
  }
  g_queueTail = nullptr;
  if (g_queueMutex != nullptr) {
    CloseHandle(g_queueMutex);
    g_queueMutex = nullptr;
  }
  *alertHandler = 0;
  return result;
}

// ---- link ----------------------------------------------------------------------------

// Closes the intake and stops the dispatch client; the caller holds the link (the guard,
// or the busy mark).
static DWORD CloseLink(AgentContext* ctx) {
  DWORD status = 0;
  if (ctx->alertHandler != 0) {
    status = CloseAlertIntake(&ctx->alertHandler);
    g_alertSignal = ALERT_SIGNAL_NONE;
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
  // Without the guard the stop callback could not be kept from the worker: the link
  // stays closed and the next poll tries again.
  if (!BeginLinkWork()) return LINK_STATUS_FAILED;

  DWORD result = IpmbStartDispatchClient(OnDispatchStopped);
  if (result == 0) {
    ctx->linkOpen = 1;
    // The signal is in place before the handler is registered, so the first alert
    // already wakes the worker.
    g_alertSignal = ctx->alertEvent;
    result = OpenAlertIntake(&ctx->alertHandler);
  }
  EndLinkWork(ctx);
  return result;
}

DWORD CloseBusLink(AgentContext* ctx) {
  if (!BeginLinkWork()) return CloseLink(ctx);
  DWORD status = CloseLink(ctx);
  EndLinkWork(ctx);
  return status;
}

DWORD OnDispatchStopped(void) {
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
