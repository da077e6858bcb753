// ProcessAlert's dispatch and pause base, the lookups, and the power and blade decoders:
// which reads they mark, which record fields they change, which area they publish, and
// what they ask of the clock and the bus.
#include <gtest/gtest.h>

#include "alerts_fixture.h"

namespace alerttest {
namespace {

// ---- dispatch and pause base ------------------------------------------------------------

struct PauseCase {
  // GoogleTest uses this as the suffix of the test's name, so it must be unique in its table and
  // hold only letters and digits.
  const char* name;
  Body body;
  // Copied into the fixture's pauseBase before the alert. ProcessAlert gets a pointer to that
  // field and may raise it in place.
  DWORD before;
  DWORD after;
};

// Runs against the fixture rack, so an alert with one of its addresses finds a real record, and
// the pause base is checked on the path a working alert takes.
class PauseBaseTest : public AlertTest, public ::testing::WithParamInterface<PauseCase> {};

// The base is a floor and not a sum. An alert lifts a smaller value to 2000 or 30000 and leaves a
// larger one as it is, so 1000 becomes 2000 while 5000 stays 5000.
TEST_P(PauseBaseTest, EveryAlertRaisesItToTwoSecondsAndSomeToThirty) {
  pauseBase = GetParam().before;
  Process(GetParam().body);
  EXPECT_EQ(pauseBase, GetParam().after);
}

// The body fields run kind, code, number, state, address, unit, detail. Within kind 34, code 9
// stops at 2000, while codes 10 and 21 go on to 30000. The LongerStays row starts at 40000 to show
// that the 30000 floor does not lower a longer pause either.
INSTANTIATE_TEST_SUITE_P(
    Alerts, PauseBaseTest,
    ::testing::Values(PauseCase{"OtherKind", {2, 1, 1, 9, kOwnAddress, 1, 0}, 1000, 2000},
                      PauseCase{"HigherStays", {2, 1, 1, 9, kOwnAddress, 1, 0}, 5000, 5000},
                      PauseCase{"PowerAlert", {11, 9, 1, 9, kPowerAddress[0], 1, 0}, 1000, 2000},
                      PauseCase{"EnclosureBack", {34, 9, 1, 2, kPowerAddress[0], 0, 0}, 1000, 2000},
                      PauseCase{
                          "EnclosureGone", {34, 10, 1, 2, kPowerAddress[0], 0, 0}, 2000, 30000},
                      PauseCase{"EnclosureReset", {34, 21, 1, 2, kOwnAddress, 0, 0}, 1000, 30000},
                      PauseCase{"LongerStays", {34, 21, 1, 2, kOwnAddress, 0, 0}, 40000, 40000}),
    [](const auto& info) { return info.param.name; });

TEST_F(AlertTest, AnAlertOfAnotherKindChangesNothingButThePauseBase) {
  // The status words are compared by name as well as through the whole context, so a failure tells
  // which read was marked.
  auto before = Snapshot(&Image());
  // Takes the bytes of the whole context, poll image and model together. The pause base is a field
  // of the fixture and lies outside it, so it may change without failing this comparison.
  auto model = BytesOf(*context, sizeof(AgentContext));
  // The values sit mostly beside 11, 14 and 34, the kinds that have decoders, with 0 and 255 as
  // the ends of the byte.
  for (BYTE kind : {0, 2, 10, 12, 13, 15, 33, 35, 255}) {
    // Under kind 11 this same body would be a supply status event with state 15 for bay 1 of a
    // real power enclosure, so the kind alone is what keeps it from acting.
    Process({kind, 1, 7, 15, kPowerAddress[0], 1, 1});
  }
  EXPECT_TRUE(ChangedWords(&Image(), before).empty());
  EXPECT_EQ(model, BytesOf(*context, sizeof(AgentContext)));
  EXPECT_TRUE(PublishedAreas().empty());
  EXPECT_TRUE(Sleeps().empty());
}

// ---- lookups ------------------------------------------------------------------------------

struct FuseCase {
  // The group travels in an alert's detail byte and the position in its unit byte.
  BYTE group;
  BYTE position;
  int entry;  // -1: none
};

// The parameters cover both ends of the position ranges, where a shifted offset would pick a wrong
// entry or run past the table.
class FuseLookupTest : public AlertTest, public ::testing::WithParamInterface<FuseCase> {};

// The lookup takes the position before the group, the reverse of the order in FuseCase. Both are
// bytes, so the compiler would not notice if they were swapped.
TEST_P(FuseLookupTest, GroupAndPositionNameTheEntry) {
  CommonEnclosureFuseRecord* fuse = nullptr;
  DWORD found =
      FindFuseRecord(kOwnAddress, GetParam().position, GetParam().group, context.get(), &fuse);
  if (GetParam().entry < 0) {
    EXPECT_EQ(found, 0u);
    EXPECT_EQ(fuse, nullptr);
  } else {
    EXPECT_EQ(found, 1u);
    // Compares pointers, not contents: the decoders write through the result, so it must point
    // into the model's own record and not at a copy.
    EXPECT_EQ(fuse, &Own().fuses[GetParam().entry]);
  }
}

// In group 14, positions 1 to 8 give entry position - 1, and 9 to 28 start again at entry 0, so 20
// gives 20 - 9 = 11. In group 13 the entry is position + 15, so 2 gives 17 and 4 gives 19.
// Position 0, positions past the end and other groups give none.
INSTANTIATE_TEST_SUITE_P(Positions, FuseLookupTest,
                         ::testing::Values(FuseCase{14, 3, 2}, FuseCase{14, 1, 0},
                                           FuseCase{14, 8, 7}, FuseCase{14, 9, 0},
                                           FuseCase{14, 20, 11}, FuseCase{14, 28, 19},
                                           FuseCase{14, 29, -1}, FuseCase{14, 30, -1},
                                           FuseCase{14, 0, -1}, FuseCase{13, 2, 17},
                                           FuseCase{13, 4, 19}, FuseCase{13, 5, -1},
                                           FuseCase{12, 1, -1}, FuseCase{0, 1, -1}));

TEST_F(AlertTest, FuseLookupSkipsRecordsWithoutFuses) {
  CommonEnclosureFuseRecord* fuse = nullptr;
  // A power enclosure's record has no fuses.
  EXPECT_EQ(FindFuseRecord(kPowerAddress[0], 1, 14, context.get(), &fuse), 0u);
  // A record of the same address without fuses comes first: the next one is taken.
  context->enclosures[1].commonEnclosure.busAddress = kOwnAddress;
  // Two records now carry kOwnAddress, and the one at index 0 is the one with fuses. An address
  // match alone must not end the search.
  EXPECT_EQ(FindFuseRecord(kOwnAddress, 1, 14, context.get(), &fuse), 1u);
  EXPECT_EQ(fuse, &Own().fuses[0]);
  // With the count at zero neither of the two matching records qualifies, although the fuse
  // entries themselves are still in memory.
  Own().fuseCount = 0;
  EXPECT_EQ(FindFuseRecord(kOwnAddress, 1, 14, context.get(), &fuse), 0u);
}

// The lookup has two outputs, of which at most one is set. A caller tells the own enclosure from a
// power enclosure by which pointer is not null.
TEST_F(AlertTest, PolledEnclosureIsTheAreaOrACountedSlot) {
  EnclosureArea* area = nullptr;
  PowerEnclosureSlot* slot = nullptr;
  EXPECT_EQ(FindPolledEnclosure(kOwnAddress, context.get(), &area, &slot), 1u);
  EXPECT_EQ(area, &Image().enclosure);
  EXPECT_EQ(slot, nullptr);
  // The same two variables are used again on purpose: area still points at the own enclosure from
  // the call before, so the null below shows that the lookup clears the output it does not use.
  EXPECT_EQ(FindPolledEnclosure(kPowerAddress[1], context.get(), &area, &slot), 1u);
  EXPECT_EQ(area, nullptr);
  EXPECT_EQ(slot, &Image().powerEnclosures[1]);
  // An address that is nowhere in the rack. The slot pointer left by the previous call must be
  // cleared too, or a caller could mark the wrong enclosure.
  EXPECT_EQ(FindPolledEnclosure(0x0077, context.get(), &area, &slot), 0u);
  EXPECT_EQ(area, nullptr);
  EXPECT_EQ(slot, nullptr);
  // Slots beyond powerEnclosureCount are not searched, and a count beyond the slots is
  // taken as two.
  Image().powerEnclosureCount = 1;
  EXPECT_EQ(FindPolledEnclosure(kPowerAddress[1], context.get(), &area, &slot), 0u);
  // The count is data from the poll image, so it has to be limited before it bounds a loop. Slot 1
  // is still found, and the search stays within the two slots.
  Image().powerEnclosureCount = 0xFFFFFFFF;
  EXPECT_EQ(FindPolledEnclosure(kPowerAddress[1], context.get(), &area, &slot), 1u);
}

// These lookups search the model's records, not the poll image, so an address may be found by one
// kind of lookup and missed by the other. Several alert tests below depend on that difference.
TEST_F(AlertTest, RecordLookupsFollowTheModelsCount) {
  EnclosureRecord* record = nullptr;
  EXPECT_EQ(FindEnclosureRecord(kPowerAddress[1], context.get(), &record), 1u);
  EXPECT_EQ(record, &Power(1));
  PowerSupplyRecord* supply = nullptr;
  // Bays count from 1 and the array from 0, so bay 3 is powerSupplies[2].
  EXPECT_EQ(FindPowerSupplyRecord(kPowerAddress[0], 3, context.get(), &supply), 1u);
  EXPECT_EQ(supply, &Power(0).powerSupplies[2]);
  // The bay is 1 to 6, whatever the record's powerSupplyCount says.
  Power(0).powerSupplyCount = 2;
  EXPECT_EQ(FindPowerSupplyRecord(kPowerAddress[0], 6, context.get(), &supply), 1u);
  EXPECT_EQ(supply, &Power(0).powerSupplies[5]);
  // Bay 0 would become index -1 and bay 7 index 6, both outside the six supplies. The output is
  // cleared as well, since supply still held the entry of bay 6.
  for (BYTE bay : {0, 7, 255}) {
    EXPECT_EQ(FindPowerSupplyRecord(kPowerAddress[0], bay, context.get(), &supply), 0u);
    EXPECT_EQ(supply, nullptr);
  }
  // The own enclosure is not a power enclosure.
  EXPECT_EQ(FindPowerSupplyRecord(kOwnAddress, 1, context.get(), &supply), 0u);
  // Two records are the own enclosure and the first power enclosure, so the second one at index 2
  // is no longer part of the model, though its data is still there.
  context->enclosureCount = 2;
  EXPECT_EQ(FindEnclosureRecord(kPowerAddress[1], context.get(), &record), 0u);
  EXPECT_EQ(record, nullptr);
  // An oversized count must not hide a record that exists; the address is found at index 2 as
  // before.
  context->enclosureCount = 0xFFFFFFFF;
  EXPECT_EQ(FindEnclosureRecord(kPowerAddress[1], context.get(), &record), 1u);
}

// Both marks ask for a new read. RefreshRead keeps the old value usable in the meantime, while
// InvalidateRead also takes READ_VALID away. Neither may disturb the failure state, which belongs
// to the reads themselves.
TEST_F(AlertTest, MarksKeepFailureAndHold) {
  // Sets the flags together with a 3 in the field at READ_FAIL_MARK_SHIFT, so a mark that assigned
  // the word instead of changing single bits would lose something visible.
  DWORD status = READ_VALID | READ_FAILED | READ_HOLD | (3u << READ_FAIL_MARK_SHIFT);
  DWORD refreshed = status;
  RefreshRead(&refreshed);
  EXPECT_EQ(refreshed, status | READ_REFRESH);
  DWORD invalidated = status;
  InvalidateRead(&invalidated);
  EXPECT_EQ(invalidated, (status & ~READ_VALID) | READ_REFRESH);
}

// Seven reads of the enclosure and two for each of its six bays make 19 marks. They are
// invalidated, so READ_VALID changes to READ_REFRESH alone.
TEST_F(AlertTest, PowerEnclosureMarksLeaveAttribute3AndLinks) {
  auto before = Snapshot(&Image());
  MarkPowerEnclosureReads(&Image().powerEnclosures[1]);
  auto changed = ChangedWords(&Image(), before);
  std::vector<std::string> expected = {"slot1 4/0",  "slot1 2/0",  "slot1 11/6", "slot1 9/11",
                                       "slot1 8/12", "slot1 9/12", "slot1 7/12"};
  for (int b = 0; b < 6; ++b) {
    expected.push_back("slot1 3/" + std::to_string(b + 1));
    // The supply texts are numbered from 13, so bay index 0 is 7/13 and bay index 5 is 7/18.
    expected.push_back("slot1 7/" + std::to_string(13 + b));
  }
  // The sizes are compared first, because the loop below looks up just the expected names and
  // would not notice an extra mark such as slot1 11/3.
  EXPECT_EQ(changed.size(), expected.size());
  for (const std::string& name : expected) {
    // The presence check must stop the test here, since operator[] on a missing name would insert
    // a zero.
    ASSERT_EQ(changed.count(name), 1u) << name;
    EXPECT_EQ(changed[name], READ_REFRESH) << name;
  }
  // The link reads are not among the words that StatusWords collects, so this one is looked at
  // directly.
  EXPECT_EQ(Image().powerEnclosures[1].link1.attribute3.status, READ_VALID);
}

// ---- power alerts -----------------------------------------------------------------------

// One row: an alert, the marks it leaves (status words after it), the supply or power
// enclosure record it changes, and the area it publishes.
struct PowerCase {
  const char* name;
  Body body;
  // Holds the full new value of each word that changes. An empty map therefore demands that no
  // known status word moves at all.
  std::map<std::string, DWORD> marks;
  const char* area;  // null: nothing published
};

// Walks through the events of kind 11 and checks marks and publication together, since an alert
// may do one without the other.
class PowerAlertTest : public AlertTest, public ::testing::WithParamInterface<PowerCase> {};

// In the tables kV | kR is a value that stays usable until it is read again, kR alone is one that
// has been dropped, and kF | kR is one recorded as failed and due for a new read.
constexpr DWORD kV = READ_VALID;
constexpr DWORD kR = READ_REFRESH;
constexpr DWORD kF = READ_FAILED;

TEST_P(PowerAlertTest, MarksThenChangesAndPublishes) {
  const PowerCase& c = GetParam();
  auto before = Snapshot(&Image());
  Process(c.body);
  // The maps are compared as a whole, so a missing mark, an extra mark and a wrong value all fail,
  // and the output lists the names.
  EXPECT_EQ(ChangedWords(&Image(), before), c.marks);
  std::vector<std::string> areas = PublishedAreas();
  if (c.area == nullptr) {
    EXPECT_TRUE(areas.empty());
  } else {
    EXPECT_EQ(areas, std::vector<std::string>{c.area});
    // The overall condition follows every publication.
    HKEY key = nullptr;
    // CreateRackDataAreaKeys made this key during SetUp. What the alert has to add is the value
    // under it.
    ASSERT_EQ(RegOpenKeyA(HKEY_LOCAL_MACHINE, "SYSTEM\\OrvaneServer\\Rack", &key), 0);
    BYTE stats[6];
    DWORD size = sizeof(stats);
    // The call returns 0 only when the value exists and fits in the six bytes; a longer one would
    // give ERROR_MORE_DATA.
    EXPECT_EQ(RegQueryValueExA(key, "MibStats", nullptr, nullptr, stats, &size), 0);
    RegCloseKey(key);
  }
}

// For code 1, state 15 puts READ_HOLD on bay 2's read and asks for no new one, while state 2 drops
// that read and the enclosure's summary 2/0. For code 4, unit 6 on slot 1 marks 3/6 and the text
// 7/18, as 12 + 6 = 18. Bays 0 and 7 are refused before anything is marked.
INSTANTIATE_TEST_SUITE_P(
    Events, PowerAlertTest,
    ::testing::Values(
        PowerCase{"SupplyFailed",
                  {11, 1, 7, 15, kPowerAddress[0], 2, 4},
                  {{"slot0 3/2", kV | READ_HOLD}},
                  "PowerSupply"},
        PowerCase{"SupplyOk",
                  {11, 1, 7, 2, kPowerAddress[0], 2, 0},
                  {{"slot0 2/0", kR}, {"slot0 3/2", kR}},
                  "PowerSupply"},
        PowerCase{"SupplyStatusOfBayZero", {11, 1, 7, 15, kPowerAddress[0], 0, 0}, {}, nullptr},
        PowerCase{"SupplyStatusBeyondTheBays", {11, 1, 7, 15, kPowerAddress[0], 7, 0}, {}, nullptr},
        PowerCase{"SupplyRemoved",
                  {11, 4, 7, 2, kPowerAddress[1], 6, 0},
                  {{"slot1 2/0", kV | kR}, {"slot1 3/6", kF | kR}, {"slot1 7/18", kF | kR}},
                  "PowerSupply"},
        PowerCase{
            "SupplyRemovedFromTheOwnEnclosure", {11, 4, 7, 2, kOwnAddress, 1, 0}, {}, nullptr},
        PowerCase{"EnclosureState",
                  {11, 6, 7, 9, kPowerAddress[0], 0, 0},
                  {{"slot0 2/0", kV | kR},
                   {"slot0 4/0", kV | kR},
                   {"slot0 3/1", kV | kR},
                   {"slot0 3/2", kV | kR},
                   {"slot0 3/3", kV | kR},
                   {"slot0 3/4", kV | kR},
                   {"slot0 3/5", kV | kR},
                   {"slot0 3/6", kV | kR}},
                  "PowerEnclosure"},
        PowerCase{"SupplyState",
                  {11, 8, 7, 15, kPowerAddress[0], 3, 5},
                  {{"slot0 3/3", kV | kR}},
                  "PowerSupply"},
        PowerCase{"EnclosureFlag",
                  {11, 9, 7, 7, kPowerAddress[1], 0, 0},
                  {{"slot1 4/0", kV | kR}},
                  "PowerEnclosure"},
        PowerCase{"EnclosureFlagOfAnUnknownAddress", {11, 9, 7, 7, 0x0077, 0, 0}, {}, nullptr},
        PowerCase{"OtherEvent", {11, 7, 7, 15, kPowerAddress[0], 1, 1}, {}, nullptr},
        PowerCase{"EventZero", {11, 0, 7, 15, kPowerAddress[0], 1, 1}, {}, nullptr}),
    [](const auto& info) { return info.param.name; });

TEST_F(AlertTest, FailedSupplyIsHeldWithItsFlagAndNoOutputs) {
  // Unit 2 in the alert is the supply at index 1, in the poll image as in the model.
  SupplyStatusRead* read = &Image().powerEnclosures[0].supplies[1].supplyStatus;
  // A full copy, needed because the decoder edits the read's data in place.
  SupplyStatusRead before = *read;
  Process({11, 1, 0x93, 15, kPowerAddress[0], 2, 4});
  // The mask picks the two condition flags of byte 30. The failed state sets 0x04 and must leave
  // 0x40 clear.
  EXPECT_EQ(read->data[30] & 0x44, 0x04);
  for (int i = 13; i <= 18; ++i) EXPECT_EQ(read->data[i], 0) << i;
  // Only the two values and the flag change.
  EXPECT_EQ(std::memcmp(read->data, before.data, 13), 0);
  EXPECT_EQ(std::memcmp(read->data + 19, before.data + 19, 11), 0);
  EXPECT_EQ(std::memcmp(read->data + 31, before.data + 31, 5), 0);
  const PowerSupplyRecord& supply = Power(0).powerSupplies[1];
  EXPECT_EQ(supply.condition, 4u);
  EXPECT_EQ(supply.conditionCopy, 4u);
  // The alert's detail is 4 and the recorded status 5, so the detail is not stored as it came.
  EXPECT_EQ(supply.supplyStatus, 5u);
  EXPECT_EQ(supply.lastAlertNumber, 0x93u);
  Values values = Published("PowerSupply");
  // The published name counts from zero, so bay 2 of the first power enclosure is 001. The value
  // is the raw record, compared over its published size.
  EXPECT_EQ(values["PowerSupply001"], BytesOf(supply, POWER_SUPPLY_RECORD_SIZE));
}

TEST_F(AlertTest, DegradedSupplySetsItsFlagAndHealthyOneClearsBothAndTheHold) {
  SupplyStatusRead* read = &Image().powerEnclosures[0].supplies[0].supplyStatus;
  // State 9 takes the degraded path, which uses the other flag, 0x40, and condition 3 instead of
  // 4.
  Process({11, 1, 1, 9, kPowerAddress[0], 1, 0});
  EXPECT_EQ(read->data[30] & 0x44, 0x40);
  EXPECT_EQ(Power(0).powerSupplies[0].condition, 3u);
  // Sets the failed flag by hand beside the degraded one, so the healthy alert that follows has
  // both to clear.
  read->data[30] |= 0x04;
  Process({11, 1, 2, 3, kPowerAddress[0], 1, 0});
  EXPECT_EQ(read->data[30] & 0x44, 0);
  // An exact comparison: neither READ_VALID nor READ_HOLD may remain, so the next poll reads the
  // supply afresh and the edited data is not kept.
  EXPECT_EQ(read->status, READ_REFRESH);
  EXPECT_EQ(Power(0).powerSupplies[0].condition, 2u);
}

TEST_F(AlertTest, RemovedSupplyOfAnEnclosureOutsideTheModelMarksOnly) {
  // Cuts the model down to the own enclosure while the poll image keeps its slots. The marks need
  // the slot, but the record and the publication need the model.
  context->enclosureCount = 1;
  auto before = Snapshot(&Image());
  Process({11, 4, 7, 2, kPowerAddress[0], 3, 0});
  auto changed = ChangedWords(&Image(), before);
  // If the word had not changed, operator[] would give 0 and the comparison would fail, so no
  // separate presence check is needed.
  EXPECT_EQ(changed["slot0 3/3"], READ_FAILED | READ_REFRESH);
  EXPECT_EQ(changed["slot0 7/15"], READ_FAILED | READ_REFRESH);
  EXPECT_TRUE(PublishedAreas().empty());
}

TEST_F(AlertTest, RemovedAndInsertedSupplySetTheirRecords) {
  Process({11, 4, 21, 2, kPowerAddress[0], 3, 0});
  // A reference into the model, so the expectations after the second alert see the new values of
  // the same record.
  const PowerSupplyRecord& supply = Power(0).powerSupplies[2];
  EXPECT_EQ(supply.present, 2u);
  EXPECT_EQ(supply.presentCopy, 2u);
  EXPECT_EQ(supply.condition, 1u);
  EXPECT_EQ(supply.conditionCopy, 1u);
  EXPECT_EQ(supply.supplyStatus, 1u);
  EXPECT_EQ(supply.supplyState, 1u);
  EXPECT_EQ(supply.lastAlertNumber, 21u);
  BYTE ready[DK_SUPPLY_STATUS_SIZE] = {};
  // Byte 30 without the 0x80 bit means the supply is up, so the insertion below ends its wait
  // after one read.
  ready[30] = 0x01;
  fakebus_set_data(DK_SUPPLY_STATUS, 3, kPowerAddress[0], ready, sizeof(ready));
  Process({11, 5, 22, 2, kPowerAddress[0], 3, 0});
  // Insertion gives 3 where removal gave 2, and the condition comes back from 1 to 2.
  EXPECT_EQ(supply.present, 3u);
  EXPECT_EQ(supply.presentCopy, 3u);
  EXPECT_EQ(supply.condition, 2u);
  EXPECT_EQ(supply.conditionCopy, 2u);
  EXPECT_EQ(supply.lastAlertNumber, 22u);
  EXPECT_EQ(Published("PowerSupply")["PowerSupply002"], BytesOf(supply, POWER_SUPPLY_RECORD_SIZE));
}

struct SettleCase {
  const char* name;
  // The test looks only at whether this is above zero. Since the fake repeats its newest data, one
  // such answer means that the supply stays in this state for good.
  int initialisingReads;  // reads answering 0x80 before the supply is up
  size_t sleeps;
};

class SupplySettleTest : public AlertTest, public ::testing::WithParamInterface<SettleCase> {};

// Each round sleeps 2000 ms first and reads afterwards, so there are as many reads as sleeps. The
// 30 rounds of the longest wait come to 60 s, which the fixture's clock scale shortens.
TEST_P(SupplySettleTest, InsertedSupplyIsReadEveryTwoSecondsUntilItIsUp) {
  BYTE starting[DK_SUPPLY_STATUS_SIZE] = {};
  starting[30] = 0x80;
  BYTE ready[DK_SUPPLY_STATUS_SIZE] = {};
  ready[30] = 0x01;
  fakebus_set_data(DK_SUPPLY_STATUS, 4, kPowerAddress[1], ready, sizeof(ready));
  if (GetParam().initialisingReads > 0) {
    // Given after the ready data for the same key, so it replaces that data.
    fakebus_set_data(DK_SUPPLY_STATUS, 4, kPowerAddress[1], starting, sizeof(starting));
  }
  // The fake answers with the newest data given for a key.
  Process({11, 5, 9, 2, kPowerAddress[1], 4, 0});
  EXPECT_EQ(Sleeps(), std::vector<DWORD>(GetParam().sleeps, 2000u));
  std::vector<std::vector<uint32_t>> gets = Gets();
  ASSERT_EQ(gets.size(), GetParam().sleeps);
  for (const auto& g : gets) {
    // The log entry runs kind, address, index, while fakebus_set_data takes the index before the
    // address.
    EXPECT_EQ(g, (std::vector<uint32_t>{DK_SUPPLY_STATUS, kPowerAddress[1], 4}));
  }
  // The record is written and published even when the wait ran out with the supply still starting.
  EXPECT_EQ(Power(1).powerSupplies[3].lastAlertNumber, 9u);
  EXPECT_EQ(PublishedAreas(), std::vector<std::string>{"PowerSupply"});
}

// UpAtOnce still sleeps once, because the first read comes after the first delay.
INSTANTIATE_TEST_SUITE_P(Reads, SupplySettleTest,
                         ::testing::Values(SettleCase{"UpAtOnce", 0, 1},
                                           SettleCase{"NeverUp", 1, 30}),
                         [](const auto& info) { return info.param.name; });

TEST_F(AlertTest, InsertedSupplyWithoutAPolledSlotIsNotWaitedFor) {
  // Without a counted slot there is no buffer to read the supply into, so the wait is skipped, yet
  // the model's record is still set to present.
  Image().powerEnclosureCount = 0;
  Process({11, 5, 9, 2, kPowerAddress[1], 4, 0});
  EXPECT_TRUE(Sleeps().empty());
  EXPECT_TRUE(Gets().empty());
  EXPECT_EQ(Power(1).powerSupplies[3].present, 3u);
}

TEST_F(AlertTest, SupplyWaitGoesOnByTheDataAfterAFailedRead) {
  BYTE starting[DK_SUPPLY_STATUS_SIZE] = {};
  starting[30] = 0x80;
  fakebus_set_data(DK_SUPPLY_STATUS, 1, kPowerAddress[0], starting, sizeof(starting));
  // The first read fails twice (with its retry); the buffer keeps what it held.
  fakebus_add_get_result(DK_SUPPLY_STATUS, 1, kPowerAddress[0], 7, 0, 2);
  // The bus would answer 0x80 and the buffer says 0x01. The wait ending after one round proves
  // that the decision came from the buffer.
  Image().powerEnclosures[0].supplies[0].supplyStatus.data[30] = 0x01;
  Process({11, 5, 9, 2, kPowerAddress[0], 1, 0});
  // The 2000 is the round's own delay and the 500 the pause before the retry.
  EXPECT_EQ(Sleeps(), (std::vector<DWORD>{2000u, 500u}));
  EXPECT_NE(Image().powerEnclosures[0].supplies[0].supplyStatus.status & READ_FAILED, 0u);
}

struct StateCase {
  BYTE code;
  BYTE state;
  BYTE detail;
  DWORD expected;  // stateA, supplyState or alertFlag1
  // Compared for code 8 alone; the rows of the other codes leave it 0.
  DWORD condition;
};

class PowerFieldTest : public AlertTest, public ::testing::WithParamInterface<StateCase> {};

// Each event code writes a different field, so the code also chooses which record and field to
// look at.
TEST_P(PowerFieldTest, EventStateDecidesTheField) {
  const StateCase& c = GetParam();
  Process({11, c.code, 3, c.state, kPowerAddress[0], 2, c.detail});
  const PowerEnclosureRecord& power = Power(0).powerEnclosure;
  const PowerSupplyRecord& supply = Power(0).powerSupplies[1];
  switch (c.code) {
    case 6:
      EXPECT_EQ(power.stateA, c.expected);
      EXPECT_EQ(power.lastAlertNumber, 3u);
      break;
    case 9:
      EXPECT_EQ(power.alertFlag1, c.expected);
      EXPECT_EQ(power.lastAlertNumber, 3u);
      break;
    default:
      EXPECT_EQ(supply.supplyState, c.expected);
      EXPECT_EQ(supply.condition, c.condition);
      EXPECT_EQ(supply.conditionCopy, c.condition);
      EXPECT_EQ(supply.lastAlertNumber, 3u);
      break;
  }
}

// The states lie on both sides of each limit. Code 6 changes between 8 and 9, and code 9 between 6
// and 7. For code 8, state 6 gives supplyState 1, while from 7 on the detail is taken, as in state
// 7 with detail 5 giving 5. The condition goes 2, 3, 4 at states 7, 9 and 15.
INSTANTIATE_TEST_SUITE_P(States, PowerFieldTest,
                         ::testing::Values(StateCase{6, 8, 0, 3, 0}, StateCase{6, 9, 0, 2, 0},
                                           StateCase{6, 15, 0, 2, 0}, StateCase{9, 6, 0, 0, 0},
                                           StateCase{9, 7, 0, 1, 0}, StateCase{8, 6, 5, 1, 2},
                                           StateCase{8, 7, 5, 5, 2}, StateCase{8, 9, 5, 5, 3},
                                           StateCase{8, 15, 3, 3, 4}));

TEST_F(AlertTest, EnclosureFlagWithoutBaysChangesTheRecordWithoutAMark) {
  // With no bays the enclosure flag event skips its refresh, but the alert's news still reaches
  // the record and the registry.
  Image().powerEnclosures[0].bayCount = 0;
  auto before = Snapshot(&Image());
  Process({11, 9, 3, 9, kPowerAddress[0], 0, 0});
  EXPECT_TRUE(ChangedWords(&Image(), before).empty());
  EXPECT_EQ(Power(0).powerEnclosure.alertFlag1, 1u);
  EXPECT_EQ(PublishedAreas(), std::vector<std::string>{"PowerEnclosure"});
}

TEST_F(AlertTest, EnclosureStateMarksOnlyTheVisitedBays) {
  // The marks go by the slot's bay count: with three bays 3/3 is the last one marked, and 3/4
  // stays untouched.
  Image().powerEnclosures[0].bayCount = 3;
  auto before = Snapshot(&Image());
  Process({11, 6, 3, 9, kPowerAddress[0], 0, 0});
  auto changed = ChangedWords(&Image(), before);
  EXPECT_EQ(changed.count("slot0 3/3"), 1u);
  EXPECT_EQ(changed.count("slot0 3/4"), 0u);
}

// ---- blade alerts -----------------------------------------------------------------------

struct BladeCase {
  const char* name;
  Body body;
  // Here FIELD_NO_VALUE is the table's own sign that nothing may change; it is not compared with
  // the field.
  DWORD alertFlag;  // FIELD_NO_VALUE: the record is unchanged
};

class BladeAlertTest : public AlertTest, public ::testing::WithParamInterface<BladeCase> {};

// The flag is set only when code, address, bay and detail all fit; each refused row changes one of
// these.
TEST_P(BladeAlertTest, OnlyTheBladeOfTheBaySetsItsFlag) {
  const BladeCase& c = GetParam();
  // The tables address bay 2, so the record is given that number to make the unit match.
  Own().serverBlade.bayNumber = 2;
  ServerBladeRecord before = Own().serverBlade;
  Process(c.body);
  if (c.alertFlag == FIELD_NO_VALUE) {
    // Compares the whole record, so a refused alert may not even leave its number behind.
    EXPECT_EQ(BytesOf(Own().serverBlade, SERVER_BLADE_RECORD_SIZE),
              BytesOf(before, SERVER_BLADE_RECORD_SIZE));
    EXPECT_TRUE(PublishedAreas().empty());
  } else {
    EXPECT_EQ(Own().serverBlade.alertFlag, c.alertFlag);
    EXPECT_EQ(Own().serverBlade.lastAlertNumber, c.body.number);
    EXPECT_EQ(Published("ServerBlade")["ServerBlade000"],
              BytesOf(Own().serverBlade, SERVER_BLADE_RECORD_SIZE));
  }
}

// State 7 raises the flag and state 6 clears it, the same limit as for the enclosure flag of kind
// 11.
INSTANTIATE_TEST_SUITE_P(
    Events, BladeAlertTest,
    ::testing::Values(BladeCase{"Raised", {14, 5, 44, 7, kOwnAddress, 2, 14}, 1},
                      BladeCase{"Cleared", {14, 5, 45, 6, kOwnAddress, 2, 14}, 0},
                      BladeCase{"OtherBay", {14, 5, 46, 7, kOwnAddress, 3, 14}, FIELD_NO_VALUE},
                      BladeCase{"OtherDetail", {14, 5, 47, 7, kOwnAddress, 2, 13}, FIELD_NO_VALUE},
                      BladeCase{"OtherEvent", {14, 4, 48, 7, kOwnAddress, 2, 14}, FIELD_NO_VALUE},
                      BladeCase{"UnknownAddress", {14, 5, 49, 7, 0x0077, 2, 14}, FIELD_NO_VALUE}),
    [](const auto& info) { return info.param.name; });

TEST_F(AlertTest, BladeAlertLeavesThePollImageAlone) {
  Own().serverBlade.bayNumber = 2;
  auto before = Snapshot(&Image());
  Process({14, 5, 44, 7, kOwnAddress, 2, 14});
  EXPECT_TRUE(ChangedWords(&Image(), before).empty());
}

}  // namespace
}  // namespace alerttest

namespace alerttest {
namespace {

// With the worker's command event, the delays are waits on it: they run their length,
// and a pending command (the event set) cuts every one of them short and stays pending.
struct DelayCase {
  const char* name;
  // Tells whether the event is set before the alert is processed, as if a command had arrived just
  // ahead of it.
  bool pending;
  size_t waits;  // asked for by a supply put in that never comes up
  size_t reads;
};

class AlertDelayTest : public AlertTest, public ::testing::WithParamInterface<DelayCase> {};

TEST_P(AlertDelayTest, APendingCommandCutsTheDelaysShort) {
  // An auto-reset event that starts unset. A wait that succeeds consumes its signal, so staying
  // pending is something the delay has to take care of.
  HANDLE command = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  ASSERT_NE(command, nullptr);
  // The context just borrows the handle; the test closes it at the end.
  context->controlEvent = command;
  if (GetParam().pending) {
    ASSERT_TRUE(SetEvent(command));
  }
  BYTE starting[DK_SUPPLY_STATUS_SIZE] = {};
  starting[30] = 0x80;
  fakebus_set_data(DK_SUPPLY_STATUS, 2, kPowerAddress[0], starting, sizeof(starting));
  Process({11, 5, 9, 2, kPowerAddress[0], 2, 0});
  EXPECT_TRUE(Sleeps().empty());
  // The delay is recorded as a wait with its full length even when the event cuts it short, so
  // both rows expect entries of 2000.
  EXPECT_EQ(Asked(rackplat::ClockKind::Wait), std::vector<DWORD>(GetParam().waits, 2000u));
  EXPECT_EQ(Gets().size(), GetParam().reads);
  // The supply is published either way.
  EXPECT_EQ(Power(0).powerSupplies[1].lastAlertNumber, 9u);
  EXPECT_EQ(PublishedAreas(), std::vector<std::string>{"PowerSupply"});
  // A timeout of 0 asks for the state without blocking. WAIT_OBJECT_0 means the worker would still
  // find its command.
  EXPECT_EQ(WaitForSingleObject(command, 0), GetParam().pending ? WAIT_OBJECT_0 : WAIT_TIMEOUT);
  CloseHandle(command);
}

// With a command pending, the first wait returns early and the loop ends before its read, hence
// one wait and no reads. Otherwise all 30 rounds run.
INSTANTIATE_TEST_SUITE_P(Commands, AlertDelayTest,
                         ::testing::Values(DelayCase{"None", false, 30, 30},
                                           DelayCase{"Pending", true, 1, 0}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace alerttest
