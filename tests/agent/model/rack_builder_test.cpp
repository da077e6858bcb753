// The rack: enclosure order and numbering, the count across polls, the two condition
// flags, and the Asset record.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "model_fixture.h"
#include "record_checks.h"

namespace {

using namespace modeltest;

// Builds the whole rack from one poll image and checks the enclosure list, the two rack-wide
// condition flags and the Asset record. The enclosure array and count outlive a single BuildRack()
// call, so a test can change the image and build again to see what a second poll does to the
// records of the first.
class RackTest : public ModelTest {
 protected:
  // The base SetUp must run as well, since it creates the image that BuildRack() passes on. The
  // array is allocated once per test and starts zeroed.
  void SetUp() override {
    ModelTest::SetUp();
    enclosures = std::make_unique<EnclosureRecord[]>(MAX_ENCLOSURES);
  }
  // Hands the status back without checking it, so a test that depends on success has to assert it.
  DWORD BuildRack() {
    return BuildRackTables(image.get(), &count, enclosures.get(), &degradedSeen, &failedSeen);
  }

  std::unique_ptr<EnclosureRecord[]> enclosures;
  DWORD count = 0;
  // Both flags start with stray bits, so a rack build that added to them without clearing them
  // first would show.
  DWORD degradedSeen = 0x55;
  DWORD failedSeen = 0x66;
};

// Every record of an enclosure carries its number.
void ExpectEnclosureIndex(const EnclosureRecord& e, DWORD index) {
  EXPECT_EQ(e.commonEnclosure.enclosureIndex, index);
  EXPECT_EQ(e.commonEnclosure.rackIndex, 1u);
  for (DWORD i = 0; i < e.fuseCount; ++i) EXPECT_EQ(e.fuses[i].enclosureIndex, index);
  for (DWORD i = 0; i < e.fruCount; ++i) EXPECT_EQ(e.frus[i].enclosureIndex, index);
  for (DWORD i = 0; i < e.netConnectorCount; ++i) {
    EXPECT_EQ(e.netConnectors[i].enclosureIndex, index);
  }
  // These records are checked only where the enclosure's kind says they were built.
  if (e.isServerEnclosure) {
    EXPECT_EQ(e.serverEnclosure.enclosureIndex, index);
    EXPECT_EQ(e.serverBlade.enclosureIndex, index);
  }
  if (e.isPowerEnclosure) {
    EXPECT_EQ(e.powerEnclosure.enclosureIndex, index);
    for (DWORD i = 0; i < e.powerSupplyCount; ++i) {
      EXPECT_EQ(e.powerSupplies[i].enclosureIndex, index);
      EXPECT_EQ(e.powerSupplies[i].rackIndex, 1u);
    }
  }
}

TEST_F(RackTest, EnclosureCountAndNumbering) {
  struct Case {
    int found;
    DWORD expected;
  };
  // The agent's own enclosure is there even when no power enclosure is found, hence found + 1 each
  // time.
  for (Case c : {Case{0, 1}, Case{1, 2}, Case{2, 3}}) {
    FillRack(image.get(), c.found);
    ASSERT_EQ(BuildRack(), 0u);
    EXPECT_EQ(count, c.expected);
    EXPECT_EQ(enclosures[0].isServerEnclosure, 1u);
    EXPECT_EQ(enclosures[0].isPowerEnclosure, 0u);
    EXPECT_EQ(enclosures[0].netConnectorCount, 2u);
    EXPECT_EQ(enclosures[0].fuseCount, 20u);
    for (DWORD e = 0; e < count; ++e) ExpectEnclosureIndex(enclosures[e], e + 1);
    if (c.found >= 1) {
      EXPECT_EQ(enclosures[1].isPowerEnclosure, 1u);
      EXPECT_EQ(enclosures[1].isServerEnclosure, 0u);
      EXPECT_EQ(enclosures[1].powerSupplyCount, 6u);
      EXPECT_EQ(enclosures[1].fuseCount, 0u);
      EXPECT_EQ(enclosures[1].netConnectorCount, 0u);
      EXPECT_EQ(enclosures[1].commonEnclosure.busAddress, kPowerAddress[0]);
    }
  }
}

// Entries past the new count keep what the earlier poll wrote, so a reader must stop at count:
// here 2, although enclosures[2] still holds POWER2.
TEST_F(RackTest, FewerPowerEnclosuresLeaveTheOldEntry) {
  FillRack(image.get(), 2);
  BuildRack();
  FillRack(image.get(), 1);
  // If the builder visited this slot, the old entry would show the new name.
  SetName(image->powerEnclosures[1].name, "CHANGED");  // the slot beyond the count
  BuildRack();
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(FIELD_TEXT(enclosures[2].commonEnclosure, listName), "POWER2");
  EXPECT_EQ(enclosures[2].commonEnclosure.enclosureIndex, 3u);
}

TEST_F(RackTest, PowerEnclosureCountIsLimitedToTheModel) {
  FillRack(image.get(), 2);
  // The limit has to apply before the own enclosure is added, since 0xFFFFFFFF + 1 wraps to 0. Two
  // power enclosures plus the own one give 3.
  image->powerEnclosureCount = 0xFFFFFFFF;
  ASSERT_EQ(BuildRack(), 0u);
  EXPECT_EQ(count, 3u);
}

TEST_F(RackTest, ConditionFlags) {
  struct Case {
    const char* what;
    void (*change)(PollImage*);
    DWORD degraded, failed;
  };
  // The flags cover the rack: a degraded supply in enclosure 2 and a failed one in enclosure 3 set
  // both words, and a fuse and a supply fault share the failed word.
  const Case cases[] = {
      {"healthy", [](PollImage*) {}, 0, 0},
      {"blown fuse", [](PollImage* p) { p->enclosure.status.data[15] = 0x01; }, 0,
       FAILED_FLAG_FUSE},
      {"degraded in 2, failed in 3",
       [](PollImage* p) {
         // Byte 30 of the supply status holds the flag bits, 0x40 for degraded and 0x04 for
         // failed.
         p->powerEnclosures[0].supplies[0].supplyStatus.data[30] = 0x40;
         p->powerEnclosures[1].supplies[5].supplyStatus.data[30] = 0x04;
       },
       CONDITION_FLAG_SUPPLY, CONDITION_FLAG_SUPPLY},
      {"blown fuse and failed supply",
       [](PollImage* p) {
         // Bit 1 of byte 18 is the last of the twenty fuses.
         p->enclosure.status.data[18] = 0x02;
         p->powerEnclosures[1].supplies[0].supplyStatus.data[30] = 0x04;
       },
       0, FAILED_FLAG_FUSE | CONDITION_FLAG_SUPPLY},
  };
  for (const Case& c : cases) {
    FillRack(image.get(), 2);
    c.change(image.get());
    degradedSeen = 0x55;  // cleared by every build
    failedSeen = 0x66;
    BuildRack();
    EXPECT_EQ(degradedSeen, c.degraded) << c.what;
    EXPECT_EQ(failedSeen, c.failed) << c.what;
  }
}

// Records built over stale bytes still hold zero in every reserved field and -1 in every
// no-value field, whichever enclosures the rack has.
TEST_F(RackTest, BuiltRecordsKeepTheirReservedAndNoValueFields) {
  for (int found : {0, 1, 2}) {
    FillRack(image.get(), found);
    // Covers the full array, also the entries that a small rack does not build; the check below
    // stops at count.
    std::memset(static_cast<void*>(enclosures.get()), 0xA5,
                sizeof(EnclosureRecord) * MAX_ENCLOSURES);
    ASSERT_EQ(BuildRack(), 0u);
    // The helper returns the name of the first broken field, so a failure prints which one it was.
    EXPECT_EQ("", BrokenRecordField(enclosures.get(), count)) << found;
    AssetRecord asset;
    std::memset(&asset, 0xA5, sizeof(asset));
    DWORD present = 0;
    ASSERT_EQ(BuildAssetRecord(image.get(), &asset, &present), 0u);
    EXPECT_EQ("", BrokenField(kAssetRecordFields, asset, "asset")) << found;
  }
}

// Either attribute is enough to make the Asset record present, and the call succeeds with neither.
TEST_F(RackTest, AssetRecord) {
  struct Case {
    const char* what;
    bool attribute2, attribute5;
    DWORD present;
  };
  const Case cases[] = {
      {"both usable", true, true, 1},
      {"only attribute 5", false, true, 1},
      {"only attribute 2", true, false, 1},
      {"neither", false, false, 0},
  };
  for (const Case& c : cases) {
    FillRack(image.get(), 0);
    // Longer than the 32-byte field, which is then filled to its last byte without a NUL.
    SetAttribute(&image->enclosure.attribute2, std::string(40, '2'));
    SetAttribute(&image->enclosure.attribute5, "Row 5 Lab");
    if (!c.attribute2) MarkFailed(&image->enclosure.attribute2);
    // A status of 0 stands for a read that has not happened; it must count as unusable like the
    // failed read above.
    if (!c.attribute5) image->enclosure.attribute5.status = 0;
    AssetRecord asset;
    std::memset(&asset, 0xA5, sizeof(asset));
    // Neither 0 nor 1, so the builder must write the result in every case.
    DWORD present = 7;
    ASSERT_EQ(BuildAssetRecord(image.get(), &asset, &present), 0u);
    EXPECT_EQ(present, c.present) << c.what;
    EXPECT_EQ(asset.rackIndex, 1u);
    EXPECT_EQ(asset.lastAlertNumber, FIELD_NO_VALUE);
    EXPECT_EQ(asset.noValue8, FIELD_NO_VALUE);
    EXPECT_EQ(asset.noValue12, FIELD_NO_VALUE);
    EXPECT_EQ(asset.noValue16, FIELD_NO_VALUE);
    EXPECT_EQ(asset.rackAttribute2Updated, 0);
    // Compares all 32 bytes, so any 0xA5 left behind a text or in an unread field is found.
    EXPECT_EQ(std::string(asset.rackAttribute2, 32),
              c.attribute2 ? std::string(32, '2') : std::string(32, '\0'))
        << c.what;
    EXPECT_EQ(
        std::string(asset.rackAttribute5, 32),
        c.attribute5 ? std::string("Row 5 Lab") + std::string(23, '\0') : std::string(32, '\0'))
        << c.what;
    for (BYTE b : asset.reserved85) ASSERT_EQ(b, 0);
  }
}

}  // namespace
