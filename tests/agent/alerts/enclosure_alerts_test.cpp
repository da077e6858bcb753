// Enclosure alerts: per event, the marks, the record fields, the area published, the
// pause base, the trap recorded and the sleeps and reads asked for.
#include <gtest/gtest.h>

#include <cstdlib>

#include "alerts_fixture.h"

namespace alerttest {
namespace {

// A word of kV | kR keeps its old value usable until the next read, while kR alone means the value
// was dropped.
constexpr DWORD kV = READ_VALID;
constexpr DWORD kR = READ_REFRESH;

// The marks of MarkPowerEnclosureReads on slot k, from usable reads.
std::map<std::string, DWORD> PowerSlotMarks(int k) {
  std::string p = "slot" + std::to_string(k) + " ";
  std::map<std::string, DWORD> marks;
  // These seven belong to the enclosure itself. Attribute 3, 11/3, is left out because the marking
  // leaves it alone.
  for (const char* read : {"4/0", "2/0", "11/6", "9/11", "8/12", "9/12", "7/12"})
    marks[p + read] = kR;
  // Adds the status and the text of each bay, so bay index 5 gives 3/6 and 7/18. With the seven
  // above that makes 19 marks.
  for (int b = 0; b < 6; ++b) {
    marks[p + "3/" + std::to_string(b + 1)] = kR;
    marks[p + "7/" + std::to_string(13 + b)] = kR;
  }
  return marks;
}

std::map<std::string, DWORD> Merge(std::initializer_list<std::map<std::string, DWORD>> parts) {
  std::map<std::string, DWORD> all;
  // insert keeps the first value when a name occurs twice, so the parts given to one call should
  // not overlap.
  for (const auto& p : parts) all.insert(p.begin(), p.end());
  return all;
}

struct EventCase {
  const char* name;
  Body body;
  std::map<std::string, DWORD> marks;
  // Must be in the order in which PublishedAreas lists the areas, because the vectors are compared
  // element by element.
  std::vector<std::string> areas;
  // The value expected after the alert, starting from the fixture's 1000.
  DWORD pauseBase;
  DWORD trap;  // 0: none
};

// One table covers all events of kind 34, so each row states the complete outcome, including what
// must not happen.
class EnclosureEventTest : public AlertTest, public ::testing::WithParamInterface<EventCase> {};

// The five results are checked from a single alert. This shows combinations such as a mark without
// a publication, or a trap without a mark.
TEST_P(EnclosureEventTest, MarksPublishesAndTraps) {
  const EventCase& c = GetParam();
  // Event 11 reads attributes: they answer with a new text.
  AttributeData attribute = {};
  std::strcpy(attribute.value, "changed text");
  // Answers for any address, so a read sent to the wrong enclosure would succeed here;
  // TextChangedTest checks the address.
  for (DWORD index : {2u, 3u, 5u})
    fakebus_set_data(DK_ATTRIBUTE, index, FAKEBUS_ANY, &attribute, sizeof(attribute));
  auto before = Snapshot(&Image());
  Process(c.body);
  // A bus read that succeeds leaves its status word as it was, which is why the text events expect
  // no marks although they read.
  EXPECT_EQ(ChangedWords(&Image(), before), c.marks);
  EXPECT_EQ(PublishedAreas(), c.areas);
  EXPECT_EQ(pauseBase, c.pauseBase);
  std::vector<rackctl::EventRecord> traps = Traps();
  if (c.trap == 0) {
    EXPECT_TRUE(traps.empty());
  } else {
    ASSERT_EQ(traps.size(), 1u);
    // The top two bits of a Windows event id give its severity: ids beginning with 0xC are errors,
    // with 0x8 warnings and with 0x4 information.
    EXPECT_EQ(traps[0].id, c.trap);
  }
}

// Shared with the test of the trap's contents below. State 9 is high enough to count as a fault,
// detail 2 chooses the flag, and the number 0x41 shows up again as 65.
const Body kBladeFault{34, 1, 0x41, 9, kOwnAddress, 2, 2};

// A known enclosure that comes or goes is marked and published, and an unknown one leaves a trap
// instead. Codes 19 and 20 concern a blade when the detail is 14, and a connector otherwise. A
// reset marks both power slots whichever enclosure it names, but publishes a record only for a
// power enclosure. A fuse position without an entry still refreshes the status, since the mark
// needs just the address.
INSTANTIATE_TEST_SUITE_P(
    Events, EnclosureEventTest,
    ::testing::Values(
        EventCase{"BladeFault", kBladeFault, {}, {"ServerBlade"}, 2000, 0xC435048E},
        EventCase{"BladeFaultOtherDetail", {34, 1, 1, 9, kOwnAddress, 2, 4}, {}, {}, 2000, 0},
        EventCase{"BladeFaultLowState", {34, 1, 1, 6, kOwnAddress, 2, 0}, {}, {}, 2000, 0},
        EventCase{"BladeFaultUnknownAddress", {34, 1, 1, 9, 0x0077, 2, 0}, {}, {}, 2000, 0},
        EventCase{"BladeTrap", {34, 2, 1, 7, kOwnAddress, 2, 0}, {}, {}, 2000, 0x84350490},
        EventCase{"BladeTrapLowState", {34, 2, 1, 6, kOwnAddress, 2, 0}, {}, {}, 2000, 0},
        EventCase{"FuseOfTheOwnEnclosure",
                  {34, 3, 1, 15, kOwnAddress, 3, 14},
                  {{"own 5/0", kV | kR}},
                  {"CommonEnclosureFuse"},
                  2000,
                  0},
        EventCase{
            "FuseOfAPowerEnclosure", {34, 3, 1, 15, kPowerAddress[0], 3, 14}, {}, {}, 2000, 0},
        EventCase{"FuseWithoutAnEntry",
                  {34, 3, 1, 15, kOwnAddress, 30, 14},
                  {{"own 5/0", kV | kR}},
                  {},
                  2000,
                  0},
        EventCase{"PowerStateB",
                  {34, 6, 1, 7, kPowerAddress[0], 0, 0},
                  {{"slot0 4/0", kV | kR}},
                  {"PowerEnclosure"},
                  2000,
                  0},
        EventCase{"EnclosureAlertOfTheOwn",
                  {34, 7, 1, 7, kOwnAddress, 0, 0},
                  {{"own 5/0", kV | kR}},
                  {"CommonEnclosure"},
                  2000,
                  0},
        EventCase{"EnclosureAlertOfAPowerEnclosure",
                  {34, 7, 1, 7, kPowerAddress[1], 0, 0},
                  {{"slot1 4/0", kV | kR}},
                  {"CommonEnclosure"},
                  2000,
                  0},
        EventCase{"PowerFlag2",
                  {34, 8, 1, 7, kPowerAddress[1], 0, 0},
                  {{"slot1 4/0", kV | kR}},
                  {"PowerEnclosure"},
                  2000,
                  0},
        EventCase{"PowerFlag3",
                  {34, 12, 1, 7, kPowerAddress[0], 0, 0},
                  {{"slot0 4/0", kV | kR}},
                  {"PowerEnclosure"},
                  2000,
                  0},
        EventCase{"PowerFlag4",
                  {34, 13, 1, 7, kPowerAddress[0], 1, 0},
                  {{"slot0 4/0", kV | kR}},
                  {"PowerEnclosure"},
                  2000,
                  0},
        EventCase{"PowerFlagOtherUnit",
                  {34, 13, 1, 7, kPowerAddress[0], 3, 0},
                  {{"slot0 4/0", kV | kR}},
                  {},
                  2000,
                  0},
        EventCase{"PowerFlagOfAnUnknownRecord", {34, 12, 1, 7, 0x0077, 0, 0}, {}, {}, 2000, 0},
        EventCase{"KnownEnclosureBack",
                  {34, 9, 1, 2, kOwnAddress, 0, 0},
                  {{"list", kR}, {"own 5/0", kR}, {"own 11/3", kR}, {"own 11/5", kR}},
                  {"CommonEnclosure"},
                  2000,
                  0},
        EventCase{"KnownPowerEnclosureGone",
                  {34, 10, 1, 2, kPowerAddress[0], 0, 0},
                  Merge({PowerSlotMarks(0), {{"list", kR}, {"own 11/5", kR}}}),
                  {"CommonEnclosure"},
                  30000,
                  0},
        EventCase{"UnknownEnclosureBack",
                  {34, 9, 1, 2, 0x0022, 0, 0},
                  {{"list", kR}, {"own 11/5", kR}},
                  {},
                  2000,
                  0x44350479},
        EventCase{"UnknownEnclosureGone",
                  {34, 10, 1, 2, 0x0077, 0, 0},
                  {{"list", kR}, {"own 11/5", kR}},
                  {},
                  30000,
                  0x4435047A},
        EventCase{"RackText", {34, 11, 1, 2, kPowerAddress[0], 1, 0}, {}, {"Asset"}, 2000, 0},
        EventCase{
            "EnclosureText", {34, 11, 1, 2, kOwnAddress, 2, 0}, {}, {"CommonEnclosure"}, 2000, 0},
        EventCase{"EnclosureTextOfAPowerEnclosure",
                  {34, 11, 1, 2, kPowerAddress[0], 2, 0},
                  {},
                  {},
                  2000,
                  0},
        EventCase{"AssetText", {34, 11, 1, 2, kOwnAddress, 5, 0}, {}, {}, 2000, 0},
        EventCase{"TextOfAnotherUnit", {34, 11, 1, 2, kOwnAddress, 3, 0}, {}, {}, 2000, 0},
        EventCase{
            "ConnectorPresent", {34, 19, 1, 2, kOwnAddress, 7, 0}, {}, {"NetConnector"}, 2000, 0},
        EventCase{"BladeRemoved", {34, 20, 1, 2, kOwnAddress, 2, 14}, {}, {}, 2000, 0x84350492},
        EventCase{"BladeInserted", {34, 19, 1, 2, kOwnAddress, 2, 14}, {}, {}, 2000, 0x44350493},
        EventCase{"ConnectorOfAnUnknownRecord", {34, 20, 1, 2, 0x0077, 1, 0}, {}, {}, 2000, 0},
        EventCase{"ResetOfTheOwnEnclosure",
                  {34, 21, 1, 9, kOwnAddress, 0, 0},
                  Merge({PowerSlotMarks(0),
                         PowerSlotMarks(1),
                         {{"list", kR}, {"own 5/0", kR}, {"own 11/3", kR}}}),
                  {},
                  30000,
                  0},
        EventCase{"ResetOfAPowerEnclosure",
                  {34, 21, 1, 9, kPowerAddress[1], 0, 0},
                  Merge({PowerSlotMarks(0),
                         PowerSlotMarks(1),
                         {{"list", kR}, {"own 5/0", kR}, {"own 11/3", kR}}}),
                  {"PowerEnclosure"},
                  30000,
                  0},
        EventCase{"OtherEvent", {34, 4, 1, 15, kOwnAddress, 1, 1}, {}, {}, 2000, 0},
        EventCase{"EventZero", {34, 0, 1, 15, kOwnAddress, 1, 1}, {}, {}, 2000, 0}),
    [](const auto& info) { return info.param.name; });

TEST_F(AlertTest, BladeFaultTrapShowsTheFlagsAsTheyWere) {
  // Sets a different flag beforehand, to tell a copy of the record from a trap record that was
  // built empty.
  Own().serverBlade.faultFlag1 = 1;
  Process(kBladeFault);
  const ServerBladeRecord& blade = Own().serverBlade;
  // Detail 2 sets this flag in the model, while the trap's copy further down still has it at 0.
  // The copy is therefore taken before the flag is set.
  EXPECT_EQ(blade.faultFlag4, 1u);
  EXPECT_EQ(blade.lastAlertNumber, 0x41u);
  EXPECT_EQ(Published("ServerBlade")["ServerBlade000"], BytesOf(blade, SERVER_BLADE_RECORD_SIZE));
  std::vector<rackctl::EventRecord> traps = Traps();
  ASSERT_EQ(traps.size(), 1u);
  // Four bytes come before the record, which leaves 369 for the record itself. The size is
  // asserted first because the memcpy below reads from this buffer.
  ASSERT_EQ(traps[0].data.size(), 373u);
  ServerBladeRecord copy;
  std::memcpy(&copy, traps[0].data.data() + 4, sizeof(copy));
  EXPECT_EQ(copy.faultFlag4, 0u);
  EXPECT_EQ(copy.faultFlag1, 1u);
  EXPECT_EQ(copy.bladeIndex, 2u);
  EXPECT_EQ(copy.bayNumber, 2u);
  // The alert number is in the copy even though the new flag is not, so the two are not written in
  // one step.
  EXPECT_EQ(copy.lastAlertNumber, 0x41u);
  // Only the first character is cleared, which makes the text empty when read as a string. The 31
  // bytes behind it keep the model's content.
  EXPECT_EQ(copy.enclosureAttribute4[0], '\0');
  // The rest of attribute 4 stays as copied.
  EXPECT_EQ(std::memcmp(copy.enclosureAttribute4 + 1, blade.enclosureAttribute4 + 1, 31), 0);
  EXPECT_EQ(traps[0].strings[6], "2");   // bayNumber
  // The strings show numbers in decimal, so 0x41 appears as 65.
  EXPECT_EQ(traps[0].strings[9], "65");  // lastAlertNumber
}

struct FaultCase {
  BYTE detail;
  // A pointer to member, so each row can name its field and one test body serves all four flags.
  DWORD ServerBladeRecord::*flag;
  DWORD trap;
};

class BladeFaultTest : public AlertTest, public ::testing::WithParamInterface<FaultCase> {};

// Uses state 15, where the table above uses 9; both count as a fault.
TEST_P(BladeFaultTest, DetailNamesTheFlagAndTheTrap) {
  Process({34, 1, 5, 15, kOwnAddress, 2, GetParam().detail});
  EXPECT_EQ(Own().serverBlade.*(GetParam().flag), 1u);
  // The model is built with all four flags at 0, so any other flag that is set must come from this
  // alert.
  for (DWORD ServerBladeRecord::*other :
       {&ServerBladeRecord::faultFlag1, &ServerBladeRecord::faultFlag2,
        &ServerBladeRecord::faultFlag3, &ServerBladeRecord::faultFlag4}) {
    if (other != GetParam().flag) {
      EXPECT_EQ(Own().serverBlade.*other, 0u);
    }
  }
  std::vector<rackctl::EventRecord> traps = Traps();
  ASSERT_EQ(traps.size(), 1u);
  EXPECT_EQ(traps[0].id, GetParam().trap);
}

// The trap ids rise with the detail from 048C to 048F, but the flags do not: detail 2 sets
// faultFlag4 and detail 3 sets faultFlag3. Computing the flag from the detail would swap the last
// two.
INSTANTIATE_TEST_SUITE_P(Details, BladeFaultTest,
                         ::testing::Values(FaultCase{0, &ServerBladeRecord::faultFlag1, 0xC435048C},
                                           FaultCase{1, &ServerBladeRecord::faultFlag2, 0xC435048D},
                                           FaultCase{2, &ServerBladeRecord::faultFlag4, 0xC435048E},
                                           FaultCase{3, &ServerBladeRecord::faultFlag3,
                                                     0xC435048F}));

TEST_F(AlertTest, BladePresenceTrapCarriesPresenceAndLeavesConnectors) {
  NetConnectorRecord connectors[2];
  // Saves both connector entries, because code 20 with another detail would change one of them.
  std::memcpy(connectors, Own().netConnectors, sizeof(connectors));
  Process({34, 20, 9, 2, kOwnAddress, 4, 14});
  EXPECT_EQ(std::memcmp(connectors, Own().netConnectors, sizeof(connectors)), 0);
  std::vector<rackctl::EventRecord> traps = Traps();
  ASSERT_EQ(traps.size(), 1u);
  ServerBladeRecord copy;
  std::memcpy(&copy, traps[0].data.data() + 4, sizeof(copy));
  // Code 20 gives 2 for removed, the same value the connectors use.
  EXPECT_EQ(copy.present, 2u);
  // The bay comes from the alert's unit, here 4, so the trap names the bay the alert was about.
  EXPECT_EQ(copy.bayNumber, 4u);
  EXPECT_EQ(copy.trapFlag, 0u);
}

TEST_F(AlertTest, BladeTrapSetsTheTrapFlagOfTheCopyOnly) {
  Process({34, 2, 9, 7, kOwnAddress, 2, 0});
  // The model's own record keeps 0: the flag serves the trap alone, and nothing would clear it in
  // the model afterwards.
  EXPECT_EQ(Own().serverBlade.trapFlag, 0u);
  std::vector<rackctl::EventRecord> traps = Traps();
  ASSERT_EQ(traps.size(), 1u);
  ServerBladeRecord copy;
  std::memcpy(&copy, traps[0].data.data() + 4, sizeof(copy));
  EXPECT_EQ(copy.trapFlag, 1u);
}

struct ConnectorCase {
  BYTE code;
  BYTE unit;
  // Index into the enclosure's two netConnectors entries.
  int entry;
  DWORD present;
};

class ConnectorTest : public AlertTest, public ::testing::WithParamInterface<ConnectorCase> {};

TEST_P(ConnectorTest, UnitOneIsSideBAnyOtherSideA) {
  const ConnectorCase& c = GetParam();
  // Both entries start at 0, a value that neither event writes, so the last expectation can show
  // that the other side was left alone.
  Own().netConnectors[0].present = Own().netConnectors[1].present = 0;
  Process({34, c.code, 33, 2, kOwnAddress, c.unit, 0});
  EXPECT_EQ(Own().netConnectors[c.entry].present, c.present);
  EXPECT_EQ(Own().netConnectors[c.entry].lastAlertNumber, 33u);
  // With two entries, 1 - entry is always the other one.
  EXPECT_EQ(Own().netConnectors[1 - c.entry].present, 0u);
}

// Unit 1 leads to entry 0, and the units 0, 2 and 7 all lead to entry 1. Code 19 writes 3 and code
// 20 writes 2.
INSTANTIATE_TEST_SUITE_P(Units, ConnectorTest,
                         ::testing::Values(ConnectorCase{19, 1, 0, 3}, ConnectorCase{20, 1, 0, 2},
                                           ConnectorCase{19, 7, 1, 3}, ConnectorCase{20, 2, 1, 2},
                                           ConnectorCase{19, 0, 1, 3}));

TEST_F(AlertTest, FuseOfAnAddressOutsideThePollImageIsStillFound) {
  // The poll image now gives another address for the own enclosure, while the model still has the
  // one it was built with. The status therefore cannot be marked, but the record is found.
  Image().ownEnclosureAddress = 0x0040;
  auto before = Snapshot(&Image());
  Process({34, 3, 12, 9, kOwnAddress, 2, 13});
  EXPECT_TRUE(ChangedWords(&Image(), before).empty());
  // The detail 13 is the fuse group and the unit 2 the position, which together give entry 17.
  // State 9 becomes condition 3.
  EXPECT_EQ(Own().fuses[17].condition, 3u);
  EXPECT_EQ(Own().fuses[17].lastAlertNumber, 12u);
  // The number in the name is hexadecimal: entry 17 is published as 011.
  EXPECT_EQ(Published("CommonEnclosureFuse")["CommonEnclosureFuse011"],
            BytesOf(Own().fuses[17], COMMON_ENCLOSURE_FUSE_RECORD_SIZE));
}

struct PresenceCase {
  const char* name;
  BYTE code;
  WORD address;
  // The name expected for the address from the poll image's list, or an empty text when the list
  // does not have it.
  const char* listName;
};

class UnknownEnclosureTest : public AlertTest,
                             public ::testing::WithParamInterface<PresenceCase> {};

// No record exists for such an address, so the trap's record is put together from the alert and
// the poll image. The test checks it as text and as bytes.
TEST_P(UnknownEnclosureTest, SleepsThenRecordsABuiltTrap) {
  const PresenceCase& c = GetParam();
  // Seeds the generator, takes the first number to work out the delay, then seeds it again so that
  // the decoder draws the same number. This holds as long as nothing else calls rand in between.
  std::srand(1234);
  // Gives 0 to 14900 ms in steps of 100.
  DWORD sleep = (DWORD)(std::rand() % 150) * 100;
  std::srand(1234);
  Process({34, c.code, 0x77, 2, c.address, 0, 0});
  EXPECT_EQ(Sleeps(), std::vector<DWORD>{sleep});
  std::vector<rackctl::EventRecord> traps = Traps();
  ASSERT_EQ(traps.size(), 1u);
  const rackctl::EventRecord& t = traps[0];
  EXPECT_EQ(t.type, 4u);  // information
  EXPECT_EQ(t.category, 4u);
  // The count is asserted before the strings are read by index, so a shorter list stops the test
  // here and is not read past its end.
  ASSERT_EQ(t.strings.size(), 15u);
  EXPECT_EQ(t.strings[0], c.code == 9 ? "2" : "3");
  EXPECT_EQ(t.strings[3], "Rack R1");
  EXPECT_EQ(t.strings[4], "Row 5 Lab");
  EXPECT_EQ(t.strings[5], "");
  EXPECT_EQ(t.strings[6], "");
  EXPECT_EQ(t.strings[7], c.listName);
  EXPECT_EQ(t.strings[8], "");
  // 119 in the string after next is the alert number 0x77; the list name stands between the two
  // texts that stay empty.
  EXPECT_EQ(t.strings[9], "119");
  // Four bytes of head and 591 of record make 595.
  ASSERT_EQ(t.data.size(), 595u);
  EXPECT_EQ(t.data[0], 26);
  EXPECT_EQ(t.data[1], 0);
  // The record's length is stored low byte first: 591 is 0x024F, so the bytes are 0x4F and 0x02.
  EXPECT_EQ(t.data[2] | (t.data[3] << 8), 591);
  CommonEnclosureRecord built;
  std::memcpy(&built, t.data.data() + 4, sizeof(built));
  CommonEnclosureRecord expected;
  // Cleared with memset because the records are compared byte by byte, and padding or unused text
  // bytes with leftover values would make equal records differ.
  std::memset(&expected, 0, sizeof(expected));
  expected.rackIndex = 1;
  expected.presenceAlertNumber = 0x77;
  expected.condition = 1;
  expected.busAddress = c.address;
  // Back is recorded as 2 and gone as 3, matching strings[0] above.
  expected.presenceEvent = c.code == 9 ? 2 : 3;
  expected.lastAlertNumber = 0x77;
  // Copies the characters without their terminator, which the memset has already supplied.
  std::memcpy(expected.listName, c.listName, std::strlen(c.listName));
  std::memcpy(expected.rackAttribute2, "Rack R1", 7);
  std::memcpy(expected.rackAttribute5, "Row 5 Lab", 9);
  // Every field not set above has to be zero in the trap, so a field newly filled by the decoder
  // must be added to the expected record as well.
  EXPECT_EQ(BytesOf(built, 591), BytesOf(expected, 591));
}

// The name depends on the list and not on the event: 0x0022 and 0x0024 are listed and give LINK1
// and LINK2, while 0x0077 is absent and gives an empty text.
INSTANTIATE_TEST_SUITE_P(Events, UnknownEnclosureTest,
                         ::testing::Values(PresenceCase{"BackInTheList", 9, 0x0022, "LINK1"},
                                           PresenceCase{"BackNotInTheList", 9, 0x0077, ""},
                                           PresenceCase{"GoneInTheList", 10, 0x0024, "LINK2"}),
                         [](const auto& info) { return info.param.name; });

TEST_F(AlertTest, BuiltTrapTakesTheAttributeTextsWhateverTheirStatus) {
  EnclosureArea& area = Image().enclosure;
  // Only the status says failed; the text from the earlier read is still in the buffer, and the
  // trap uses it.
  area.attribute2.status = READ_FAILED;
  // Forty characters without a terminator in the first 32, so the copy must stop at the size of
  // the field. The trap shows exactly 32 of them.
  std::memset(area.attribute5.data + ATTRIBUTE_TEXT_OFFSET, 'x', 40);
  Process({34, 9, 1, 2, 0x0077, 0, 0});
  std::vector<rackctl::EventRecord> traps = Traps();
  ASSERT_EQ(traps.size(), 1u);
  EXPECT_EQ(traps[0].strings[3], "Rack R1");
  EXPECT_EQ(traps[0].strings[4], std::string(32, 'x'));
}

TEST_F(AlertTest, KnownEnclosurePresenceSetsItsRecord) {
  // The enclosure goes first and comes back second, so the two alert numbers, 8 and 9, can be told
  // apart.
  Process({34, 10, 8, 2, kPowerAddress[0], 0, 0});
  const CommonEnclosureRecord& common = Power(0).commonEnclosure;
  EXPECT_EQ(common.presenceEvent, 3u);
  EXPECT_EQ(common.lastAlertNumber, 8u);
  // Going away updates lastAlertNumber but not presenceAlertNumber, which takes its number from
  // the return below.
  EXPECT_NE(common.presenceAlertNumber, 8u);
  Process({34, 9, 9, 2, kPowerAddress[0], 0, 0});
  EXPECT_EQ(common.presenceEvent, 2u);
  EXPECT_EQ(common.presenceAlertNumber, 9u);
  // The own enclosure is record 000, so the first power enclosure is 001.
  EXPECT_EQ(Published("CommonEnclosure")["CommonEnclosure001"],
            BytesOf(common, COMMON_ENCLOSURE_RECORD_SIZE));
}

struct TextCase {
  const char* name;
  BYTE unit;
  WORD address;
  DWORD index;  // the attribute read again
  // Makes the read and its retry fail, so no new text arrives.
  bool fails;
};

class TextChangedTest : public AlertTest, public ::testing::WithParamInterface<TextCase> {};

// The event carries no text itself. The decoder waits, reads the attribute from the bus and copies
// it to the record, so each step is checked in that order.
TEST_P(TextChangedTest, SleepsReadsAndTakesTheText) {
  const TextCase& c = GetParam();
  AttributeData attribute = {};
  std::memset(attribute.value, 'n', 40);  // more than a record's 32 bytes
  fakebus_set_data(DK_ATTRIBUTE, c.index, FAKEBUS_ANY, &attribute, sizeof(attribute));
  if (c.fails) fakebus_add_get_result(DK_ATTRIBUTE, c.index, FAKEBUS_ANY, 9, 0, 0);
  std::srand(99);
  // The delay lies between 2000 and 3999 ms. As in the trap test, seeding twice with the same
  // value makes it predictable.
  DWORD sleep = (DWORD)(std::rand() % 2000) + 2000;
  std::srand(99);
  // Copies of both records, taken before the alert, to show that a failed read or a unit for
  // another record leaves them alone.
  AssetRecord asset = context->asset;
  CommonEnclosureRecord common = Own().commonEnclosure;
  Process({34, 11, 0x21, 2, c.address, c.unit, 0});
  std::vector<DWORD> sleeps = {sleep};
  // The failed read is tried again after 500 ms, which adds a second sleep to the random one.
  if (c.fails) sleeps.push_back(500);
  EXPECT_EQ(Sleeps(), sleeps);
  std::vector<std::vector<uint32_t>> gets = Gets();
  ASSERT_FALSE(gets.empty());
  // The read goes to the own enclosure whatever address the alert had; the Rack row sends the
  // alert from a power enclosure to show it.
  EXPECT_EQ(gets[0], (std::vector<uint32_t>{DK_ATTRIBUTE, kOwnAddress, c.index}));
  if (c.fails) {
    EXPECT_EQ(BytesOf(context->asset, ASSET_RECORD_SIZE), BytesOf(asset, ASSET_RECORD_SIZE));
    EXPECT_EQ(BytesOf(Own().commonEnclosure, COMMON_ENCLOSURE_RECORD_SIZE),
              BytesOf(common, COMMON_ENCLOSURE_RECORD_SIZE));
    EXPECT_TRUE(PublishedAreas().empty());
    // The failure is visible only in the status word of the attribute that was read, so the index
    // chooses which word to look at.
    DWORD* status = c.index == 2   ? &Image().enclosure.attribute2.status
                    : c.index == 3 ? &Image().enclosure.attribute3.status
                                   : &Image().enclosure.attribute5.status;
    EXPECT_NE(*status & READ_FAILED, 0u);
    return;
  }
  if (c.unit == 1) {
    // The length is given explicitly because the 32 bytes are full and have no terminator.
    EXPECT_EQ(std::string(context->asset.rackAttribute2, 32), std::string(32, 'n'));
    EXPECT_EQ(context->asset.rackAttribute2Updated, 1);
    EXPECT_EQ(context->asset.lastAlertNumber, 0x21u);
    EXPECT_EQ(PublishedAreas(), std::vector<std::string>{"Asset"});
  } else if (c.unit == 2) {
    EXPECT_EQ(std::string(Own().commonEnclosure.enclosureAttribute3, 32), std::string(32, 'n'));
    EXPECT_EQ(Own().commonEnclosure.nameUpdated, 1u);
    EXPECT_EQ(Own().commonEnclosure.lastAlertNumber, 0x21u);
    EXPECT_EQ(PublishedAreas(), std::vector<std::string>{"CommonEnclosure"});
  } else {
    // Unit 5 refreshes the poll image alone: the text was read from the bus, but no record is
    // changed or published by the alert.
    EXPECT_TRUE(PublishedAreas().empty());
    EXPECT_EQ(BytesOf(context->asset, ASSET_RECORD_SIZE), BytesOf(asset, ASSET_RECORD_SIZE));
  }
}

// The index follows the unit: 1 reads attribute 2, 2 reads attribute 3 and 5 reads attribute 5.
// Each pair has one row that succeeds and one that fails.
INSTANTIATE_TEST_SUITE_P(Units, TextChangedTest,
                         ::testing::Values(TextCase{"Rack", 1, kPowerAddress[1], 2, false},
                                           TextCase{"RackFails", 1, kOwnAddress, 2, true},
                                           TextCase{"Enclosure", 2, kOwnAddress, 3, false},
                                           TextCase{"EnclosureFails", 2, kOwnAddress, 3, true},
                                           TextCase{"Asset", 5, kOwnAddress, 5, false},
                                           TextCase{"AssetFails", 5, kOwnAddress, 5, true}),
                         [](const auto& info) { return info.param.name; });

TEST_F(AlertTest, RackTextIsWrittenWhetherOrNotTheAssetIsPresent) {
  AttributeData attribute = {};
  std::strcpy(attribute.value, "New rack");
  fakebus_set_data(DK_ATTRIBUTE, 2, FAKEBUS_ANY, &attribute, sizeof(attribute));
  // The flag does not guard the write, so the new text is in the record even while the asset
  // counts as absent.
  context->assetPresent = 0;
  Process({34, 11, 3, 2, kOwnAddress, 1, 0});
  // A text shorter than the field keeps its terminator, so a plain string comparison works here.
  EXPECT_STREQ(context->asset.rackAttribute2, "New rack");
  EXPECT_EQ(context->asset.rackAttribute2Updated, 1);
}

TEST_F(AlertTest, EnclosureTextOfAPowerEnclosureStopsBeforeItsSleep) {
  // The address is checked before the delay, so an alert that cannot lead to a change costs the
  // worker neither the sleep nor a bus read.
  Process({34, 11, 3, 2, kPowerAddress[0], 2, 0});
  EXPECT_TRUE(Sleeps().empty());
  EXPECT_TRUE(Gets().empty());
}

TEST_F(AlertTest, ResetOfTheOwnEnclosureMarksBothSlotsWhateverTheirCount) {
  // A count of zero would end a counted loop at once, yet the marks are still expected on both
  // slots.
  Image().powerEnclosureCount = 0;
  auto before = Snapshot(&Image());
  Process({34, 21, 3, 9, kOwnAddress, 0, 0});
  auto changed = ChangedWords(&Image(), before);
  // The last bay of the second slot stands for the rest; if it is marked, the loop over slots and
  // bays has run to its end.
  EXPECT_EQ(changed.count("slot1 3/6"), 1u);
  EXPECT_TRUE(PublishedAreas().empty());
  EXPECT_EQ(pauseBase, 30000u);
}

}  // namespace
}  // namespace alerttest
