// The event-log trap records: types, categories, strings and raw data by identifier, the
// field formatting, and "SetsEnabled", read once per load (each test is a process of its
// own, so each starts as a fresh load).
#include <gtest/gtest.h>

#include <cstring>

#include "alerts_fixture.h"

namespace alerttest {
namespace {

// Checks what two report operations, one for blades and one for enclosures, write to the event log
// and when they write nothing. A test fills a record, passes it with an identifier to one
// operation, then reads the log back through Traps() and compares type, category, strings and raw
// bytes. Both operations cache the registry switch in process state, so a test that needs a given
// switch value must store it before its first report. The last tests call the value formatter
// directly and check the field tables that decide which member lands in which string.
class TrapTest : public AlertTest {
 protected:
  // The suite's switch; a missing key when value is negative.
  void SetSwitch(long long value, DWORD size = 4) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, TRAP_SWITCH_KEY, &key), 0);
    BYTE data[8] = {};
    // All eight bytes are copied, and size decides how many of them are stored. With the default 4
    // the registry gets the low half; with 8 it gets a value too long for a DWORD.
    std::memcpy(data, &value, sizeof(value));
    ASSERT_EQ(RegSetValueExA(key, TRAP_SWITCH_VALUE, 0, REG_DWORD, data, size), 0);
    RegCloseKey(key);
  }

  // Gives each field in the short and long lists a recognisable value. The memset comes first
  // because the raw data is compared byte for byte, so bytes not set below must have a known value
  // too.
  ServerBladeRecord Blade() {
    ServerBladeRecord blade;
    std::memset(&blade, 0, sizeof(blade));
    std::strcpy(blade.rackAttribute2, "Rack");
    std::memset(blade.rackAttribute5, 'r', sizeof(blade.rackAttribute5));  // no NUL
    std::strcpy(blade.enclosureAttribute3, "Enclosure");
    std::strcpy(blade.enclosureAttribute4, "Bay text");
    blade.bayNumber = 5;
    std::strcpy(blade.partNumber, "PN-1");
    std::strcpy(blade.listName, "ENC1");
    blade.lastAlertNumber = FIELD_NO_VALUE;
    return blade;
  }
};

// The type follows the top two bits of the identifier: 0x84350490 starts with binary 10 and gives
// 2 (warning), 0xC435048C with 11 gives 1 (error), 0x44350493 with 01 gives 4 (information). The
// first string does not follow the type, since 0x84350490 and 0x84350492 are both warnings but
// carry "1" and "2".
struct IdentifierCase {
  DWORD id;
  unsigned type;
  const char* string0;
  bool longList;
};

class BladeTrapTest : public TrapTest, public ::testing::WithParamInterface<IdentifierCase> {};

TEST_P(BladeTrapTest, IdentifierGivesTypeCategoryStringsAndRawData) {
  const IdentifierCase& c = GetParam();
  ServerBladeRecord blade = Blade();
  ReportBladeTrapEvent(c.id, &blade);
  std::vector<rackctl::EventRecord> traps = Traps();
  ASSERT_EQ(traps.size(), 1u);
  const rackctl::EventRecord& t = traps[0];
  EXPECT_EQ(t.id, c.id);
  EXPECT_EQ(t.type, c.type);
  EXPECT_EQ(t.category, 4u);
  std::vector<std::string> strings = {c.string0,  "4", " = ", "Rack", std::string(32, 'r'),
                                      "Enclosure"};
  // The long list inserts one field before the bay number, so the later strings move up by one and
  // one filler fewer is needed to reach 15.
  if (c.longList) strings.push_back("Bay text");
  for (const char* s : {"5", "PN-1", "ENC1", "-1"}) strings.push_back(s);
  while (strings.size() < 15) strings.push_back("0");
  EXPECT_EQ(t.strings, strings);
  // 373 is a 4-byte header plus 369 bytes of the record. The header's last two bytes hold that
  // length, low byte first: 369 is 0x171, so 0x71 and then 0x01.
  ASSERT_EQ(t.data.size(), 373u);
  EXPECT_EQ(t.data[0], 41);
  EXPECT_EQ(t.data[1], 0);
  EXPECT_EQ(t.data[2], 369 & 0xFF);
  EXPECT_EQ(t.data[3], 369 >> 8);
  EXPECT_EQ(Bytes(t.data.begin() + 4, t.data.end()), BytesOf(blade, 369));
}

INSTANTIATE_TEST_SUITE_P(Identifiers, BladeTrapTest,
                         ::testing::Values(IdentifierCase{0x84350490, 2, "1", false},
                                           IdentifierCase{0xC435048C, 1, "1", false},
                                           IdentifierCase{0xC435048D, 1, "1", false},
                                           IdentifierCase{0xC435048E, 1, "1", false},
                                           IdentifierCase{0xC435048F, 1, "1", false},
                                           IdentifierCase{0x84350492, 2, "2", true},
                                           IdentifierCase{0x44350493, 4, "3", true}));

TEST_F(TrapTest, EnclosureTrapCarriesTheCommonEnclosureRecord) {
  CommonEnclosureRecord record;
  std::memset(&record, 0, sizeof(record));
  std::strcpy(record.productName, "Product");
  std::strcpy(record.listName, "ENC9");
  record.lastAlertNumber = 200;
  ReportEnclosureTrapEvent(0x4435047A, &record);
  std::vector<rackctl::EventRecord> traps = Traps();
  ASSERT_EQ(traps.size(), 1u);
  const rackctl::EventRecord& t = traps[0];
  EXPECT_EQ(t.type, 4u);
  EXPECT_EQ(t.category, 4u);
  // A text field that is empty in the record gives an empty string, while a place with no field
  // behind it gives "0".
  std::vector<std::string> strings = {"3", "4", " = ", "", "", "", "Product", "ENC9", "", "200"};
  while (strings.size() < 15) strings.push_back("0");
  EXPECT_EQ(t.strings, strings);
  ASSERT_EQ(t.data.size(), 595u);
  EXPECT_EQ(t.data[0], 26);
  EXPECT_EQ(t.data[2] | (t.data[3] << 8), 591);
  EXPECT_EQ(Bytes(t.data.begin() + 4, t.data.end()), BytesOf(record, 591));
}

// The identifiers include near neighbours of accepted ones, such as 0x84350491 between two blade
// identifiers, and ones that the other operation accepts, such as 0x4435047A passed to the blade
// operation.
TEST_F(TrapTest, IdentifiersOutsideTheTableOrOfTheOtherOperationRecordNothing) {
  ServerBladeRecord blade = Blade();
  CommonEnclosureRecord record;
  std::memset(&record, 0, sizeof(record));
  for (DWORD id : {0u, 0x44350478u, 0x84350491u, 0xC435048Bu, 0x44350479u, 0x4435047Au})
    ReportBladeTrapEvent(id, &blade);
  for (DWORD id : {0u, 0x84350490u, 0x44350493u, 0x4435047Bu})
    ReportEnclosureTrapEvent(id, &record);
  EXPECT_TRUE(Traps().empty());
}

TEST_F(TrapTest, AFailingLogLosesThatRecordOnly) {
  ServerBladeRecord blade = Blade();
  // The x1 limits the failure to one open, so the second report shows that an earlier failure is
  // not remembered.
  ASSERT_TRUE(rackplat::FailPointsSet("OpenEventLog:Zududi Didoza=5x1"));
  ReportBladeTrapEvent(0x84350490, &blade);
  ReportBladeTrapEvent(0x84350492, &blade);
  std::vector<rackctl::EventRecord> traps = Traps();
  ASSERT_EQ(traps.size(), 1u);
  EXPECT_EQ(traps[0].id, 0x84350492u);
}

struct SwitchCase {
  const char* name;
  // Wider than a DWORD so that 0xFFFFFFFF stays positive and cannot be confused with -1.
  long long value;  // -1: no key
  DWORD size;
  bool recorded;
};

class SwitchTest : public TrapTest, public ::testing::WithParamInterface<SwitchCase> {};

// Only the bit worth 4 counts: 4 and 0xFFFFFFFF contain it, 3 does not. A missing or unreadable
// value leaves recording on.
TEST_P(SwitchTest, BitFourSwitchesRecordsOffForTheLifeOfTheLoad) {
  const SwitchCase& c = GetParam();
  if (c.value >= 0) SetSwitch(c.value, c.size);
  ServerBladeRecord blade = Blade();
  CommonEnclosureRecord record;
  std::memset(&record, 0, sizeof(record));
  ReportBladeTrapEvent(0x84350490, &blade);
  ReportEnclosureTrapEvent(0x44350479, &record);
  EXPECT_EQ(Traps().size(), c.recorded ? 2u : 0u);
  // The answer is kept: a changed value makes no difference until the next load.
  SetSwitch(c.recorded ? 4 : 0);
  ReportBladeTrapEvent(0x84350490, &blade);
  ReportEnclosureTrapEvent(0x44350479, &record);
  // Traps() also returns the first two records, so two more make 4.
  EXPECT_EQ(Traps().size(), c.recorded ? 4u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Values, SwitchTest,
                         ::testing::Values(SwitchCase{"Four", 4, 4, false},
                                           SwitchCase{"AllBits", 0xFFFFFFFF, 4, false},
                                           SwitchCase{"Three", 3, 4, true},
                                           SwitchCase{"Zero", 0, 4, true},
                                           SwitchCase{"NoKey", -1, 4, true},
                                           // A value that does not fit 4 bytes is unreadable.
                                           SwitchCase{"Longer", 4, 8, true}),
                         [](const auto& info) { return info.param.name; });

TEST_F(TrapTest, EachOperationReadsTheSwitchAtItsOwnFirstCall) {
  ServerBladeRecord blade = Blade();
  CommonEnclosureRecord record;
  std::memset(&record, 0, sizeof(record));
  ReportBladeTrapEvent(0x84350490, &blade);  // switch read now: on
  SetSwitch(4);
  ReportEnclosureTrapEvent(0x44350479, &record);  // switch read now: off
  ReportBladeTrapEvent(0x84350490, &blade);
  std::vector<rackctl::EventRecord> traps = Traps();
  // A shared answer would have let the enclosure record through, and reading the switch again
  // would have lost the second blade record.
  ASSERT_EQ(traps.size(), 2u);
  EXPECT_EQ(traps[0].id, 0x84350490u);
  EXPECT_EQ(traps[1].id, 0x84350490u);
}

// The size word selects the format. With the high bit set, the low bits are the longest text
// length, so 0x8020 reads up to 32 characters and 0x8003 up to 3. The value 4 means a signed
// 32-bit integer, and 0xFFFF gives "0" although its high bit is set too.
struct FormatCase {
  const char* name;
  std::vector<BYTE> field;
  WORD size;
  std::string text;
};

class FormatTest : public ::testing::TestWithParam<FormatCase> {};

TEST_P(FormatTest, SizeWordDecidesTheText) {
  std::vector<BYTE> field = GetParam().field;
  field.resize(40, 'z');  // bytes beyond the field that must not be read as text
  char dest[TRAP_SCRATCH_SIZE];
  // No NUL is left in the buffer beforehand, so the formatter must end its text itself, even when
  // the result is empty.
  std::memset(dest, '#', sizeof(dest));
  FormatTrapValue(dest, field.data(), GetParam().size);
  EXPECT_EQ(std::string(dest), GetParam().text);
}

// Adds no terminator and keeps embedded NULs, which is why some cases pass an explicit length.
std::vector<BYTE> Chars(const std::string& s) {
  return std::vector<BYTE>(s.begin(), s.end());
}

INSTANTIATE_TEST_SUITE_P(
    Fields, FormatTest,
    ::testing::Values(
        FormatCase{"TextWithoutNul", Chars(std::string(32, 'a')), 0x8020, std::string(32, 'a')},
        FormatCase{"TextUpToItsNul", Chars(std::string("abc\0def", 7)), 0x8020, "abc"},
        FormatCase{"EmptyText", Chars(std::string("\0abc", 4)), 0x8020, ""},
        FormatCase{"NarrowText", Chars("abcdef"), 0x8003, "abc"},
        FormatCase{"MinusOne", {0xFF, 0xFF, 0xFF, 0xFF}, 4, "-1"},
        FormatCase{"HighBitNegative", {0x00, 0x00, 0x00, 0x80}, 4, "-2147483648"},
        FormatCase{"Integer", {0x39, 0x30, 0x00, 0x00}, 4, "12345"},
        FormatCase{"NoField", {0x39, 0x30, 0x00, 0x00}, 0xFFFF, "0"},
        FormatCase{"OtherSizeWord", {0x39, 0x30, 0x00, 0x00}, 2, ""}),
    [](const auto& info) { return info.param.name; });

// Three fixed strings precede the fields, so entry 3 becomes string 6 and entry 6 becomes string
// 9.
TEST(TrapFieldLists, NameTheRecordFieldsAtTheirOffsets) {
  EXPECT_EQ(BladeTrapFieldsShort[3].offset, (int16_t)offsetof(ServerBladeRecord, bayNumber));
  EXPECT_EQ(BladeTrapFieldsShort[3].size, TRAP_FIELD_INT);
  EXPECT_EQ(BladeTrapFieldsLong[3].offset,
            (int16_t)offsetof(ServerBladeRecord, enclosureAttribute4));
  EXPECT_EQ(EnclosureTrapFields[6].offset,
            (int16_t)offsetof(CommonEnclosureRecord, lastAlertNumber));
  for (const TrapFieldList* list :
       {&BladeTrapFieldsShort, &BladeTrapFieldsLong, &EnclosureTrapFields}) {
    int none = 0;
    for (const TrapField& f : *list) none += f.size == TRAP_FIELD_NONE;
    // The unused entries match the "0" fillers expected above: 3 + 8 + 4 is 15 for the long list,
    // 3 + 7 + 5 for the others.
    EXPECT_EQ(none, list == &BladeTrapFieldsLong ? 4 : 5);
  }
}

}  // namespace
}  // namespace alerttest
