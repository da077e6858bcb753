// Helpers of the simulator's tests: reads of one data kind, little-endian fields, and the
// strings of a text record as the agent extracts them.
#ifndef SIM_TEST_UTIL_H
#define SIM_TEST_UTIL_H

#include <cstdint>
#include <string>
#include <vector>

#include "orvipmb_sim.h"

namespace simtest {

enum : uint32_t {
  kList = 1,
  kSummary = 2,
  kSupply = 3,
  kPower = 4,
  kStatus = 5,
  kText7 = 7,
  kText5 = 8,
  kFru = 9,
  kAttr = 11
};

inline uint32_t SizeOf(uint32_t kind) {
  switch (kind) {
    case kList:
      return 400;
    case kSummary:
      return 96;
    case kSupply:
      return 36;
    case kPower:
    case kStatus:
      return 20;
    case kText7:
    case kText5:
      return 312;
    case kFru:
      return 316;
    case kAttr:
      return 112;
  }
  return 0;
}

inline uint32_t CommandOf(uint32_t kind) {
  switch (kind) {
    case kList:
    case kSummary:
      return 0x44;
    case kSupply:
    case kPower:
    case kStatus:
      return 0x48;
    case kText7:
      return 0x50;
    case kText5:
      return 0x43;
    case kFru:
      return 0x42;
    case kAttr:
      return 0x53;
  }
  return 0;
}

// One read with the kind's own command; *status gets the result.
inline std::vector<uint8_t> Read(uint32_t kind, uint32_t index, uint32_t address,
                                 uint32_t* status = nullptr) {
  std::vector<uint8_t> data(SizeOf(kind), 0);
  uint32_t s = ipmb_get_data_ex(CommandOf(kind), address, index, kind, data.data(), 0);
  if (status != nullptr) *status = s;
  return data;
}

inline uint32_t U16(const std::vector<uint8_t>& d, size_t at) {
  return d.at(at) | d.at(at + 1) << 8;
}
inline uint32_t U24(const std::vector<uint8_t>& d, size_t at) {
  return U16(d, at) | d.at(at + 2) << 16;
}
inline uint32_t U32(const std::vector<uint8_t>& d, size_t at) {
  return U16(d, at) | U16(d, at + 2) << 16;
}
inline void Put32(std::vector<uint8_t>& d, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) d.at(at + i) = uint8_t(v >> (8 * i));
}

// The strings of a text (7, 8) or FRU (9) record as the agent extracts them; empty with
// *result negative when extraction fails.
inline std::vector<std::string> Strings(const std::vector<uint8_t>& data, uint32_t kind,
                                        int32_t* result = nullptr) {
  uint32_t count = kind == kText5 ? 5 : 7;
  size_t text = kind == kFru ? 18 : 15;
  char out[256];
  char* ptrs[7] = {};
  int32_t r =
      extract_strings(count, data.data() + text + 256, data.data() + text, sizeof out, out, ptrs);
  if (result != nullptr) *result = r;
  std::vector<std::string> strings;
  if (r < 0) return strings;
  for (uint32_t i = 0; i < count; ++i) strings.push_back(ptrs[i]);
  return strings;
}

inline std::string Name(const std::vector<uint8_t>& entry16) {
  return std::string(entry16.begin(), entry16.end());
}

}  // namespace simtest

#endif
