// The field formatting helpers on their edge cases: bytes as they land in the fixed
// fields, and inputs from the bus that end early, run long or point outside their data.
#include "model/field_helpers.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "image_builder.h"
#include "model/builder_support.h"
#include "table_records.h"

namespace {

using modeltest::SetBay;
using modeltest::SetList;
using modeltest::SetName;

std::string Bytes(const char* p, size_t n) {
  return std::string(p, n);
}

TEST(FormatPaddedName, FillsAllSeventeenBytes) {
  struct Case {
    std::string name;  // as it lies in the 17-byte poll-image field
    WORD typeCode;
    std::string expected;  // all 17 bytes
  };
  const Case cases[] = {
      {"ENC1", 0x0C, std::string("0cENC1          ") + '\0'},
      {"ABCDEFGHIJK", 0x0C, std::string("ABCDEFGHIJK     ") + '\0'},
      {"ENC1", 0x1234, "1234ENC1         "},
      {"0123456789", 0xFF, std::string("ff0123456789    ") + '\0'},
      // The bus filled all 17 bytes: 16 are used and nothing past the field is read.
      {"ABCDEFGHIJKLMNOPQ", 0x01, std::string("ABCDEFGHIJKLMNOP") + '\0'},
  };
  for (const Case& c : cases) {
    char name[POLL_NAME_SIZE];
    SetName(name, c.name);
    char dest[PADDED_NAME_SIZE];
    std::memset(dest, 'x', sizeof(dest));
    FormatPaddedName(dest, name, c.typeCode);
    EXPECT_EQ(Bytes(dest, sizeof(dest)), c.expected) << c.name << " " << c.typeCode;
  }
}

// The bytes of every type code and every revision a list entry or a supply status can
// carry, cut short too, as the fields' formats give them.
TEST(FieldDigits, EveryTypeCodeAndRevision) {
  char name[POLL_NAME_SIZE];
  SetName(name, "ENC1");
  for (unsigned value = 0; value <= 0xFFFF; ++value) {
    char text[40];
    int n = std::snprintf(text, sizeof(text), "%2.2x%-14.14s", value, "ENC1");
    std::string expected(text, n < PADDED_NAME_SIZE ? n : PADDED_NAME_SIZE);
    expected.resize(PADDED_NAME_SIZE, '\0');
    char padded[PADDED_NAME_SIZE];
    FormatPaddedName(padded, name, WORD(value));
    ASSERT_EQ(expected, Bytes(padded, sizeof(padded))) << value;

    std::snprintf(text, sizeof(text), "%4.4x", value);
    char field[TYPE_CODE_TEXT_SIZE + 1];
    std::memset(field, 'x', sizeof(field));
    FormatTypeCodeText(field, WORD(value));
    ASSERT_EQ(std::string(text) + '\0', Bytes(field, 5)) << value;
    ASSERT_EQ('x', field[TYPE_CODE_TEXT_SIZE]) << value;
  }
  for (unsigned major = 0; major < 0x80; ++major) {
    for (unsigned minor = 0; minor < 0x100; ++minor) {
      for (size_t size : {size_t(REVISION_TEXT_SIZE), size_t(4), size_t(1)}) {
        char expected[REVISION_TEXT_SIZE], written[REVISION_TEXT_SIZE];
        std::memset(expected, 'x', sizeof(expected));
        std::memset(written, 'x', sizeof(written));
        std::snprintf(expected, size, "%d.%d%d", int(major), int(minor >> 4), int(minor & 0x0F));
        WriteRevisionText(written, size, major, minor >> 4, minor & 0x0F);
        ASSERT_EQ(Bytes(expected, sizeof(expected)), Bytes(written, sizeof(written)))
            << major << " " << minor << " " << size;
      }
    }
  }
}

TEST(CutPrefixText, DropsTwoCharactersAndMarksB) {
  struct Case {
    const char* source;
    const char* expected;
  };
  const Case cases[] = {
      {nullptr, ""},
      {"", ""},
      {"AB", ""},
      {"ABC", "C"},
      {"XXabcb", "a-c-"},
      {"XXBbB", "---"},
      {"0123456789ABCDE", "23456789"},  // only the first ten characters count
  };
  for (const Case& c : cases) {
    char dest[CUT_PREFIX_TEXT_SIZE];
    std::memset(dest, 'x', sizeof(dest));
    CutPrefixText(c.source, dest);
    EXPECT_STREQ(dest, c.expected) << (c.source ? c.source : "(none)");
  }
}

TEST(DecodeHexPairText, ConvertsPairsAsStrtolDoes) {
  struct Case {
    const char* source;
    std::string expected;  // the three bytes
  };
  const Case cases[] = {
      {"0x4131", std::string("A1") + '\0'},
      {"0x41", std::string("A\0\0", 3)},
      {"0x", std::string("\0\0\0", 3)},
      {"0xzz41", std::string("\0A\0", 3)},       // a first value of 0 makes the text empty
      {"0x-1 7", std::string("\xff\x07\0", 3)},  // a sign, and leading blanks
      {"0x4g42", std::string("\x04"
                             "B\0",
                             3)},  // conversion stops at 'g'
      {"0x1FF", std::string("\x1f\x0f\0", 3)},
  };
  for (const Case& c : cases) {
    char dest[HEX_PAIR_TEXT_SIZE];
    std::memset(dest, 'x', sizeof(dest));
    DecodeHexPairText(c.source, dest);
    EXPECT_EQ(Bytes(dest, sizeof(dest)), c.expected) << c.source;
  }
  char untouched[HEX_PAIR_TEXT_SIZE] = {'k', 'e', 'p'};
  EXPECT_EQ(DecodeHexPairText(nullptr, untouched), 1u);
  EXPECT_EQ(Bytes(untouched, 3), "kep");
}

class ImageTest : public ::testing::Test {
 protected:
  void SetUp() override { image = std::make_unique<PollImage>(); }
  std::unique_ptr<PollImage> image;
};

TEST_F(ImageTest, FormatRevisionPrintsTheFirstMatchingEntry) {
  SetList(image.get(),
          {{0x30, 1, "A", 0x81, 0x25}, {0x30, 1, "B", 0x02, 0x99}, {0x40, 1, "C", 0x7F, 0x0A}});
  char dest[REVISION_TEXT_SIZE] = {};
  EXPECT_EQ(FormatRevision(image.get(), 0x30, dest), 0u);
  EXPECT_STREQ(dest, "1.25");
  EXPECT_EQ(FormatRevision(image.get(), 0x40, dest), 0u);
  EXPECT_STREQ(dest, "127.010");
}

TEST_F(ImageTest, FormatRevisionLeavesTheDestinationWithoutAnEntry) {
  struct Case {
    const char* what;
    DWORD listStatus;
    int32_t count;
    WORD address;
  };
  const Case cases[] = {
      {"address not in the list", READ_VALID, 2, 0x99},
      {"list read failed", READ_VALID | READ_FAILED, 2, 0x30},
      {"list never valid", 0, 2, 0x30},
      {"entry beyond the count", READ_VALID, 1, 0x40},
      {"count of zero", READ_VALID, 0, 0x30},
      {"negative count", READ_VALID, -3, 0x30},
  };
  for (const Case& c : cases) {
    SetList(image.get(), {{0x30, 1, "A", 0x81, 0x25}, {0x40, 1, "B", 0x01, 0x00}}, c.count);
    image->listStatus = c.listStatus;
    char dest[REVISION_TEXT_SIZE] = {};
    EXPECT_EQ(FormatRevision(image.get(), c.address, dest), 1u) << c.what;
    EXPECT_EQ(dest[0], '\0') << c.what;
  }
}

TEST_F(ImageTest, FormatRevisionSearchesTwelveEntriesOfALargerCount) {
  SetList(image.get(), {}, 20);
  for (int i = 0; i < MAX_LIST_ENTRIES; ++i) {
    modeltest::Put16(image->list.entries[i].address, (WORD)(0x100 + i));
  }
  // The bytes after the list, where a thirteenth entry would name its address.
  BYTE* raw = reinterpret_cast<BYTE*>(image.get());
  modeltest::Put16(raw + offsetof(PollImage, list) + 16 + 32 * MAX_LIST_ENTRIES + 7, 0x10C);
  char dest[REVISION_TEXT_SIZE] = {};
  EXPECT_EQ(FormatRevision(image.get(), 0x10B, dest), 0u);
  EXPECT_EQ(FormatRevision(image.get(), 0x10C, dest), 1u);
}

TEST_F(ImageTest, FindOccupiedBaySearchesDownward) {
  struct Case {
    std::initializer_list<int> occupied;
    LONG bay;
    LONG expected;
  };
  const Case cases[] = {
      {{4}, 5, 4}, {{}, 5, 5},    {{1}, 1, 1},   {{3, 1}, 4, 3}, {{15}, 15, 15},
      {{2}, 0, 0}, {{2}, 20, 20}, {{2}, -1, -1}, {{16}, 16, 16}, {{5}, 16, 16},
  };
  for (const Case& c : cases) {
    std::memset(&image->ownSummary, 0, sizeof(image->ownSummary));
    for (int b : c.occupied) {
      if (b <= MAX_SUMMARY_BAYS) SetBay(&image->ownSummary, b, 0x0101);
    }
    EXPECT_EQ(FindOccupiedBay(image.get(), c.bay), c.expected) << "bay " << c.bay;
  }
}

TEST(ResolveTextOffset, BiasedWordNamesAPosition) {
  BYTE data[DK_TEXT5_SIZE] = {};
  LONG position = 0;
  EXPECT_EQ(ResolveTextOffset(data, &position), 1u);  // word 0: no position

  BusPutDword32(&data[TEXT5_OFFSET_WORD_POSITION], 0x10000000u);
  ASSERT_EQ(ResolveTextOffset(data, &position), 0u);
  EXPECT_EQ(position, 16);
  BusPutDword32(&data[TEXT5_OFFSET_WORD_POSITION], 0x0FFFFFF0u);
  ASSERT_EQ(ResolveTextOffset(data, &position), 0u);
  EXPECT_EQ(position, 0);
}

TEST(ReadChassisValues, ReadsOnlyInsideTheData) {
  struct Case {
    DWORD word;
    bool read;
  };
  const Case cases[] = {
      {0x10000000u, true},         // position 16: bytes 17, 19, 21
      {0x10000000u + 289, true},   // position 305: the last six bytes
      {0x10000000u + 290, false},  // position 306: one byte past the end
      {0x0FFFFFEFu, true},         // position -1: bytes 0 to 5
      {0x0FFFFFEEu, false},        // position -2
      {0, false},                  // no position
      {0xFFFFFFFFu, false},        // far past the end
      {0x90000000u, false},        // the most negative offset
      {0x8FFFFFF0u, false},        // a sum that wraps the signed range
  };
  for (const Case& c : cases) {
    BYTE data[DK_TEXT5_SIZE];
    for (int i = 0; i < DK_TEXT5_SIZE; ++i) data[i] = (BYTE)i;
    BusPutDword32(&data[TEXT5_OFFSET_WORD_POSITION], c.word);
    DWORD v1 = FIELD_NO_VALUE, v2 = FIELD_NO_VALUE, v3 = FIELD_NO_VALUE;
    DWORD result = ReadChassisValues(data, &v1, &v2, &v3);
    EXPECT_EQ(result == 0, c.read) << std::hex << c.word;
    if (!c.read) {
      EXPECT_EQ(v1, FIELD_NO_VALUE);
      EXPECT_EQ(v3, FIELD_NO_VALUE);
    }
  }
  BYTE data[DK_TEXT5_SIZE] = {};
  modeltest::Put16(&data[17], 0x1234);
  modeltest::Put16(&data[19], 0xABCD);
  modeltest::Put16(&data[21], 0x0001);
  BusPutDword32(&data[TEXT5_OFFSET_WORD_POSITION], 0x10000000u);
  DWORD v1 = 0, v2 = 0, v3 = 0;
  ASSERT_EQ(ReadChassisValues(data, &v1, &v2, &v3), 0u);
  EXPECT_EQ(v1, 0x1234u);
  EXPECT_EQ(v2, 0xABCDu);
  EXPECT_EQ(v3, 0x0001u);
}

}  // namespace
