// A bus library for the builders' fuzz target whose extract_strings is as unhelpful as a
// library may be: it fails, or it copies the text area without adding a NUL and points
// the strings anywhere. Nothing here checks the agent; the agent must stay inside its
// buffers whatever this returns.
//
// Each call takes eight control bytes: from the script that the fuzz target sets
// (hostile_set_script, taken in turn and round again), else descriptor bytes 0, 1 and
// 4 to 9 (bus data). Byte 0: bit 7 set fails the call (-1). Byte 1: the non-negative
// result, and where string 6 points. Bytes 2 to 7: where strings 0 to 5 point: 0x00 to
// 0xEF that offset of the output buffer, 0xF0 null, 0xF1 one byte before the buffer,
// 0xF2 its end, 0xF3 far past it, 0xF4 the text area itself, anything else left as the
// caller set it.
#include <cstdint>
#include <cstring>
#include <vector>

#include "orvipmb.h"

#define HOSTILE_API extern "C" __attribute__((visibility("default")))

namespace {
std::vector<uint8_t> g_script;
size_t g_next;
}  // namespace

HOSTILE_API void hostile_set_script(const uint8_t* bytes, size_t size) {
  g_script.assign(bytes, bytes + size);
  g_next = 0;
}

HOSTILE_API uint32_t whoami(uint16_t*, uint8_t*) {
  return 0;
}
HOSTILE_API uint32_t is_server_enclosure(uint32_t) {
  return 1;
}
HOSTILE_API uint32_t ipmb_get_data_ex(uint32_t, uint32_t, uint32_t, uint32_t, void*, uint32_t) {
  return 0xFFFFFFFFu;
}
HOSTILE_API uint32_t ipmb_set_data(uint32_t, uint32_t, uint32_t, uint32_t, const void*) {
  return 0xFFFFFFFFu;
}
HOSTILE_API uint32_t start_dispatch_client(uint32_t (*)(void)) {
  return 0xFFFFFFFFu;
}
HOSTILE_API uint32_t stop_dispatch_client(void) {
  return 0;
}
HOSTILE_API uint32_t setup_alert_handler(uint32_t (*)(uint32_t, const uint8_t*)) {
  return 0;
}
HOSTILE_API uint32_t remove_alert_handler(uint32_t) {
  return 0;
}

// Signed like every bus library's: a negative count means failure.
HOSTILE_API int32_t extract_strings(uint32_t count, const void* descriptor, const void* textArea,
                                    uint32_t outSize, char* out, char** strings) {
  uint8_t control[8];
  const uint8_t* d = static_cast<const uint8_t*>(descriptor);
  if (g_script.empty()) {
    control[0] = d[0];
    control[1] = d[1];
    for (int i = 0; i < 6; ++i) control[2 + i] = d[4 + i];
  } else {
    for (uint8_t& c : control) c = g_script[g_next++ % g_script.size()];
  }
  if (control[0] & 0x80) return -1;
  std::memcpy(out, textArea, outSize < 256 ? outSize : 256);
  for (uint32_t i = 0; i < count && i < 7; ++i) {
    uint8_t where = i < 6 ? control[2 + i] : control[1];
    if (where <= 0xEF) {
      strings[i] = out + where;
    } else if (where == 0xF0) {
      strings[i] = nullptr;
    } else if (where == 0xF1) {
      strings[i] = out - 1;
    } else if (where == 0xF2) {
      strings[i] = out + outSize;
    } else if (where == 0xF3) {
      strings[i] = out + outSize + 4096;
    } else if (where == 0xF4) {
      strings[i] = static_cast<char*>(const_cast<void*>(textArea));
    }
  }
  return control[1] & 0x7F;
}

HOSTILE_API int32_t extract_multi_strings(uint32_t, uint32_t, const void* const*,
                                          const void* const*, uint32_t, char*, char**) {
  return -1;
}
