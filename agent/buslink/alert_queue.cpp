// The alert queue and its intake: a FIFO of heap nodes under the queue mutex.
//
// OnAlert copies the alert into a zeroed node before it locks the queue, so the mutex
// is held only for the head and tail updates; TakeAlert unlinks the head under the
// mutex and copies after. A node's contents are written before it is linked and read
// after it is unlinked, so neither needs the lock. Every alert sets the alert signal:
// an alert that comes while the worker drains is taken by that drain, and the wake-up
// it leaves behind finds the queue empty, which is how the worker learns that a burst
// is over. OnAlert never takes the link guard: the library does not call it once
// remove_alert_handler has returned, so the queue mutex it uses stays open.
#include "buslink/alert_queue.h"

#include <cassert>
#include <cstdlib>
#include <cstring>

#include "buslink/bus_library.h"
#include "buslink/mutex_lock.h"

static AlertNode* g_queueHead;
static AlertNode* g_queueTail;
static DWORD g_queueLength;    // nodes between head and tail, under the queue mutex
static DWORD g_droppedAlerts;  // atomic: dropped for newer ones since the last take
static HANDLE g_queueMutex;
static HANDLE g_alertSignal = ALERT_SIGNAL_NONE;

#define INTAKE_STATUS_FAILED 0xFFFFFFFFu

// ---- queue ---------------------------------------------------------------------------

// Unlinks the head; the caller holds the queue mutex. Null when the queue is empty.
static AlertNode* UnlinkHead(void) {
  // Head and tail are null together: the queue is empty or holds head to tail.
  assert((g_queueHead == nullptr) == (g_queueTail == nullptr));
  AlertNode* node = g_queueHead;
  if (node == nullptr) return nullptr;
  g_queueHead = node->next;
  if (g_queueHead == nullptr) g_queueTail = nullptr;
  --g_queueLength;
  return node;
}

uint32_t OnAlert(uint32_t length, const uint8_t* bytes) {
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
  // A full queue drops its oldest alert for the new one.
  AlertNode* dropped = g_queueLength >= ALERT_QUEUE_LIMIT ? UnlinkHead() : nullptr;
  if (g_queueTail != nullptr) g_queueTail->next = node;
  g_queueTail = node;
  if (g_queueHead == nullptr) g_queueHead = node;
  ++g_queueLength;
  UnlockMutex(mutex);
  if (dropped != nullptr) {
    std::free(dropped);
    __atomic_add_fetch(&g_droppedAlerts, 1, __ATOMIC_RELAXED);
  }

  HANDLE signal = g_alertSignal;
  if (signal != ALERT_SIGNAL_NONE) SetEvent(signal);
  return 0;
}

DWORD TakeAlert(AlertRecord* record) {
  HANDLE mutex = g_queueMutex;
  if (!LockMutex(mutex)) return DEQUEUE_LOCK_FAILED;
  AlertNode* node = UnlinkHead();
  UnlockMutex(mutex);

  if (node == nullptr) return DEQUEUE_EMPTY;
  if (record != nullptr) {
    record->length = node->length;
    std::memcpy(record->data, node->data, ALERT_RECORD_DATA_SIZE);
  }
  std::free(node);
  return DEQUEUE_TAKEN;
}

void SetAlertSignal(HANDLE signal) {
  g_alertSignal = signal;
}

bool QueueHoldsAlert(void) {
  HANDLE mutex = g_queueMutex;
  if (!LockMutex(mutex)) return false;
  bool queued = g_queueHead != nullptr;
  UnlockMutex(mutex);
  return queued;
}

DWORD TakeDroppedAlertCount(void) {
  return __atomic_exchange_n(&g_droppedAlerts, 0u, __ATOMIC_RELAXED);
}

// ---- intake --------------------------------------------------------------------------

DWORD OpenAlertIntake(DWORD* alertHandler) {
  // A second registration would deliver every alert twice, and a second mutex would
  // leave OnAlert and DequeueAlert locking different ones.
  if (*alertHandler != 0 && g_queueMutex != nullptr) return 0;

  HANDLE mutex = CreateMutexA(nullptr, FALSE, nullptr);
  if (mutex == nullptr) {
    *alertHandler = 0;
    return INTAKE_STATUS_FAILED;
  }
  g_queueMutex = mutex;  // before the library can call OnAlert
  DWORD handle = IpmbSetupAlertHandler(OnAlert);
  if (handle == 0) {
    g_queueMutex = nullptr;
    CloseHandle(mutex);
    *alertHandler = 0;
    return INTAKE_STATUS_FAILED;
  }
  *alertHandler = handle;
  return 0;
}

DWORD CloseAlertIntake(DWORD* alertHandler) {
  DWORD result = IpmbRemoveAlertHandler(*alertHandler);
  while (TakeAlert(nullptr) == DEQUEUE_TAKEN) {
  }
  // The handler is gone and the caller holds the link, so nobody else touches the queue:
  // what a failed lock left behind is freed without it.
  while (AlertNode* node = UnlinkHead()) std::free(node);
  if (g_queueMutex != nullptr) {
    CloseHandle(g_queueMutex);
    g_queueMutex = nullptr;
  }
  *alertHandler = 0;
  return result;
}
