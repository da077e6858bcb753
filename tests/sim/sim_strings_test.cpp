// extract_strings on good and hostile descriptors. The hostile ones are bus data: the
// function must refuse them without reading outside the 40 descriptor bytes and the 256
// text bytes or writing outside the output buffer, which the exact-size heap buffers
// make visible under AddressSanitizer.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "sim_test_util.h"

using namespace simtest;

namespace {

// The first three tests build a descriptor of ten 32-bit words and a text area, alter them and
// pass them to extract_strings; the last two take both from records the simulator returns. Words 0
// to 6 locate the strings, word 8 holds their count and word 9 this marker. An accepted call
// returns the string count and sets one pointer per string into the output, while a refused call
// returns a negative number.
constexpr uint32_t kMarker = 0x31534452u;

// The tag fills the upper 16 bits, the length bits 8 to 15 and the offset bits 0 to 7: Slot(3, 2)
// is 0x53540203. Nothing is masked, so both arguments must stay below 256.
uint32_t Slot(uint32_t offset, uint32_t length) {
  return 0x5354u << 16 | length << 8 | offset;
}

// A descriptor and a text area in buffers of exactly their size.
struct Record {
  std::unique_ptr<uint8_t[]> descriptor{new uint8_t[40]()};
  std::unique_ptr<uint8_t[]> text{new uint8_t[256]()};

  // Stores the low byte first, whatever the host's byte order.
  void Word(size_t i, uint32_t v) {
    for (int b = 0; b < 4; ++b) descriptor[4 * i + b] = uint8_t(v >> (8 * b));
  }
  uint32_t Word(size_t i) const {
    return descriptor[4 * i] | descriptor[4 * i + 1] << 8 | descriptor[4 * i + 2] << 16 |
           uint32_t(descriptor[4 * i + 3]) << 24;
  }
  // Seven strings "s0".."s6" laid out back to back.
  static Record Seven() {
    Record r;
    uint32_t pos = 0;
    for (uint32_t i = 0; i < 7; ++i) {
      std::string s = "s" + std::to_string(i);
      // The terminator is not copied; the zero-filled text area supplies it. Each string takes 3
      // bytes, so string i starts at 3 * i and the seven use 21 bytes.
      std::memcpy(r.text.get() + pos, s.data(), s.size());
      r.Word(i, Slot(pos, uint32_t(s.size())));
      pos += uint32_t(s.size()) + 1;
    }
    r.Word(8, 7);
    r.Word(9, kMarker);
    return r;
  }
};

int32_t Extract(uint32_t count, const Record& r, uint32_t outSize, uint8_t* out, char** ptrs) {
  return extract_strings(count, r.descriptor.get(), r.text.get(), outSize,
                         reinterpret_cast<char*>(out), ptrs);
}

// The agent's repair of a FRU descriptor (words 4, 5, 6 at record bytes 290, 294, 298).
void AgentRepair(std::vector<uint8_t>& fru) {
  if (U32(fru, 298) == 0) {
    // Word 5 must move to word 6 before word 4 overwrites it. Word 4 itself stays, so strings 4
    // and 5 are then the same.
    Put32(fru, 298, U32(fru, 294));
    Put32(fru, 294, U32(fru, 290));
  }
}

}  // namespace

TEST(SimStrings, HostileDescriptorsAreRefusedAndNothingIsWritten) {
  struct Case {
    const char* what;
    uint32_t count;
    std::function<void(Record&)> spoil;
    uint32_t outSize = 256;
  };
  // The limits are missed narrowly where possible: Slot(200, 57) ends at 257, one past the text
  // area, and the seven strings with their terminators need 21 bytes where the small output has
  // 20.
  const std::vector<Case> cases = {
      {"no marker", 7, [](Record& r) { r.Word(9, 0); }},
      {"string count of another kind", 7, [](Record& r) { r.Word(8, 5); }},
      {"five asked of a seven-string record", 5, [](Record&) {}},
      {"count not 5 or 7", 6, [](Record& r) { r.Word(8, 6); }},
      {"word without the tag", 7, [](Record& r) { r.Word(3, 0x12340102); }},
      {"string past the text area", 7, [](Record& r) { r.Word(6, Slot(200, 57)); }},
      {"longest string at the last offset", 7, [](Record& r) { r.Word(0, Slot(255, 255)); }},
      {"strings that overflow the output", 7,
       [](Record& r) {
         std::memset(r.text.get(), 'x', 256);
         // Each slot ends at byte 255, inside the text, so only the output limit can refuse this.
         // The first string with its terminator would fit in 256 bytes, yet it must not be written
         // either.
         for (size_t i = 0; i < 7; ++i) r.Word(i, Slot(0, 255));
       }},
      {"output too small", 7, [](Record&) {}, 20},
      {"no output", 7, [](Record&) {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Record r = Record::Seven();
    c.spoil(r);
    // The spare byte lets the loop below notice a write just past the stated size, and gives the
    // case with size 0 a byte to check.
    std::unique_ptr<uint8_t[]> out(new uint8_t[c.outSize + 1]);
    std::memset(out.get(), 0xEE, c.outSize + 1);
    char* ptrs[7] = {};
    EXPECT_LT(Extract(c.count, r, c.outSize, out.get(), ptrs), 0);
    for (uint32_t i = 0; i <= c.outSize; ++i) ASSERT_EQ(out[i], 0xEE) << i;
    for (char* p : ptrs) EXPECT_EQ(p, nullptr);
  }
  Record r = Record::Seven();
  uint8_t out[256];
  char* ptrs[7];
  // The record is valid here and one pointer argument at a time is null, so the null alone causes
  // each refusal.
  EXPECT_LT(extract_strings(7, nullptr, r.text.get(), 256, reinterpret_cast<char*>(out), ptrs), 0);
  EXPECT_LT(
      extract_strings(7, r.descriptor.get(), nullptr, 256, reinterpret_cast<char*>(out), ptrs), 0);
  EXPECT_LT(extract_strings(7, r.descriptor.get(), r.text.get(), 256, nullptr, ptrs), 0);
  EXPECT_LT(extract_strings(7, r.descriptor.get(), r.text.get(), 256, reinterpret_cast<char*>(out),
                            nullptr),
            0);
}

TEST(SimStrings, GoodDescriptorsGiveTerminatedStringsInsideTheOutput) {
  struct Case {
    const char* what;
    std::function<void(Record&)> change;
    std::vector<std::string> want;
  };
  // A zero word is accepted without the tag, unlike other untagged words. Slot(3, 20) covers s1
  // and the strings after it, but the NUL at byte 5 ends it at "s1". Slot(56, 200) ends exactly at
  // 256 with no NUL in the text, so the terminator must come from the extraction.
  const std::vector<Case> cases = {
      {"as laid out", [](Record&) {}, {"s0", "s1", "s2", "s3", "s4", "s5", "s6"}},
      {"a zero word is an empty string",
       [](Record& r) { r.Word(2, 0); },
       {"s0", "s1", "", "s3", "s4", "s5", "s6"}},
      {"a NUL inside the length ends the string",
       [](Record& r) { r.Word(1, Slot(3, 20)); },
       {"s0", "s1", "s2", "s3", "s4", "s5", "s6"}},
      {"the whole of the text area's end",
       [](Record& r) {
         std::memset(r.text.get() + 56, 'z', 200);
         r.Word(6, Slot(56, 200));
       },
       {"s0", "s1", "s2", "s3", "s4", "s5", std::string(200, 'z')}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Record r = Record::Seven();
    c.change(r);
    std::unique_ptr<uint8_t[]> out(new uint8_t[256]);
    char* ptrs[7] = {};
    ASSERT_EQ(Extract(7, r, 256, out.get(), ptrs), 7);
    for (size_t i = 0; i < 7; ++i) {
      ASSERT_GE(reinterpret_cast<uint8_t*>(ptrs[i]), out.get());
      // Strictly less, because the terminator at this position must lie inside the output too.
      ASSERT_LT(reinterpret_cast<uint8_t*>(ptrs[i]) + c.want[i].size(), out.get() + 256);
      EXPECT_EQ(std::string(ptrs[i]), c.want[i]);
    }
  }
}

TEST(SimStrings, RandomDescriptorBytesNeverLeaveTheirBuffers) {
  std::mt19937_64 rng(20240611);
  for (int round = 0; round < 20000; ++round) {
    Record r;
    for (size_t i = 0; i < 256; ++i) r.text[i] = uint8_t(rng());
    uint32_t count = (round & 1) ? 7 : 5;
    for (size_t w = 0; w < 10; ++w) {
      uint32_t v = uint32_t(rng());
      // Two thirds of the words get the tag with any offset and length; purely random words would
      // almost never carry it, and the range checks would go untried.
      if (rng() % 3 != 0)
        v = Slot(uint32_t(rng() % 256), uint32_t(rng() % 256));  // mostly well-tagged
      r.Word(w, v);
    }
    // Three rounds in four get a matching count and marker, so that many descriptors get past
    // those two checks.
    if (rng() % 4 != 0) {
      r.Word(8, count);
      r.Word(9, kMarker);
    }
    uint32_t outSize = 1 + uint32_t(rng() % 256);
    std::unique_ptr<uint8_t[]> out(new uint8_t[outSize]);
    char* ptrs[7] = {};
    int32_t n = Extract(count, r, outSize, out.get(), ptrs);
    // A refusal is a valid outcome for random bytes; only accepted descriptors have pointers to
    // check.
    if (n < 0) continue;
    ASSERT_EQ(n, int32_t(count));
    for (uint32_t i = 0; i < count; ++i) {
      uint8_t* p = reinterpret_cast<uint8_t*>(ptrs[i]);
      ASSERT_GE(p, out.get());
      ASSERT_LT(p, out.get() + outSize);
      // The search covers just the bytes from the string's start to the end of the output, so a
      // missing terminator is caught without reading further.
      ASSERT_NE(std::memchr(p, 0, size_t(out.get() + outSize - p)), nullptr);
    }
  }
}

TEST(SimStrings, FruDescriptorStaysMeaningfulThroughTheAgentsRepair) {
  for (uint32_t index : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 10u}) {
    SCOPED_TRACE(index);
    uint32_t status = 1;
    auto fru = Read(kFru, index, 0x20, &status);
    ASSERT_EQ(status, 0u);
    auto before = Strings(fru, kFru);
    ASSERT_EQ(before.size(), 7u);
    // Every word the simulator writes is non-zero, so the repair leaves its records be.
    auto repaired = fru;
    AgentRepair(repaired);
    EXPECT_EQ(repaired, fru);
    // A descriptor whose word 6 is 0 is repaired into one that still describes strings:
    // string 6 takes string 5's place and string 5 string 4's.
    Put32(fru, 298, 0);
    AgentRepair(fru);
    auto after = Strings(fru, kFru);
    ASSERT_EQ(after.size(), 7u);
    EXPECT_EQ(after[6], before[5]);
    EXPECT_EQ(after[5], before[4]);
    EXPECT_EQ(after[3], before[3]);
    // The agent passes a copy of the descriptor's 40 bytes: only those are read.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[40]);
    // The descriptor follows the 256 text bytes, which start at 18 in a FRU record: 18 + 256 =
    // 274. It has been repaired by now and must still yield seven strings.
    std::memcpy(copy.get(), fru.data() + 274, 40);
    char out[256];
    char* ptrs[7];
    EXPECT_EQ(extract_strings(7, copy.get(), fru.data() + 18, 256, out, ptrs), 7);
  }
}

TEST(SimStrings, MultiStringsSplitSeveralRecordsIntoOneBuffer) {
  auto a = Read(kText7, 5, 0x20), b = Read(kText7, 6, 0x20);
  // Text starts at 15 in these records, which puts the descriptor at 15 + 256 = 271. Entry i of
  // both arrays must belong to the same record.
  const void* descriptors[2] = {a.data() + 271, b.data() + 271};
  const void* texts[2] = {a.data() + 15, b.data() + 15};
  char out[256];
  char* ptrs[14] = {};
  ASSERT_EQ(extract_multi_strings(2, 7, descriptors, texts, sizeof out, out, ptrs), 14);
  EXPECT_STREQ(ptrs[1], "GbE Switch B");
  // Pointers run record after record, so string s of record r is at 7 * r + s.
  EXPECT_STREQ(ptrs[7 + 1], "GbE Switch A");
  // Byte 36 is the first byte of word 9. One bad record makes the whole call fail, although the
  // first is still good.
  b[271 + 36] = 0;  // no marker in the second
  EXPECT_LT(extract_multi_strings(2, 7, descriptors, texts, sizeof out, out, ptrs), 0);
}
