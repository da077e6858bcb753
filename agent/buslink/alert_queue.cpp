// The alert queue and its intake.
//
// OnAlert copies the alert into a zeroed heap node before it locks the queue, so the
// queue mutex is held only for the tail update. The taker moves the whole queue into
// its own batch under one lock and then hands the batch out node by node without it,
// so the library's thread meets the mutex taken once per batch, not once per alert.
// A node's contents are written before it is published and read after it is taken.
// OnAlert never takes the link guard: the library does not call it once
// remove_alert_handler has returned, so the queue mutex it uses stays open. It sets the
// alert signal only for the first alert after the taker found nothing: until then the
// taker is still handing out or about to take, and empties the queue before it waits.
//
// The bound counts the batch too: every node carries its place in the arrival order,
// and a node of the batch with ALERT_QUEUE_LIMIT newer alerts behind it is one the
// full queue would have dropped for a newer one, so the taker drops and counts it
// instead of handing it out. The queue thus hands out the same alerts, in the same
// order, as one FIFO that drops its oldest beyond the bound.
#include "buslink/alert_queue.h"

#include <cassert>
#include <cstdlib>
#include <cstring>

#include "buslink/bus_library.h"
#include "buslink/mutex_lock.h"

// The queue, the taker's batch and the newest serial the taker needs to see each on a
// cache line of its own: the taker's steps through the batch do not take the queue's
// line away from the library's thread.
struct alignas(64) AlertQueue {
  AlertNode* head;
  AlertNode* tail;
  DWORD length;          // nodes between head and tail
  uint64_t serial;       // the newest alert's serial
  uint64_t batchOldest;  // the serial of the oldest node of the last batch taken, or 0
  bool takerWaits;       // the taker found nothing since the last signal
};
struct alignas(64) AlertBatch {
  AlertNode* head;  // taken from the queue, oldest first
};
// The newest serial, written (under the queue mutex) only once it makes the oldest node
// of the batch stale, so the queue's producer and its taker share no written line while
// the queue is far from full; read by the taker without the mutex (atomic).
struct alignas(64) AlertArrivals {
  uint64_t newest;
};
static AlertQueue g_queue;  // under the queue mutex
static AlertBatch g_batch;  // the taker's own
static AlertArrivals g_arrivals;
static DWORD g_droppedAlerts;  // atomic: dropped for newer ones since the last take
static HANDLE g_queueMutex;
static HANDLE g_alertSignal = ALERT_SIGNAL_NONE;

#define INTAKE_STATUS_FAILED 0xFFFFFFFFu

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
  // Head and tail are null together: the queue is empty or holds head to tail.
  assert((g_queue.head == nullptr) == (g_queue.tail == nullptr));
  AlertNode* dropped = nullptr;
  if (g_queue.length >= ALERT_QUEUE_LIMIT && g_queue.head != nullptr) {
    dropped = g_queue.head;
    g_queue.head = dropped->next;
    if (g_queue.head == nullptr) g_queue.tail = nullptr;
    --g_queue.length;
  }
  node->serial = ++g_queue.serial;
  if (g_queue.batchOldest != 0 && node->serial - g_queue.batchOldest >= ALERT_QUEUE_LIMIT)
    __atomic_store_n(&g_arrivals.newest, node->serial, __ATOMIC_RELAXED);
  // Only the alert that finds the taker waiting sets the signal: while the taker holds a
  // batch, it takes this queue before it finds nothing, and the alerts behind the first
  // one after that are taken with it.
  bool wake = g_queue.takerWaits;
  g_queue.takerWaits = false;
  if (g_queue.tail != nullptr) g_queue.tail->next = node;
  g_queue.tail = node;
  if (g_queue.head == nullptr) g_queue.head = node;
  ++g_queue.length;
  UnlockMutex(mutex);
  if (dropped != nullptr) {
    std::free(dropped);
    __atomic_add_fetch(&g_droppedAlerts, 1, __ATOMIC_RELAXED);
  }

  HANDLE signal = g_alertSignal;
  if (wake && signal != ALERT_SIGNAL_NONE) SetEvent(signal);
  return 0;
}

// Drops, and counts, the nodes at the head of the batch that have ALERT_QUEUE_LIMIT
// newer alerts behind them.
static void DropStaleBatchNodes(void) {
  if (g_batch.head == nullptr) return;
  uint64_t newest = __atomic_load_n(&g_arrivals.newest, __ATOMIC_RELAXED);
  while (g_batch.head != nullptr && newest >= g_batch.head->serial &&
         newest - g_batch.head->serial >= ALERT_QUEUE_LIMIT) {
    AlertNode* node = g_batch.head;
    g_batch.head = node->next;
    std::free(node);
    __atomic_add_fetch(&g_droppedAlerts, 1, __ATOMIC_RELAXED);
  }
}

// Hands out the oldest node of the batch; an empty batch first takes the whole queue
// under the queue mutex. Copies after the node is the taker's.
DWORD TakeAlert(AlertRecord* record) {
  HANDLE mutex = g_queueMutex;
  if (mutex == nullptr) return DEQUEUE_LOCK_FAILED;
  DropStaleBatchNodes();
  if (g_batch.head == nullptr) {
    if (!LockMutex(mutex)) return DEQUEUE_LOCK_FAILED;
    assert((g_queue.head == nullptr) == (g_queue.tail == nullptr));
    // The queue holds at most ALERT_QUEUE_LIMIT nodes, all of them current when taken.
    g_batch.head = g_queue.head;
    g_queue.batchOldest = g_queue.head != nullptr ? g_queue.head->serial : 0;
    g_queue.head = g_queue.tail = nullptr;
    g_queue.length = 0;
    if (g_batch.head == nullptr) g_queue.takerWaits = true;
    UnlockMutex(mutex);
  }

  AlertNode* node = g_batch.head;
  if (node == nullptr) return DEQUEUE_EMPTY;
  g_batch.head = node->next;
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
  if (mutex == nullptr) return false;
  DropStaleBatchNodes();
  if (g_batch.head != nullptr) return true;
  if (!LockMutex(mutex)) return false;
  bool queued = g_queue.head != nullptr;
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
  g_queue.takerWaits = true;  // nothing was taken yet: the first alert wakes the taker
  g_queueMutex = mutex;       // before the library can call OnAlert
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

static void FreeNodes(AlertNode** list) {
  while (*list != nullptr) {
    AlertNode* node = *list;
    *list = node->next;
    std::free(node);
  }
}

DWORD CloseAlertIntake(DWORD* alertHandler) {
  DWORD result = IpmbRemoveAlertHandler(*alertHandler);
  // The handler is gone and the caller holds the link, so nobody else touches the queue.
  // Nodes of the batch that the full queue would have dropped count as dropped; the
  // rest is discarded.
  DropStaleBatchNodes();
  FreeNodes(&g_batch.head);
  FreeNodes(&g_queue.head);
  g_queue.tail = nullptr;
  g_queue.length = 0;
  g_queue.batchOldest = 0;
  if (g_queueMutex != nullptr) {
    CloseHandle(g_queueMutex);
    g_queueMutex = nullptr;
  }
  *alertHandler = 0;
  return result;
}
