// Prints the bus library calls of one poll of the largest rack after the first (what the
// worker asks the simulator at every poll of a healthy run), one per line:
// "OP COMMAND ADDRESS INDEX KIND" with the simulator's request-log numbers. The worker's
// whole-loop floor (bench-worker-floor) makes the same calls.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "orvipmb_sim.h"
#include "poll/enclosure_poll.h"

int main() {
  ::setenv("RACKAGENT_LIBRARY_PATH", SIM_LIB_DIR, 1);
  if (sim_load(LARGEST_RACK) != 0) {
    std::fprintf(stderr, "bench-poll-requests: the largest rack does not load\n");
    return 1;
  }
  std::unique_ptr<PollImage> image(new PollImage());
  std::memset(image.get(), 0, sizeof(*image));
  PollEnclosures(image.get(), 1, 0);
  sim_clear_requests();
  PollEnclosures(image.get(), 0, 0);
  std::vector<SimRequest> log(SIM_LOG_CAPACITY);
  uint32_t n = sim_request_log(log.data(), uint32_t(log.size()));
  for (uint32_t i = 0; i < n && i < log.size(); ++i)
    std::printf("%u %u %u %u %u\n", log[i].op, log[i].command, log[i].address, log[i].index,
                log[i].kind);
  return n > 0 ? 0 : 1;
}
