// The alert queue and its intake.
//
// OnAlert fills a node and pushes it onto the pending stack, one atomic word holding
// the newest node, each node linking the one before it. The producers take turns by an
// atomic flag (the library calls from one thread, so it is never found taken); a second
// producer that finds it taken waits for it holding the queue mutex, so that at most one
// producer spins while the others sleep on the mutex. The taker takes neither: it takes
// the whole stack at once with one exchange, and hands the batch out oldest first
// without writing to its nodes. So the library's thread and the worker share no lock
// and meet on one word, once per batch.
// The word holds the taker's mark instead of a node while the taker found nothing since
// the last signal; the alert that replaces the mark sets the alert signal, and only it:
// until the taker finds nothing it takes again before it waits, and the alerts behind
// the first are taken with it. OnAlert never takes the link guard: the library does not
// call it once remove_alert_handler has returned, so the queue mutex stays open.
//
// Nodes are recycled: the taker gives a batch it is done with back onto a second stack
// with one exchange, which the producers take whole when they run out, so that an alert
// allocates nothing once enough nodes are in use, and no node is freed on the worker's
// thread for the library's thread to allocate again. A node's contents are written
// before the push that publishes it and read after the exchange that takes it.
//
// The bound: every node carries its place in the arrival order. The producers know
// where the pending stack starts, so a push that leaves more than ALERT_QUEUE_LIMIT
// alerts pending counts the oldest pending one as dropped at once, as a full FIFO drops
// its oldest for the new one, and the taker skips the nodes with ALERT_QUEUE_LIMIT newer
// alerts in the same stack. A stack that reaches twice the bound is cut back to the
// bound by the producer, so the memory stays bounded while the taker does not look. A
// node of the batch with ALERT_QUEUE_LIMIT newer alerts behind it is one the full queue
// would have dropped for a newer one, so the taker drops and counts it instead of
// handing it out. The queue thus hands out the same alerts, in the same order, as one
// FIFO that drops its oldest beyond the bound.
#include "buslink/alert_queue.h"

#include <cassert>
#include <cstdlib>
#include <cstring>

#include "buslink/bus_library.h"
#include "buslink/mutex_lock.h"

// What the producers keep, each in its turn.
struct alignas(64) AlertProducer {
  int turn;              // atomic: 1 while a producer has its turn
  uint64_t serial;       // the newest alert's serial
  uint64_t stackOldest;  // the serial of the oldest node of the pending stack
  AlertNode* spare;      // nodes to fill, linked by next
};
// The pending stack and the nodes given back: written by producers and taker alike.
struct alignas(64) AlertStacks {
  AlertNode* pending;  // atomic: the newest pending node, null, or &g_takerWaits
  AlertNode* given;    // atomic: nodes given back by the taker, linked by next
};
// The taker's own. The batch is the stack as taken (still linked newest first, from
// top to bottom) and, oldest last, the nodes it is to hand out; at most the bound of
// them are current when taken.
struct alignas(64) AlertBatch {
  AlertNode* top;
  AlertNode* bottom;
  AlertNode* nodes[ALERT_QUEUE_LIMIT];  // newest first
  DWORD left;                           // nodes[left - 1] is handed out next
};
// Written by the taker, read by the producers (atomic): the serial of the oldest node of
// the last batch taken, or 0. And the newest serial, written by a producer only once it
// makes that node stale, so that the two sides share no written line while the queue is
// far from full; read by the taker.
struct alignas(64) AlertArrivals {
  uint64_t batchOldest;
  uint64_t newest;
};
static AlertProducer g_producer;  // in a producer's turn (turn itself atomic)
static AlertStacks g_stacks;
static AlertBatch g_batch;  // the taker's own
static AlertArrivals g_arrivals;
static AlertNode g_takerWaits;  // its address is the taker's mark
static DWORD g_droppedAlerts;   // atomic: dropped for newer ones since the last take
static HANDLE g_queueMutex;
static HANDLE g_alertSignal = ALERT_SIGNAL_NONE;

#define INTAKE_STATUS_FAILED 0xFFFFFFFFu

static bool IsNode(AlertNode* top) {
  return top != nullptr && top != &g_takerWaits;
}

static void CountDropped(void) {
  __atomic_add_fetch(&g_droppedAlerts, 1, __ATOMIC_RELAXED);
}

// ---- producers -----------------------------------------------------------------------

static bool TryTurn(void) {
  return __atomic_exchange_n(&g_producer.turn, 1, __ATOMIC_ACQUIRE) == 0;
}

// False when the queue mutex could not be taken: the alert is then not queued.
static bool BeginTurn(HANDLE mutex) {
  if (TryTurn()) return true;
  if (!LockMutex(mutex)) return false;
  // The producer whose turn it is holds no lock and is done within a few instructions.
  while (!TryTurn()) Sleep(0);
  UnlockMutex(mutex);
  return true;
}

static void EndTurn(void) {
  __atomic_store_n(&g_producer.turn, 0, __ATOMIC_RELEASE);
}

// A node to fill: a spare one, one the taker gave back, or a new one.
static AlertNode* SpareNode(void) {
  if (g_producer.spare == nullptr)
    g_producer.spare = __atomic_exchange_n(&g_stacks.given, nullptr, __ATOMIC_ACQUIRE);
  AlertNode* node = g_producer.spare;
  if (node == nullptr) return (AlertNode*)std::malloc(sizeof(AlertNode));
  AlertNode* next = node->next;
  g_producer.spare = next;
  // The taker read the next node last: its lines are asked for now, for writing, so
  // that the next alert does not wait for them.
  if (next != nullptr) {
    __builtin_prefetch(next, 1);
    __builtin_prefetch((const char*)next + sizeof(AlertNode) - 1, 1);
  }
  return node;
}

// The rest of the node is zeroed: a record carries 69 bytes whatever the length.
static void FillNode(AlertNode* node, DWORD length, const BYTE* bytes) {
  DWORD kept = length < ALERT_NODE_DATA_SIZE ? length : ALERT_NODE_DATA_SIZE;
  node->length = length;
  std::memcpy(node->data, bytes, kept);
  std::memset(node->data + kept, 0, ALERT_NODE_DATA_SIZE - kept);
}

// Pushes the chain first..last (linked newest first) onto the pending stack; returns
// what the stack held before: a node, null, or the taker's mark. The chain is the
// taker's once pushed (it may hand it out and give it back at once): not read after.
static AlertNode* PushPending(AlertNode* first, AlertNode* last) {
  AlertNode* top = __atomic_load_n(&g_stacks.pending, __ATOMIC_RELAXED);
  do {
    last->next = IsNode(top) ? top : nullptr;
  } while (!__atomic_compare_exchange_n(&g_stacks.pending, &top, first, true, __ATOMIC_RELEASE,
                                        __ATOMIC_RELAXED));
  return top;
}

// The stack the taker has not taken reached twice the bound: it keeps the newest
// ALERT_QUEUE_LIMIT, the rest (counted already) become spare. True when the chain put
// back replaced the taker's mark.
static bool CutPendingStack(AlertNode* newest) {
  AlertNode* expected = newest;
  if (!__atomic_compare_exchange_n(&g_stacks.pending, &expected, nullptr, false, __ATOMIC_ACQUIRE,
                                   __ATOMIC_RELAXED))
    return false;  // the taker took it meanwhile
  AlertNode* last = newest;
  for (DWORD i = 1; i < ALERT_QUEUE_LIMIT; ++i) last = last->next;
  AlertNode* stale = last->next;
  AlertNode* staleLast = stale;
  while (staleLast->next != nullptr) staleLast = staleLast->next;
  staleLast->next = g_producer.spare;
  g_producer.spare = stale;
  g_producer.stackOldest = newest->serial - (ALERT_QUEUE_LIMIT - 1);
  return PushPending(newest, last) == &g_takerWaits;
}

DWORD OnAlert(DWORD length, const BYTE* bytes) {
  if (bytes == nullptr || length == 0) return 0;
  HANDLE mutex = g_queueMutex;
  if (mutex == nullptr || !BeginTurn(mutex)) return 0;
  AlertNode* node = SpareNode();
  if (node == nullptr) {
    EndTurn();
    return 0;
  }
  FillNode(node, length, bytes);
  uint64_t serial = node->serial = ++g_producer.serial;
  uint64_t batchOldest = __atomic_load_n(&g_arrivals.batchOldest, __ATOMIC_RELAXED);
  if (batchOldest != 0 && serial - batchOldest >= ALERT_QUEUE_LIMIT)
    __atomic_store_n(&g_arrivals.newest, serial, __ATOMIC_RELAXED);
  AlertNode* before = PushPending(node, node);
  bool wake = before == &g_takerWaits;
  if (!IsNode(before)) g_producer.stackOldest = serial;  // a new stack
  uint64_t pending = serial - g_producer.stackOldest + 1;
  if (pending > ALERT_QUEUE_LIMIT) CountDropped();  // the oldest pending one
  if (pending >= 2 * ALERT_QUEUE_LIMIT) wake = CutPendingStack(node) || wake;
  EndTurn();

  HANDLE signal = g_alertSignal;
  if (wake && signal != ALERT_SIGNAL_NONE) SetEvent(signal);
  return 0;
}

// ---- taker ---------------------------------------------------------------------------

// Drops, and counts, the oldest nodes of the batch that have ALERT_QUEUE_LIMIT newer
// alerts behind them.
static void DropStaleBatchNodes(void) {
  if (g_batch.left == 0) return;
  uint64_t newest = __atomic_load_n(&g_arrivals.newest, __ATOMIC_RELAXED);
  while (g_batch.left != 0) {
    uint64_t serial = g_batch.nodes[g_batch.left - 1]->serial;
    if (newest < serial || newest - serial < ALERT_QUEUE_LIMIT) break;
    --g_batch.left;
    CountDropped();
  }
}

// Gives the batch, handed out whole, back to the producers.
static void GiveBatchBack(void) {
  if (g_batch.top == nullptr) return;
  AlertNode* given = __atomic_load_n(&g_stacks.given, __ATOMIC_RELAXED);
  do {
    g_batch.bottom->next = given;
  } while (!__atomic_compare_exchange_n(&g_stacks.given, &given, g_batch.top, true,
                                        __ATOMIC_RELEASE, __ATOMIC_RELAXED));
  g_batch.top = g_batch.bottom = nullptr;
}

// Takes the pending stack as the batch; false when nothing was pending, and then the
// mark is left for the next producer.
static bool TakePending(void) {
  AlertNode* top = __atomic_load_n(&g_stacks.pending, __ATOMIC_ACQUIRE);
  if (top == &g_takerWaits) return false;
  top = __atomic_exchange_n(&g_stacks.pending, nullptr, __ATOMIC_ACQUIRE);
  if (top == nullptr) {
    AlertNode* expected = nullptr;
    if (__atomic_compare_exchange_n(&g_stacks.pending, &expected, &g_takerWaits, false,
                                    __ATOMIC_RELAXED, __ATOMIC_RELAXED))
      return false;
    top = __atomic_exchange_n(&g_stacks.pending, nullptr, __ATOMIC_ACQUIRE);  // just pushed
  }
  // The nodes with ALERT_QUEUE_LIMIT newer ones in the same stack were counted when the
  // newer came; they are skipped, and given back with the rest.
  g_batch.top = top;
  DWORD count = 0;
  AlertNode* node = top;
  for (;;) {
    if (count < ALERT_QUEUE_LIMIT) g_batch.nodes[count++] = node;
    if (node->next == nullptr) break;
    node = node->next;
  }
  g_batch.bottom = node;
  g_batch.left = count;
  __atomic_store_n(&g_arrivals.batchOldest, g_batch.nodes[count - 1]->serial, __ATOMIC_RELAXED);
  return true;
}

// Hands out the oldest node of the batch; an empty batch is given back and the pending
// stack is taken first. Copies after the node is the taker's.
DWORD TakeAlert(AlertRecord* record) {
  if (g_queueMutex == nullptr) return DEQUEUE_LOCK_FAILED;
  DropStaleBatchNodes();
  if (g_batch.left == 0) {
    GiveBatchBack();
    if (!TakePending()) {
      __atomic_store_n(&g_arrivals.batchOldest, 0, __ATOMIC_RELAXED);
      return DEQUEUE_EMPTY;
    }
  }
  AlertNode* node = g_batch.nodes[--g_batch.left];
  if (record != nullptr) {
    record->length = node->length;
    std::memcpy(record->data, node->data, ALERT_RECORD_DATA_SIZE);
  }
  return DEQUEUE_TAKEN;
}

void SetAlertSignal(HANDLE signal) {
  g_alertSignal = signal;
}

bool QueueHoldsAlert(void) {
  if (g_queueMutex == nullptr) return false;
  DropStaleBatchNodes();
  return g_batch.left != 0 || IsNode(__atomic_load_n(&g_stacks.pending, __ATOMIC_ACQUIRE));
}

DWORD TakeDroppedAlertCount(void) {
  return __atomic_exchange_n(&g_droppedAlerts, 0u, __ATOMIC_RELAXED);
}

// ---- intake --------------------------------------------------------------------------

DWORD OpenAlertIntake(DWORD* alertHandler) {
  // A second registration would deliver every alert twice, and a second mutex would
  // leave two producers pushing unordered.
  if (*alertHandler != 0 && g_queueMutex != nullptr) return 0;

  HANDLE mutex = CreateMutexA(nullptr, FALSE, nullptr);
  if (mutex == nullptr) {
    *alertHandler = 0;
    return INTAKE_STATUS_FAILED;
  }
  // Nothing was taken yet: the first alert wakes the taker.
  __atomic_store_n(&g_stacks.pending, &g_takerWaits, __ATOMIC_RELAXED);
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

static void FreeNodes(AlertNode* list) {
  while (list != nullptr) {
    AlertNode* node = list;
    list = node->next;
    std::free(node);
  }
}

DWORD CloseAlertIntake(DWORD* alertHandler) {
  DWORD result = IpmbRemoveAlertHandler(*alertHandler);
  // The handler is gone and the caller holds the link, so nobody else touches the queue.
  // Nodes of the batch that the full queue would have dropped count as dropped (those
  // of the pending stack were counted as they came); the rest is discarded.
  DropStaleBatchNodes();
  g_batch.left = 0;
  GiveBatchBack();
  AlertNode* pending = __atomic_exchange_n(&g_stacks.pending, nullptr, __ATOMIC_ACQUIRE);
  FreeNodes(IsNode(pending) ? pending : nullptr);
  FreeNodes(__atomic_exchange_n(&g_stacks.given, nullptr, __ATOMIC_ACQUIRE));
  FreeNodes(g_producer.spare);
  g_producer.spare = nullptr;
  __atomic_store_n(&g_arrivals.batchOldest, 0, __ATOMIC_RELAXED);
  if (g_queueMutex != nullptr) {
    CloseHandle(g_queueMutex);
    g_queueMutex = nullptr;
  }
  *alertHandler = 0;
  return result;
}
