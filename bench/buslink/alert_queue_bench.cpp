// The cost of OnAlert, the bus library thread's share of an alert: one producer queues
// while a worker waits on the alert event and drains, so the queue mutex is contended
// as in the agent; beside it, in the same repetition, a plain C floor doing the least
// such an intake can do. Also the uncontended round trip of one alert in and out.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "buslink/alert_queue.h"
#include "buslink/bus_link.h"
#include "core/agent_context.h"
#include "fakebus.h"

namespace {

bool OpenLink() {
  static bool open = [] {
    ::setenv("RACKAGENT_LIBRARY_PATH", FAKEBUS_DIR, 1);
    AgentContext* ctx = TheAgentContext();
    ctx->alertEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    return ctx->alertEvent != nullptr && OpenBusLink(ctx) == 0;
  }();
  return open;
}

// The floor: what an intake of this kind cannot do without, in plain C. The producer
// callocs a node, copies at most 72 bytes, appends under a pthread mutex and writes the
// eventfd only when the worker said it sleeps; the worker takes the whole list at once.
struct FloorNode {
  FloorNode* next;
  DWORD length;
  BYTE data[ALERT_NODE_DATA_SIZE];
};

struct FloorQueue {
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  FloorNode* head = nullptr;
  FloorNode* tail = nullptr;
  bool sleeping = false;
  int eventFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
};

void FloorPush(FloorQueue* q, DWORD length, const BYTE* bytes) {
  FloorNode* node = (FloorNode*)std::calloc(1, sizeof(FloorNode));
  if (node == nullptr) return;
  node->length = length;
  std::memcpy(node->data, bytes, length < ALERT_NODE_DATA_SIZE ? length : ALERT_NODE_DATA_SIZE);
  pthread_mutex_lock(&q->mutex);
  if (q->tail != nullptr)
    q->tail->next = node;
  else
    q->head = node;
  q->tail = node;
  bool wake = q->sleeping;
  q->sleeping = false;
  pthread_mutex_unlock(&q->mutex);
  if (wake) {
    uint64_t one = 1;
    (void)!::write(q->eventFd, &one, sizeof one);
  }
}

// Drains until running turns false; returns the alerts taken.
uint64_t FloorWorker(FloorQueue* q, const std::atomic<bool>* running) {
  uint64_t taken = 0;
  while (running->load(std::memory_order_relaxed)) {
    pthread_mutex_lock(&q->mutex);
    FloorNode* list = q->head;
    q->head = q->tail = nullptr;
    if (list == nullptr) q->sleeping = true;
    pthread_mutex_unlock(&q->mutex);
    if (list == nullptr) {
      struct pollfd p {
        q->eventFd, POLLIN, 0
      };
      ::poll(&p, 1, 10);
      uint64_t count;
      (void)!::read(q->eventFd, &count, sizeof count);
      continue;
    }
    while (list != nullptr) {
      FloorNode* next = list->next;
      benchmark::DoNotOptimize(list->data[0]);
      std::free(list);
      list = next;
      ++taken;
    }
  }
  return taken;
}

// Each iteration queues a batch through the floor and a batch through OnAlert, each
// with its own draining worker, so both see the same machine at the same moment. The
// iteration time is OnAlert's batch; the counters are per alert, and ratio is OnAlert's
// time over the floor's in the same repetition.
constexpr int kBatch = 64;

void BM_OnAlertWhileWorkerDrains(benchmark::State& state) {
  if (!OpenLink()) {
    state.SkipWithError("the bus link does not open");
    return;
  }
  AgentContext* ctx = TheAgentContext();
  std::atomic<bool> running{true};
  std::thread worker([&] {
    AlertRecord record;
    while (running.load(std::memory_order_relaxed)) {
      WaitForSingleObject(ctx->alertEvent, 10);
      while (DequeueAlert(&record) == DEQUEUE_TAKEN) {
      }
    }
  });
  FloorQueue floor;
  std::thread floorWorker([&] { FloorWorker(&floor, &running); });
  BYTE alert[24] = {0x22, 0x0B, 0x01, 0x30, 0x02};
  using Clock = std::chrono::steady_clock;
  double agentNs = 0, floorNs = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    for (int i = 0; i < kBatch; ++i) FloorPush(&floor, sizeof alert, alert);
    auto middle = Clock::now();
    for (int i = 0; i < kBatch; ++i) OnAlert(sizeof alert, alert);
    auto end = Clock::now();
    floorNs += std::chrono::duration<double, std::nano>(middle - start).count();
    double ns = std::chrono::duration<double, std::nano>(end - middle).count();
    agentNs += ns;
    state.SetIterationTime(ns / 1e9);
  }
  running.store(false);
  worker.join();
  floorWorker.join();
  while (DequeueAlert(nullptr) == DEQUEUE_TAKEN) {
  }
  ::close(floor.eventFd);
  const double alerts = double(state.iterations()) * kBatch;
  state.counters["alert_ns"] = agentNs / alerts;
  state.counters["floor_ns"] = floorNs / alerts;
  state.counters["ratio"] = floorNs > 0 ? agentNs / floorNs : 0;
  state.SetItemsProcessed(int64_t(alerts));
}
BENCHMARK(BM_OnAlertWhileWorkerDrains)->Repetitions(9)->ReportAggregatesOnly(true)->UseManualTime();

// OnAlert alone: the queue is drained outside the timing every 4096 alerts.
void BM_OnAlertUncontended(benchmark::State& state) {
  if (!OpenLink()) {
    state.SkipWithError("the bus link does not open");
    return;
  }
  BYTE alert[24] = {0x22, 0x0B, 0x01, 0x30, 0x02};
  uint32_t queued = 0;
  for (auto _ : state) {
    OnAlert(sizeof alert, alert);
    if (++queued == 4096) {
      state.PauseTiming();
      while (DequeueAlert(nullptr) == DEQUEUE_TAKEN) {
      }
      queued = 0;
      state.ResumeTiming();
    }
  }
  while (DequeueAlert(nullptr) == DEQUEUE_TAKEN) {
  }
}
BENCHMARK(BM_OnAlertUncontended)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_AlertRoundTrip(benchmark::State& state) {
  if (!OpenLink()) {
    state.SkipWithError("the bus link does not open");
    return;
  }
  BYTE alert[72] = {0x22, 0x0B, 0x01};
  AlertRecord record;
  for (auto _ : state) {
    OnAlert(sizeof alert, alert);
    DequeueAlert(&record);
    benchmark::DoNotOptimize(record.data[0]);
  }
}
BENCHMARK(BM_AlertRoundTrip)->Repetitions(5)->ReportAggregatesOnly(true);

// What OnAlert cannot do without: one take and release of a platform mutex, and one
// SetEvent. OnAlert's own work beyond these is a calloc, a copy of at most 72 bytes and
// three pointer updates.
void BM_PlatformMutexTakeAndRelease(benchmark::State& state) {
  HANDLE mutex = CreateMutexA(nullptr, FALSE, nullptr);
  for (auto _ : state) {
    WaitForSingleObject(mutex, INFINITE);
    ReleaseMutex(mutex);
  }
  CloseHandle(mutex);
}
BENCHMARK(BM_PlatformMutexTakeAndRelease)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_PlatformSetEvent(benchmark::State& state) {
  HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  for (auto _ : state) SetEvent(event);
  CloseHandle(event);
}
BENCHMARK(BM_PlatformSetEvent)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
