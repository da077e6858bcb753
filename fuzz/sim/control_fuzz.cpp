// libFuzzer target: arbitrary bytes as one control-socket command line of the simulator
// (the same handler that serves the socket), against the built-in rack. The reply always
// ends inside its buffer; no line aborts, hangs or leaves a fault that slows the next.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "orvipmb_sim.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (sim_load_text(sim_default_description()) != SIM_STATUS_OK) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string line(reinterpret_cast<const char*>(data), size);
  char reply[256];
  std::memset(reply, 0x5A, sizeof reply);
  const uint32_t status = sim_command(line.c_str(), reply, sizeof reply);
  if (std::memchr(reply, 0, sizeof reply) == nullptr) std::abort();
  if (status != SIM_STATUS_OK) return 0;  // a refused command changes nothing
  sim_clear_faults();
  if (sim_load_text(sim_default_description()) != SIM_STATUS_OK) std::abort();
  return 0;
}
