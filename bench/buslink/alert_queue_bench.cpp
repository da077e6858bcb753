// The cost of OnAlert, the bus library thread's share of an alert: one producer queues
// while a worker waits on the alert event and drains, so the queue mutex is contended
// as in the agent. Also the uncontended round trip of one alert in and out.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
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
  BYTE alert[24] = {0x22, 0x0B, 0x01, 0x30, 0x02};
  for (auto _ : state) {
    OnAlert(sizeof alert, alert);
  }
  running.store(false);
  worker.join();
  while (DequeueAlert(nullptr) == DEQUEUE_TAKEN) {
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OnAlertWhileWorkerDrains)->Repetitions(9)->ReportAggregatesOnly(true)->UseRealTime();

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
