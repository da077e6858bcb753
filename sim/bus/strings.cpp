// Text records and their string descriptor.
//
// A text record (DK_TEXT7, DK_TEXT5) or FRU record (DK_FRU) carries a 256-byte text area
// and, right after it, a descriptor of ten little-endian 32-bit words:
//
//   seven strings: words 0-6 describe strings 0-6; word 7 is 0
//   five strings:  words 0, 1, 3, 4, 5 describe strings 0-4; word 2 points to the
//                  chassis block (0: none); words 6 and 7 are 0
//   word 8: the number of strings (5 or 7); word 9: the marker "RDS1" (0x31534452)
//
// Each string word stands alone: 0x5354 in the high half, the string's length in bits
// 8-15 and its offset in the text area in bits 0-7 (offset + length <= 256); the word 0
// means an empty string. Because no word depends on another, copying one word over the
// next (as the agent does with words 4, 5 and 6 of a FRU descriptor whose word 6 is 0)
// still leaves a descriptor of valid strings; and since every word the simulator writes
// is non-zero, that repair never changes its records.
//
// The chassis block of a five-string record is 7 bytes at text offset 249: the byte 6,
// then three 16-bit little-endian numbers. Its pointer word holds the block's position in
// the record minus 16, plus 0x10000000.
#include <cstring>

#include "sim_internal.h"

namespace sim {
namespace {

uint32_t Word(const uint8_t* p, size_t i) {
  return uint32_t(p[4 * i]) | uint32_t(p[4 * i + 1]) << 8 | uint32_t(p[4 * i + 2]) << 16 |
         uint32_t(p[4 * i + 3]) << 24;
}

void PutWord(uint8_t* p, size_t i, uint32_t v) {
  for (int b = 0; b < 4; ++b) p[4 * i + b] = uint8_t(v >> (8 * b));
}

// Descriptor word of string i.
size_t SlotWord(uint32_t count, size_t i) {
  return (count == 5 && i >= 2) ? i + 1 : i;
}

constexpr size_t kChassisOffset = kTextArea - kChassisBlock;  // 249

}  // namespace

size_t StringsFootprint(const std::vector<std::string>& strings, bool withChassis) {
  size_t n = withChassis ? kChassisBlock : 0;
  for (const auto& s : strings) n += s.size() + 1;
  return n;
}

bool EncodeStrings(const std::vector<std::string>& strings, uint32_t count, const uint16_t* chassis,
                   uint8_t* textArea, uint8_t* descriptor) {
  if ((count != 5 && count != 7) || strings.size() > count) return false;
  if (chassis != nullptr && count != 5) return false;
  if (StringsFootprint(strings, chassis != nullptr) + (count - strings.size()) > kTextArea)
    return false;
  std::memset(textArea, 0, kTextArea);
  std::memset(descriptor, 0, kDescriptorBytes);
  size_t pos = 0;
  for (size_t i = 0; i < count; ++i) {
    const std::string empty;
    const std::string& s = i < strings.size() ? strings[i] : empty;
    if (s.size() > 255 || s.find('\0') != std::string::npos) return false;
    std::memcpy(textArea + pos, s.data(), s.size());
    PutWord(descriptor, SlotWord(count, i),
            kSlotTag << 16 | uint32_t(s.size()) << 8 | uint32_t(pos));
    pos += s.size() + 1;  // the NUL is already there
  }
  if (chassis != nullptr) {
    uint8_t* block = textArea + kChassisOffset;
    block[0] = 6;
    for (int v = 0; v < 3; ++v) {
      block[1 + 2 * v] = uint8_t(chassis[v]);
      block[2 + 2 * v] = uint8_t(chassis[v] >> 8);
    }
    PutWord(descriptor, 2, kPointerBias + uint32_t(kTextAreaOffset + kChassisOffset - 16));
  }
  PutWord(descriptor, 8, count);
  PutWord(descriptor, 9, kDescriptorMarker);
  return true;
}

int32_t ExtractStrings(uint32_t count, const uint8_t* descriptor, const uint8_t* textArea,
                       uint32_t outSize, char* out, uint32_t* used, char** strings) {
  if ((count != 5 && count != 7) || descriptor == nullptr || textArea == nullptr ||
      out == nullptr || strings == nullptr || used == nullptr)
    return -1;
  if (Word(descriptor, 9) != kDescriptorMarker || Word(descriptor, 8) != count) return -1;
  // Check every word before anything is written, so a bad descriptor leaves no trace.
  uint32_t offsets[7], lengths[7];
  for (size_t i = 0; i < count; ++i) {
    uint32_t w = Word(descriptor, SlotWord(count, i));
    if (w == 0) {
      offsets[i] = lengths[i] = 0;
      continue;
    }
    if ((w >> 16) != kSlotTag) return -1;
    offsets[i] = w & 0xFF;
    lengths[i] = (w >> 8) & 0xFF;
    if (offsets[i] + lengths[i] > kTextArea) return -1;
    // The string ends at its first NUL within its length.
    const void* nul = std::memchr(textArea + offsets[i], 0, lengths[i]);
    if (nul != nullptr)
      lengths[i] = uint32_t(static_cast<const uint8_t*>(nul) - (textArea + offsets[i]));
  }
  uint64_t need = *used;
  for (size_t i = 0; i < count; ++i) need += lengths[i] + 1;
  if (need > outSize) return -1;
  uint32_t pos = *used;
  for (size_t i = 0; i < count; ++i) {
    std::memcpy(out + pos, textArea + offsets[i], lengths[i]);
    out[pos + lengths[i]] = 0;
    strings[i] = out + pos;
    pos += lengths[i] + 1;
  }
  *used = pos;
  return int32_t(count);
}

}  // namespace sim

namespace {
bool Serving() {
  std::unique_lock<std::mutex> lock;
  sim::State& s = sim::Locked(&lock);
  return s.valid;
}
}  // namespace

extern "C" {

RACK_SIM_EXPORT int32_t extract_strings(uint32_t count, const void* descriptor,
                                        const void* textArea, uint32_t outSize, char* out,
                                        char** strings) {
  if (!Serving()) return -1;
  uint32_t used = 0;
  return sim::ExtractStrings(count, static_cast<const uint8_t*>(descriptor),
                             static_cast<const uint8_t*>(textArea), outSize, out, &used, strings);
}

RACK_SIM_EXPORT int32_t extract_multi_strings(uint32_t recordCount, uint32_t count,
                                              const void* const* descriptors,
                                              const void* const* textAreas, uint32_t outSize,
                                              char* out, char** strings) {
  if (!Serving() || descriptors == nullptr || textAreas == nullptr || strings == nullptr ||
      recordCount == 0 || recordCount > 64)
    return -1;
  uint32_t used = 0;
  for (uint32_t r = 0; r < recordCount; ++r) {
    int32_t n = sim::ExtractStrings(count, static_cast<const uint8_t*>(descriptors[r]),
                                    static_cast<const uint8_t*>(textAreas[r]), outSize, out, &used,
                                    strings + size_t(r) * count);
    if (n < 0) return -1;
  }
  return int32_t(recordCount * count);
}

}  // extern "C"
