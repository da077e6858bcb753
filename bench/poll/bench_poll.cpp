// CPU cost of one full poll of the largest rack (12 list entries, the own enclosure with
// two links, two power enclosures with two links and six occupied bays each) against the
// simulator with no latency. The CPU time includes the simulator's own work of building
// every answer, so it is an upper bound on the agent's share. The goal is an agent CPU
// time below 5% of the bus time the same poll takes at 1 ms per request, reported as
// budget_ratio (cpu time / (requests x 1 ms)); it must stay below 0.05.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "orvipmb_sim.h"
#include "poll/enclosure_poll.h"

namespace {

// 2 for the list and the own summary, 24 + 2 links for the enclosure area, and per power
// enclosure 8 + 2 links + 2 x 6 bays.
constexpr double kFormulaRequests = 2 + 24 + 2 + 2 * (8 + 2 + 2 * 6);

double ThreadCpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

void BM_FullPollLargestRack(benchmark::State& state) {
  setenv("RACKAGENT_LIBRARY_PATH", SIM_LIB_DIR, 1);
  if (sim_load(LARGEST_RACK) != 0) {
    state.SkipWithError("the largest rack description does not load");
    return;
  }
  sim_clear_faults();
  sim_set_latency(0);
  std::unique_ptr<PollImage> image(new PollImage());
  memset(image.get(), 0, sizeof(*image));
  PollEnclosures(image.get(), 1, 0);  // binds the library
  if (image->powerEnclosureCount != 2) {
    state.SkipWithError("the largest rack gives no two power enclosures");
    return;
  }
  sim_clear_requests();

  double cpu = 0;
  for (auto _ : state) {
    double start = ThreadCpuSeconds();
    DWORD result = PollEnclosures(image.get(), 1, 0);
    cpu += ThreadCpuSeconds() - start;
    benchmark::DoNotOptimize(result);
  }
  double polls = (double)state.iterations();
  double requests = sim_request_count(SIM_OP_GET) / polls;
  state.counters["requests_per_poll"] = requests;
  state.counters["formula_requests"] = kFormulaRequests;
  state.counters["cpu_us_per_poll"] = cpu / polls * 1e6;
  state.counters["budget_ratio"] = (cpu / polls) / (requests * 1e-3);
  if (requests != kFormulaRequests) state.SkipWithError("request count differs from the formula");
}
BENCHMARK(BM_FullPollLargestRack)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
