// The power enclosure builder: the judgement of each supply against the thresholds it
// reports, the readings and the rating, presence from the summary, the enclosure states
// and the FRU pair.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "model_fixture.h"

namespace {

using namespace modeltest;

// Runs the power enclosure builder on the fixture's poll image and compares the record it fills
// with expected values. A test first changes the image, often through Bay(), then calls Build(),
// and then reads the record directly or through Supply(). That order matters: record is null until
// the first Build(), and a later change to the image does not reach a record already built.
class PowerEnclosureTest : public ModelTest {
 protected:
  // The slot counts from zero, while the enclosure number passed is slot + 2, because number 1
  // belongs to the server enclosure; slot 1 becomes enclosure 3. The record is filled with 0xA5
  // first, so a field that the builder skips shows up as garbage instead of a plausible zero. A
  // failed ASSERT_EQ here leaves this helper but not the test that called it.
  void Build(DWORD slot = 0) {
    record = std::make_unique<EnclosureRecord>();
    std::memset(record.get(), 0xA5, sizeof(*record));
    degraded = 0;
    failed = 0;
    ASSERT_EQ(
        BuildPowerEnclosureTables(image.get(), 1, slot + 2, slot, record.get(), &degraded, &failed),
        0u);
  }
  // Takes the bay number as printed in the records, from 1, so bay 1 is supplies[0]. It reaches
  // into the first power enclosure, the one that Build() uses by default, not the one built by
  // Build(1).
  PowerSupplySlot* Bay(int b) { return &image->powerEnclosures[0].supplies[b - 1]; }
  // Uses the same numbering from 1 as Bay(). The reference points into the current record and
  // dangles after the next Build().
  const PowerSupplyRecord& Supply(int b) const { return record->powerSupplies[b - 1]; }

  // Replaced by every Build(), so references into an earlier record must not be kept across calls.
  std::unique_ptr<EnclosureRecord> record;
  // Build() clears both flag words. SupplyCapacityLimits hands them straight to the builders and
  // relies on these initial zeros.
  DWORD degraded = 0;
  DWORD failed = 0;
};

// Builds the second slot, so that the numbers tell the index apart from the slot: the index is 3
// while the texts end in 2.
TEST_F(PowerEnclosureTest, RecordShapeAndCommonEnclosure) {
  Build(1);
  EXPECT_EQ(record->isPowerEnclosure, 1u);
  EXPECT_EQ(record->isServerEnclosure, 0u);
  EXPECT_EQ(record->powerSupplyCount, 6u);
  EXPECT_EQ(record->fuseCount, 0u);
  EXPECT_EQ(record->netConnectorCount, 0u);
  EXPECT_EQ(record->tempCount, 0u);
  EXPECT_EQ(record->fanCount, 0u);
  const CommonEnclosureRecord& c = record->commonEnclosure;
  EXPECT_EQ(c.enclosureIndex, 3u);
  EXPECT_EQ(c.busAddress, kPowerAddress[1]);
  EXPECT_EQ(c.condition, CONDITION_OK);
  EXPECT_EQ(c.hasServerBlades, YESNO_NO);
  EXPECT_EQ(c.hasPowerSupplies, YESNO_YES);
  EXPECT_EQ(c.hasNetConnectors, YESNO_NO);
  EXPECT_EQ(c.hasFuses, YESNO_NO);
  EXPECT_EQ(c.switchState, 3u);
  EXPECT_EQ(FIELD_TEXT(c, revision), "3.45");
  EXPECT_EQ(FIELD_TEXT(c, listName), "POWER2");
  EXPECT_EQ(FIELD_TEXT(c, productName), "Power backplane 2");
  EXPECT_EQ(FIELD_TEXT(c, productPartNumber), "");
  EXPECT_EQ(FIELD_TEXT(c, partNumber), "PBP-PN2");
  EXPECT_EQ(FIELD_TEXT(c, enclosureAttribute3), "Power enclosure 2");
  EXPECT_EQ(FIELD_TEXT(c, rackAttribute2), "Rack R1");  // the own enclosure's attributes
  EXPECT_EQ(FIELD_TEXT(c, rackAttribute5), "Row 5 Lab");
  EXPECT_EQ(FIELD_TEXT(c, typeCodeText), "0010");
  // The explicit length of 17 takes the final NUL into the comparison. The text is the last two
  // characters of the type code text, then the name, padded with blanks to 16: 2 + 6 + 8.
  EXPECT_EQ(std::string(c.paddedName, 17), std::string("10POWER2        ") + '\0');
  EXPECT_EQ(c.chassisValue1, 1u);
  EXPECT_EQ(c.chassisValue2, 2u);
  EXPECT_EQ(c.chassisValue3, 3u);
  // The two copy fields must be written as zero, since the 0xA5 fill would otherwise remain in
  // them.
  for (const PowerSupplyRecord& s : record->powerSupplies) {
    EXPECT_EQ(s.enclosureIndex, 3u);
    EXPECT_EQ(s.presentCopy, 0u);
    EXPECT_EQ(s.conditionCopy, 0u);
  }
}

// Reaching a threshold is enough to count, the failed thresholds and flag outrank the degraded
// ones, and supplyStatus is 2 for either fault.
TEST_F(PowerEnclosureTest, SupplyJudgement) {
  struct Case {
    const char* what;
    BYTE levelA, degradedA, failedA, levelB, degradedB, failedB, flags;
    DWORD condition, supplyStatus;
  };
  // Flag 0x40 means degraded and 0x04 failed; 0xBB sets exactly the other six bits and must change
  // nothing. In the unsigned row, level A 0x90 (144) lies between 0x80 (128) and 0xA0 (160), hence
  // degraded. Level B catches a signed comparison: 0 is below 255 but would be above -1, which
  // would make the supply failed.
  const Case cases[] = {
      {"below every threshold", 40, 50, 60, 30, 45, 55, 0x00, CONDITION_OK, 1},
      {"level A at its degraded threshold", 50, 50, 60, 30, 45, 55, 0x00, CONDITION_DEGRADED, 2},
      {"level B at its degraded threshold", 40, 50, 60, 45, 45, 55, 0x00, CONDITION_DEGRADED, 2},
      {"degraded flag", 40, 50, 60, 30, 45, 55, 0x40, CONDITION_DEGRADED, 2},
      {"failed flag below every threshold", 40, 50, 60, 30, 45, 55, 0x04, CONDITION_FAILED, 2},
      {"level A at its failed threshold", 60, 50, 60, 30, 45, 55, 0x00, CONDITION_FAILED, 2},
      {"level B above its failed threshold", 40, 50, 60, 200, 45, 55, 0x40, CONDITION_FAILED, 2},
      {"bytes compare unsigned", 0x90, 0x80, 0xA0, 0, 0xFF, 0xFF, 0x00, CONDITION_DEGRADED, 2},
      {"other flag bits", 40, 50, 60, 30, 45, 55, 0xBB, CONDITION_OK, 1},
  };
  for (const Case& c : cases) {
    // Starts every case from a healthy rack, so no bytes of the previous case remain.
    FillRack(image.get(), 2);
    SupplyBytes bytes;
    bytes.valueA = 200000;
    bytes.levelA = c.levelA;
    bytes.levelADegraded = c.degradedA;
    bytes.levelAFailed = c.failedA;
    bytes.levelB = c.levelB;
    bytes.levelBDegraded = c.degradedB;
    bytes.levelBFailed = c.failedB;
    bytes.flags = c.flags;
    SetSupplyStatus(&Bay(2)->supplyStatus, bytes);
    Build();
    EXPECT_EQ(Supply(2).condition, c.condition) << c.what;
    EXPECT_EQ(Supply(2).supplyStatus, c.supplyStatus) << c.what;
    EXPECT_EQ(Supply(2).levelA, c.levelA) << c.what;
    EXPECT_EQ(Supply(2).levelB, c.levelB) << c.what;
    // The other supplies are healthy, so the worst one decides.
    DWORD worst = c.condition;
    EXPECT_EQ(record->powerEnclosure.condition, worst) << c.what;
    EXPECT_EQ(record->commonEnclosure.condition, worst) << c.what;
    // A failed supply raises the failed flag alone, even where it has passed its degraded
    // threshold as well, such as level A 60 against 50 and 60.
    EXPECT_EQ(degraded, worst == CONDITION_DEGRADED ? CONDITION_FLAG_SUPPLY : 0u) << c.what;
    EXPECT_EQ(failed, worst == CONDITION_FAILED ? CONDITION_FLAG_SUPPLY : 0u) << c.what;
  }
}

// The failed supply sits in the lower bay, so a builder that let a later supply overwrite the
// condition would end at degraded.
TEST_F(PowerEnclosureTest, FailedSupplyOutranksADegradedOne) {
  SupplyBytes degradedBytes;
  degradedBytes.flags = 0x40;
  SupplyBytes failedBytes;
  failedBytes.flags = 0x04;
  SetSupplyStatus(&Bay(1)->supplyStatus, failedBytes);
  SetSupplyStatus(&Bay(5)->supplyStatus, degradedBytes);
  Build();
  EXPECT_EQ(record->powerEnclosure.condition, CONDITION_FAILED);
  EXPECT_EQ(record->commonEnclosure.condition, CONDITION_FAILED);
  // The flags collect the faults of all supplies, so both are set, while the condition keeps just
  // the worst.
  EXPECT_EQ(degraded, CONDITION_FLAG_SUPPLY);
  EXPECT_EQ(failed, CONDITION_FLAG_SUPPLY);
}

TEST_F(PowerEnclosureTest, ReadingsRatingAndRevision) {
  SupplyBytes first;
  first.valueA = 0x030D40;  // status bytes 16 to 18 = 0x40, 0x0D, 0x03
  // Readings are divided by 1000 and truncated: 12999 gives 12, not 13, and 200000 gives 200.
  first.valueB = 12999;
  first.factorR = 1500;
  first.levelA = 7;
  first.levelB = 9;
  // The high bit of the major byte does not reach the text, and the minor byte prints as hex
  // digits, so 0x81 and 0x25 read "1.25".
  first.revisionMajor = 0x81;
  first.revisionMinor = 0x25;
  SetSupplyStatus(&Bay(2)->supplyStatus, first);
  SetBay(&image->powerEnclosures[0].summary, 1, 0);  // bay 1 empty: bay 2 is the first
  Build();
  const PowerSupplyRecord& s = Supply(2);
  EXPECT_EQ(s.present, PRESENCE_PRESENT);
  EXPECT_EQ(s.readingA, 200u);
  EXPECT_EQ(s.readingB, 12u);
  EXPECT_EQ(s.levelA, 7u);
  EXPECT_EQ(s.levelB, 9u);
  EXPECT_EQ(FIELD_TEXT(s, revision), "1.25");
  // The rating is the first present supply's readingA times factorR over 100: 200 * 1500 / 100 =
  // 3000.
  EXPECT_EQ(record->powerEnclosure.supplyRating, 3000u);
  // The largest readings stay within the signed range of the rating.
  SupplyBytes largest;
  largest.valueA = 0xFFFFFF;
  largest.factorR = 0xFFFF;
  SetSupplyStatus(&Bay(2)->supplyStatus, largest);
  Build();
  EXPECT_EQ(Supply(2).readingA, 16777u);
  // The product is 16777 * 65535 = 1099480695, below the signed 32-bit limit of 2147483647, and is
  // divided by 100 afterwards.
  EXPECT_EQ(record->powerEnclosure.supplyRating, 16777u * 65535u / 100u);
}

TEST_F(PowerEnclosureTest, EmptyBayKeepsStartValuesButItsTexts) {
  // Clears the summary entry alone; the status bytes from FillRack stay, so the start values below
  // show that they were not used.
  SetBay(&image->powerEnclosures[0].summary, 3, 0);
  SetText7(&Bay(3)->supplyText, {"", "Supply", "PPN-3", "", "SN-3"});  // the 7/15 read
  Build();
  const PowerSupplyRecord& s = Supply(3);
  EXPECT_EQ(s.bayNumber, 3u);
  EXPECT_EQ(s.supplyIndex, 3u);
  EXPECT_EQ(s.present, PRESENCE_ABSENT);
  EXPECT_EQ(s.condition, CONDITION_OTHER);
  // A healthy supply reports 1 here too, so this value must be read together with present.
  EXPECT_EQ(s.supplyStatus, 1u);
  EXPECT_EQ(s.supplyState, 1u);
  EXPECT_EQ(s.readingA, FIELD_NO_VALUE);
  EXPECT_EQ(s.readingB, FIELD_NO_VALUE);
  EXPECT_EQ(s.levelA, FIELD_NO_VALUE);
  EXPECT_EQ(s.levelB, FIELD_NO_VALUE);
  EXPECT_EQ(s.lastAlertNumber, FIELD_NO_VALUE);
  EXPECT_EQ(FIELD_TEXT(s, revision), "");
  EXPECT_EQ(FIELD_TEXT(s, serialNumber), "SN-3");
  EXPECT_EQ(FIELD_TEXT(s, productPartNumber), "PPN-3");
  EXPECT_EQ(FIELD_TEXT(s, listName), "POWER1");
  EXPECT_EQ(FIELD_TEXT(s, enclosureAttribute3), "Power enclosure 1");
}

// A supply counts as present when the summary is usable, its bay entry is set and its own status
// read is usable. Each case takes away one of these for all six bays.
TEST_F(PowerEnclosureTest, PresenceNeedsSummaryEntryAndStatus) {
  struct Case {
    const char* what;
    void (*change)(PollImage*);
  };
  const Case cases[] = {
      {"summary not usable", [](PollImage* p) { MarkFailed(&p->powerEnclosures[0].summary); }},
      {"summary never read", [](PollImage* p) { p->powerEnclosures[0].summary.status = 0; }},
      {"every bay empty",
       [](PollImage* p) { std::memset(p->powerEnclosures[0].summary.data, 0, DK_SUMMARY_SIZE); }},
      {"every status failed",
       [](PollImage* p) {
         for (PowerSupplySlot& s : p->powerEnclosures[0].supplies) MarkFailed(&s.supplyStatus);
       }},
  };
  for (const Case& c : cases) {
    FillRack(image.get(), 2);
    // A failed supply that must not count once it is not present.
    SupplyBytes failing;
    failing.flags = 0x04;
    SetSupplyStatus(&Bay(1)->supplyStatus, failing);
    c.change(image.get());
    Build();
    // Absent supplies still get a record, so the count stays at the number of bays.
    EXPECT_EQ(record->powerSupplyCount, 6u) << c.what;
    for (int b = 1; b <= 6; ++b) {
      EXPECT_EQ(Supply(b).present, PRESENCE_ABSENT) << c.what << " bay " << b;
      EXPECT_EQ(Supply(b).condition, CONDITION_OTHER) << c.what << " bay " << b;
    }
    EXPECT_EQ(record->powerEnclosure.condition, CONDITION_OTHER) << c.what;
    EXPECT_EQ(record->powerEnclosure.supplyRating, 0u) << c.what;
    // The two conditions differ here: the power record stays at OTHER without a present supply,
    // while the common record reports OK.
    EXPECT_EQ(record->commonEnclosure.condition, CONDITION_OK) << c.what;
    EXPECT_EQ(failed, 0u) << c.what;
  }
}

TEST_F(PowerEnclosureTest, EnclosureStates) {
  struct Case {
    const char* what;
    DWORD found;  // powerEnclosureCount
    bool usable;
    BYTE byte15, byte16;
    DWORD stateA, stateB;
  };
  // With one enclosure found, bit 0 of byte 15 gives stateA 3 when set and 2 when clear, and
  // stateB is 4. With two found, stateA is the other way round and stateB follows bit 4 of byte
  // 16: 0x10 gives 3, 0xED gives 2. An unusable status gives 1 for both.
  const Case cases[] = {
      {"one found", 1, true, 0x01, 0x00, 3, 4},
      {"one found, byte 15 clear", 1, true, 0x00, 0x02, 2, 4},
      {"two found", 2, true, 0x01, 0x10, 2, 3},
      {"two found, byte 15 clear", 2, true, 0xFE, 0xED, 3, 2},
      {"status not usable", 2, false, 0x01, 0x12, 1, 1},
  };
  for (const Case& c : cases) {
    FillRack(image.get(), 2);
    image->powerEnclosureCount = c.found;
    PowerStatusRead* status = &image->powerEnclosures[0].status;
    // The failed bit beside the valid bit makes the read unusable, although data is there.
    status->status = c.usable ? READ_VALID : READ_VALID | READ_FAILED;
    status->data[15] = c.byte15;
    status->data[16] = c.byte16;
    Build();
    const PowerEnclosureRecord& p = record->powerEnclosure;
    EXPECT_EQ(p.stateA, c.stateA) << c.what;
    EXPECT_EQ(p.stateB, c.stateB) << c.what;
    EXPECT_EQ(p.stateC, 1u) << c.what;
  }
}

TEST_F(PowerEnclosureTest, PowerEnclosureRecordTexts) {
  image->powerEnclosures[0].attribute3.status = READ_FAILED;  // copied all the same
  Build();
  const PowerEnclosureRecord& p = record->powerEnclosure;
  EXPECT_EQ(p.enclosureIndex, 2u);
  EXPECT_EQ(p.lastAlertNumber, FIELD_NO_VALUE);
  EXPECT_EQ(FIELD_TEXT(p, enclosureAttribute3), "Power enclosure 1");
  // The common record applies the usual rule and leaves the text of a failed read empty; the power
  // record above copies the same text regardless.
  EXPECT_EQ(FIELD_TEXT(record->commonEnclosure, enclosureAttribute3), "");
  EXPECT_EQ(FIELD_TEXT(p, listName), "POWER1");
  EXPECT_EQ(FIELD_TEXT(p, partNumber), "PBP-PN1");
  EXPECT_EQ(FIELD_TEXT(p, boardString4), "Board 1");
  EXPECT_EQ(FIELD_TEXT(p, rackAttribute2), "Rack R1");
}

TEST_F(PowerEnclosureTest, FruPair) {
  Build();
  ASSERT_EQ(record->fruCount, 2u);
  EXPECT_EQ(FIELD_TEXT(record->frus[0], label), "Management Processor");
  EXPECT_EQ(FIELD_TEXT(record->frus[0], custom1Text), "MP");
  EXPECT_EQ(FIELD_TEXT(record->frus[1], label), "Power Backplane");
  EXPECT_EQ(FIELD_TEXT(record->frus[1], enclosureAttribute3), "Power enclosure 1");

  // Without the first unit the backplane moves up to position 0 and gets fruIndex 1: the index
  // counts built records and does not identify a unit.
  MarkFailed(&image->powerEnclosures[0].managementFru);
  Build();
  ASSERT_EQ(record->fruCount, 1u);
  EXPECT_EQ(record->frus[0].fruIndex, 1u);
  EXPECT_EQ(FIELD_TEXT(record->frus[0], label), "Power Backplane");
  EXPECT_EQ(record->frus[0].enclosureIndex, 2u);
}

TEST_F(PowerEnclosureTest, SupplyCapacityLimits) {
  // The array form of make_unique zeroes the records, which is what lets a bayNumber of 0 prove
  // that the fourth record was left alone.
  auto records = std::make_unique<PowerSupplyRecord[]>(MAX_POWER_SUPPLY_RECORDS);
  PowerEnclosureRecord power = {};
  CommonEnclosureRecord common = {};
  // Starts at a value no call can produce, so a count of 0 must have been written.
  DWORD count = 99;
  BuildPowerSupplyTable(image.get(), 1, 2, 0, &common, &power, 0, &count, records.get(), &degraded,
                        &failed);
  EXPECT_EQ(count, 0u);
  // A negative capacity must behave like zero and not turn into a huge unsigned limit.
  BuildPowerSupplyTable(image.get(), 1, 2, 0, &common, &power, -4, &count, records.get(), &degraded,
                        &failed);
  EXPECT_EQ(count, 0u);
  BuildPowerSupplyTable(image.get(), 1, 2, 0, &common, &power, 3, &count, records.get(), &degraded,
                        &failed);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(records[3].bayNumber, 0u);  // not built
  // More than the six slots of the poll image never reads past them.
  BuildPowerSupplyTable(image.get(), 1, 2, 0, &common, &power, 50, &count, records.get(), &degraded,
                        &failed);
  EXPECT_EQ(count, 6u);

  // Slot 2 lies past the two power enclosures of the poll image, so the builder must refuse it.
  EnclosureRecord* spare = new EnclosureRecord();
  EXPECT_EQ(BuildPowerEnclosureTables(image.get(), 1, 4, 2, spare, &degraded, &failed),
            (DWORD)ERROR_INVALID_PARAMETER);
  delete spare;
}

}  // namespace
