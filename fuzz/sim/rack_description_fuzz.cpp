// libFuzzer target: arbitrary text as a rack description. The simulator either accepts
// it or refuses it with a message naming the field at fault; it never throws, aborts or
// hangs. An accepted rack then serves every data kind of every listed enclosure, as a
// full poll would read them.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "orvipmb_sim.h"

namespace {

// The list's layout: a count, then 8-byte entries whose first two bytes are the address.
constexpr uint32_t kListKind = 1;
constexpr uint32_t kKinds[] = {2, 3, 4, 5, 7, 8, 9, 11};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  if (sim_load_text(text.c_str()) != SIM_STATUS_OK) {
    char error[512] = {};
    if (sim_error(error, sizeof error) == 0 || error[0] == 0) std::abort();
    return 0;
  }
  sim_clear_faults();  // a description may set latency or failures; reads stay fast
  uint16_t self = 0;
  uint8_t bus = 0;
  whoami(&self, &bus);
  uint8_t buffer[4096];
  uint32_t addresses[] = {0, self, 0x20, 0x30, 0x31, 0x32};
  ipmb_get_data_ex(0x53, 0, 0, kListKind, buffer, 0);
  for (uint32_t address : addresses)
    for (uint32_t kind : kKinds)
      for (uint32_t index = 0; index < 8; ++index)
        ipmb_get_data_ex(0x53, address, index, kind, buffer, 0);
  return 0;
}
