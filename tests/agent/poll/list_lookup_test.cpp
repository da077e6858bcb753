// The list lookups read bus data: counts are clamped, names may lack a NUL, and the
// first entry with a matching address wins.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/poll_image.h"
#include "list_builder.h"

using polltest::EntrySpec;
using polltest::MakeList;
using polltest::SetCount;
using polltest::SetEntry;

namespace {

// Each test builds a list with MakeList, bends its count, addresses or raw bytes, and checks what
// the lookups give back. The lookups for name, links and group return 0 for a hit and 1 for a
// miss, and a miss still writes their outputs: an empty name, zero links, group 0. ListGetTypeCode
// has no separate status, so its 0 stands for "not found". MakeList sets the count to the number
// of entries given, so a test that fills entries by hand must call SetCount itself.
TEST(ListLookup, CountZeroOrNegativeIsAnEmptyList) {
  for (int32_t count : {0, -1, INT32_MIN}) {
    EnclosureList list = MakeList({{0x20, 7, 4, "ENC", 0x30, 0x31}});
    SetCount(&list, count);
    char name[17];
    // Outputs start with stale values, so a miss that left them alone would fail the checks below.
    memset(name, 'x', sizeof(name));
    WORD l1 = 9, l2 = 9;
    BYTE group = 9;
    EXPECT_EQ(1u, ListCopyName(&list, 0x20, name, sizeof(name))) << count;
    EXPECT_EQ('\0', name[0]);
    EXPECT_EQ(1u, ListGetLinks(&list, 0x20, &l1, &l2));
    EXPECT_EQ(0, l1);
    EXPECT_EQ(0, l2);
    EXPECT_EQ(1u, ListGetGroup(&list, 0x20, &group));
    EXPECT_EQ(0, group);
    EXPECT_EQ(0, ListGetTypeCode(&list, 0x20));
    EXPECT_EQ(0u, ListEntryCount(&list));
  }
}

TEST(ListLookup, CountAboveTwelveSearchesOnlyTwelveEntries) {
  EnclosureList list = MakeList({});
  for (int i = 0; i < MAX_LIST_ENTRIES; ++i) {
    // Entry i gets address 0x10 + i and type code 100 + i, so a returned code tells which entry
    // was hit.
    SetEntry(&list, i, {WORD(0x10 + i), WORD(100 + i), 1, "E" + std::to_string(i)});
  }
  SetCount(&list, 20);
  // Bytes past the twelfth entry do not exist in the 400-byte list; the lookups never
  // reach for them, which ASan checks on this stack object.
  EXPECT_EQ(12u, ListEntryCount(&list));
  // 0x1B is 0x10 + 11, the last of the twelve entries, with code 111. 0x1C would be a thirteenth,
  // which the claimed count of 20 must not make reachable.
  EXPECT_EQ(111, ListGetTypeCode(&list, 0x1B));
  EXPECT_EQ(0, ListGetTypeCode(&list, 0x1C));
}

TEST(ListLookup, AddressZeroNeverNamesAnEntry) {
  EnclosureList list = MakeList({{0, 5, 2, "ZERO"}});
  char name[17] = "stale";
  EXPECT_EQ(1u, ListCopyName(&list, 0, name, sizeof(name)));
  EXPECT_EQ('\0', name[0]);
  // The other lookups do match address 0.
  EXPECT_EQ(5, ListGetTypeCode(&list, 0));
}

TEST(ListLookup, DuplicateAddressesUseTheFirstEntry) {
  // The entries share only the address and type-independent zeros, so each lookup that took the
  // second one would return a different value.
  EnclosureList list =
      MakeList({{0x40, 1, 7, "FIRST", 0x41, 0x42}, {0x40, 2, 8, "SECOND", 0x51, 0x52}});
  char name[17];
  WORD l1, l2;
  BYTE group;
  EXPECT_EQ(0u, ListCopyName(&list, 0x40, name, sizeof(name)));
  EXPECT_STREQ("FIRST", name);
  EXPECT_EQ(0u, ListGetLinks(&list, 0x40, &l1, &l2));
  EXPECT_EQ(0x41, l1);
  EXPECT_EQ(0x42, l2);
  EXPECT_EQ(0u, ListGetGroup(&list, 0x40, &group));
  EXPECT_EQ(7, group);
  EXPECT_EQ(1, ListGetTypeCode(&list, 0x40));
}

TEST(ListLookup, LinksComeFromBytesElevenAndNine) {
  EnclosureList list = MakeList({});
  // Raw bytes bypass SetEntry, so the offsets and the low-byte-first order are checked without
  // relying on the builder.
  BYTE* raw = (BYTE*)&list.entries[0];
  raw[7] = 0x34;  // address 0x1234
  raw[8] = 0x12;
  raw[9] = 0xBB;  // bytes 9-10: second link 0xAABB
  raw[10] = 0xAA;
  raw[11] = 0xDD;  // bytes 11-12: first link 0xCCDD
  raw[12] = 0xCC;
  SetCount(&list, 1);
  WORD l1 = 0, l2 = 0;
  EXPECT_EQ(0u, ListGetLinks(&list, 0x1234, &l1, &l2));
  EXPECT_EQ(0xCCDD, l1);
  EXPECT_EQ(0xAABB, l2);
  // Both outputs still hold the links of the hit above, so the zeros show that a miss clears them.
  EXPECT_EQ(1u, ListGetLinks(&list, 0x9999, &l1, &l2));
  EXPECT_EQ(0, l1);
  EXPECT_EQ(0, l2);
}

struct NameCase {
  const char* label;
  std::string listName;
  // Counts the terminating NUL and must stay below the 128 bytes of the test's buffer, since the
  // canary is read at this index.
  DWORD destSize;
  std::string expected;
};
void PrintTo(const NameCase& c, std::ostream* os) {
  *os << c.label;
}

class ListCopyNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(ListCopyNameTest, CopiesAtMostSixteenAndPadsWithNul) {
  const NameCase& c = GetParam();
  EnclosureList list = MakeList({{0x22, 3, 1, c.listName}, {0x23, 3, 1, "NEXT"}});
  // A canary past the destination catches a write beyond destSize.
  char buffer[128];
  memset(buffer, 'x', sizeof(buffer));
  ASSERT_EQ(0u, ListCopyName(&list, 0x22, buffer, c.destSize));
  EXPECT_EQ(c.expected, std::string(buffer));
  // Everything after the text must be NUL, not just one terminator: "ABC" into 17 bytes leaves
  // indexes 3 to 16 to check.
  for (DWORD i = (DWORD)c.expected.size(); i < c.destSize; ++i) EXPECT_EQ('\0', buffer[i]) << i;
  EXPECT_EQ('x', buffer[c.destSize]);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ListCopyNameTest,
    ::testing::Values(NameCase{"Short17", "ABC", 17, "ABC"},
                      NameCase{"Full16To17", "0123456789ABCDEF", 17, "0123456789ABCDEF"},
                      NameCase{"Full16To100", "0123456789ABCDEF", 100, "0123456789ABCDEF"},
                      NameCase{"ShortTo100", "Power A", 100, "Power A"},
                      NameCase{"SmallDestinationKeepsNul", "0123456789ABCDEF", 8, "0123456"}),
    [](const ::testing::TestParamInfo<NameCase>& info) { return std::string(info.param.label); });

TEST(ListLookup, CopyNameOfUnknownAddressEmptiesDestination) {
  EnclosureList list = MakeList({{0x22, 3, 1, "X"}});
  char name[17] = "old name";
  EXPECT_EQ(1u, ListCopyName(&list, 0x77, name, sizeof(name)));
  EXPECT_EQ('\0', name[0]);
}

TEST(ListLookup, NeverReadListIsEmpty) {
  EnclosureList list;
  memset(&list, 0, sizeof(list));
  BYTE group = 3;
  // The zeroed entries hold address 0 themselves, so this miss comes from the count of 0 and not
  // from the comparison.
  EXPECT_EQ(1u, ListGetGroup(&list, 0, &group));
  EXPECT_EQ(0, group);
}

}  // namespace
