// The table writers against the store: value names and order, a table that shrinks or
// grows, the first-found writers, records that do not count, the asset coming and
// going, failures at each registry step and the reports they leave, and the overall
// condition after a whole publication.
#include "publish/table_writers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/agent_context.h"
#include "eventlog_query.h"
#include "fakebus.h"
#include "image_builder.h"
#include "model/builders.h"
#include "publish/data_area_keys.h"
#include "publish/status_values.h"
#include "rack_platform_test.h"
#include "test_support.h"

namespace {

using Bytes = std::vector<BYTE>;
using Values = racktest::RegistryValues;
using racktest::BytesOf;

// Ends in a backslash so that an area name can be appended directly. The fail points below spell
// the same path out by hand, so the two must change together.
const std::string kRack = "SYSTEM\\OrvaneServer\\Rack\\";

// Each test gets its own fixture object, and with it a new root, a new set of area keys and a new
// context, so no counts or values carry over from one test to the next.
class WritersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("RACKAGENT_LIBRARY_PATH", FAKEBUS_DIR, 1);
    setenv("RACKAGENT_SMBIOS", (root_.path() + "/no-smbios").c_str(), 1);
    fakebus_reset();
    // The area keys must exist before any writer runs: a writer opens its key and fails with
    // ERROR_FILE_NOT_FOUND when it is absent, as KeyThatCannotBeMadeAgainIsReportedTwice shows.
    ASSERT_EQ(CreateRackDataAreaKeys(), 0u);
    // The tests rely on counts and flags starting at zero. ShrinkingTableEmptiesTheKeyFirst, for
    // one, walks three enclosures but never sets the FRU count of the middle one.
    context = std::make_unique<AgentContext>();
  }
  // Runs even when a failed ASSERT leaves the test early, so an armed fault cannot reach the next
  // test in this process.
  void TearDown() override { rackplat::FailPointsClear(); }

  // Every value of an area key, by name; *exists tells whether the key is there.
  Values Read(const std::string& area, bool* exists = nullptr) {
    // An absent key and an empty one both come back as an empty map, so a test that has to tell
    // them apart must pass exists. Failures here are EXPECTs because ASSERT cannot be used in a
    // function that returns a value.
    std::map<std::string, uint32_t> types;
    std::optional<Values> values = racktest::ReadRegistryValues(kRack + area, &types);
    if (exists) *exists = values.has_value();
    for (const auto& [name, type] : types) EXPECT_EQ(type, (DWORD)REG_BINARY) << name;
    return values.value_or(Values());
  }

  // Puts a value into an area key that no writer writes.
  void PutForeignValue(const std::string& area) {
    // The value is a marker. If it survives a publication, the key was written in place; if it is
    // gone, the key was deleted and made again.
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyA(HKEY_LOCAL_MACHINE, (kRack + area).c_str(), &key), 0);
    BYTE b = 1;
    // The type has to be REG_BINARY, since Read expects it of every value in the key, this one
    // included.
    ASSERT_EQ(RegSetValueExA(key, "Foreign", 0, REG_BINARY, &b, 1), 0);
    RegCloseKey(key);
  }

  // Reading does not use the reports up: a later call returns the earlier ones again with the new
  // ones after them, so tests count from the start of the test.
  std::vector<rackctl::ReportRecord> Reports() {
    std::vector<rackctl::ReportRecord> reports;
    std::string error;
    EXPECT_TRUE(rackctl::ReadReports(&reports, &error)) << error;
    return reports;
  }

  // Gives enclosure e `count` FRU records whose fruIndex marks their place.
  void SetFrus(DWORD e, DWORD count) {
    EnclosureRecord& r = context->enclosures[e];
    r.fruCount = count;
    // Fills every slot, not just the first count, so records past the count are distinct too. It
    // also resets fruIndex, so a test that wants its own index there must set it after this call.
    // Record 1 of enclosure 2 gets 201.
    for (DWORD j = 0; j < MAX_FRU_RECORDS; ++j) {
      std::memset(&r.frus[j], 0, sizeof(r.frus[j]));
      r.frus[j].fruIndex = 100 * e + j;
      std::snprintf(r.frus[j].label, sizeof(r.frus[j].label), "fru %u.%u", e, j);
    }
  }

  racktest::TempRoot root_;
  std::unique_ptr<AgentContext> context;
};

// The value number counts records across all enclosures: 9 + 0 + 2 gives 11 values, and the
// enclosure without FRUs leaves no gap. The two records of enclosure 2 become numbers 9 and 10.
TEST_F(WritersTest, IndexesRunOnAcrossEnclosures) {
  context->enclosureCount = 3;
  SetFrus(0, 9);
  SetFrus(1, 0);
  SetFrus(2, 2);
  ASSERT_EQ(PublishCommonEnclosureFru(context.get()), 0u);
  Values values = Read("CommonEnclosureFru");
  ASSERT_EQ(values.size(), 11u);
  // The suffix is three upper-case hexadecimal digits, so the eleventh value ends in 00A, not 010.
  const char* names[] = {"000", "001", "002", "003", "004", "005",
                         "006", "007", "008", "009", "00A"};
  for (int i = 0; i < 11; ++i) {
    const CommonEnclosureFruRecord& expected =
        i < 9 ? context->enclosures[0].frus[i] : context->enclosures[2].frus[i - 9];
    std::string name = std::string("CommonEnclosureFru") + names[i];
    // Checked before the lookup below, because operator[] would insert an empty entry for a
    // missing name.
    ASSERT_EQ(values.count(name), 1u) << name;
    EXPECT_EQ(values[name], BytesOf(expected, COMMON_ENCLOSURE_FRU_RECORD_SIZE)) << name;
  }
}

// Going from 11 values to 9 would leave 009 and 00A behind as stale records if the writer only
// overwrote. It deletes the whole key instead, which is why the foreign value goes too.
TEST_F(WritersTest, ShrinkingTableEmptiesTheKeyFirst) {
  context->enclosureCount = 3;
  SetFrus(0, 9);
  SetFrus(2, 2);
  ASSERT_EQ(PublishCommonEnclosureFru(context.get()), 0u);
  PutForeignValue("CommonEnclosureFru");
  SetFrus(2, 0);
  ASSERT_EQ(PublishCommonEnclosureFru(context.get()), 0u);
  bool exists = false;
  Values values = Read("CommonEnclosureFru", &exists);
  EXPECT_TRUE(exists);
  EXPECT_EQ(values.size(), 9u);
  EXPECT_EQ(values.count("CommonEnclosureFru009"), 0u);
  EXPECT_EQ(values.count("CommonEnclosureFru00A"), 0u);
  EXPECT_EQ(values.count("Foreign"), 0u);
  // The key was made again as the start makes it: volatile.
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyA(HKEY_LOCAL_MACHINE, (kRack + "CommonEnclosureFru").c_str(), &key), 0);
  bool isVolatile = false;
  EXPECT_EQ(rackplat::RegKeyIsVolatile(key, &isVolatile), 0);
  EXPECT_TRUE(isVolatile);
  RegCloseKey(key);
}

TEST_F(WritersTest, SameOrMoreValuesAreOverwrittenInPlace) {
  context->enclosureCount = 1;
  SetFrus(0, 3);
  ASSERT_EQ(PublishCommonEnclosureFru(context.get()), 0u);
  PutForeignValue("CommonEnclosureFru");
  // Covers an equal count, a larger one, and an equal one after growth. None is a decrease, so the
  // key must not be deleted, and each size is count plus the foreign value.
  for (DWORD count : {3u, 5u, 5u}) {
    SetFrus(0, count);
    // Set after SetFrus, which would reset it. The index goes to 7003 and then 7005, so a first
    // value left over from an earlier publication would not match.
    context->enclosures[0].frus[0].fruIndex = 7000 + count;
    ASSERT_EQ(PublishCommonEnclosureFru(context.get()), 0u);
    Values values = Read("CommonEnclosureFru");
    EXPECT_EQ(values.count("Foreign"), 1u) << "the key was deleted at " << count;
    EXPECT_EQ(values.size(), count + 1);
    EXPECT_EQ(values["CommonEnclosureFru000"],
              BytesOf(context->enclosures[0].frus[0], COMMON_ENCLOSURE_FRU_RECORD_SIZE));
  }
}

// Enclosures 1 and 2 both claim to be the server, with indexes 2 and 3 to tell them apart. The
// first one found wins, and its value is numbered 000 whatever its place in the array.
TEST_F(WritersTest, FirstServerEnclosureOnly) {
  context->enclosureCount = 3;
  for (DWORD e = 1; e < 3; ++e) {
    EnclosureRecord& r = context->enclosures[e];
    r.isServerEnclosure = 1;
    r.serverEnclosure.enclosureIndex = e + 1;
    r.serverBlade.enclosureIndex = e + 1;
  }
  ASSERT_EQ(PublishServerEnclosure(context.get()), 0u);
  ASSERT_EQ(PublishServerBlade(context.get()), 0u);
  Values enclosures = Read("ServerEnclosure");
  Values blades = Read("ServerBlade");
  ASSERT_EQ(enclosures.size(), 1u);
  ASSERT_EQ(blades.size(), 1u);
  EXPECT_EQ(enclosures["ServerEnclosure000"],
            BytesOf(context->enclosures[1].serverEnclosure, SERVER_ENCLOSURE_RECORD_SIZE));
  EXPECT_EQ(blades["ServerBlade000"],
            BytesOf(context->enclosures[1].serverBlade, SERVER_BLADE_RECORD_SIZE));
}

TEST_F(WritersTest, ServerKeysEmptiedOnceWhenTheServerIsGone) {
  context->enclosureCount = 1;
  context->enclosures[0].isServerEnclosure = 1;
  ASSERT_EQ(PublishServerEnclosure(context.get()), 0u);
  ASSERT_EQ(PublishServerBlade(context.get()), 0u);
  ASSERT_EQ(Read("ServerBlade").size(), 1u);

  // One value before and none now counts as a shrink, so both keys are emptied. At the following
  // publication the count goes from zero to zero, which is no shrink.
  context->enclosures[0].isServerEnclosure = 0;
  ASSERT_EQ(PublishServerEnclosure(context.get()), 0u);
  ASSERT_EQ(PublishServerBlade(context.get()), 0u);
  EXPECT_TRUE(Read("ServerEnclosure").empty());
  EXPECT_TRUE(Read("ServerBlade").empty());

  // The next publication has nothing to delete: it leaves the key alone.
  PutForeignValue("ServerBlade");
  ASSERT_EQ(PublishServerBlade(context.get()), 0u);
  EXPECT_EQ(Read("ServerBlade").count("Foreign"), 1u);
}

// Numbers run over the records that count, not over the array: enclosure 1 becomes
// PowerEnclosure000. The supplies are 6 from enclosure 1 and 2 from enclosure 2, 8 in all.
TEST_F(WritersTest, OnlyPowerEnclosuresPublishSupplies) {
  context->enclosureCount = 3;
  EnclosureRecord* e = context->enclosures;
  e[0].powerSupplyCount = 6;  // not a power enclosure: neither record counts
  e[0].powerEnclosure.enclosureIndex = 1;
  e[1].isPowerEnclosure = 1;
  e[1].powerSupplyCount = 6;
  e[1].powerEnclosure.enclosureIndex = 2;
  e[2].isPowerEnclosure = 1;
  e[2].powerSupplyCount = 2;
  e[2].powerEnclosure.enclosureIndex = 3;
  for (DWORD k = 0; k < 3; ++k) {
    for (DWORD b = 0; b < 6; ++b) e[k].powerSupplies[b].bayNumber = 10 * k + b;
  }
  ASSERT_EQ(PublishPowerEnclosure(context.get()), 0u);
  ASSERT_EQ(PublishPowerSupply(context.get()), 0u);
  Values enclosures = Read("PowerEnclosure");
  ASSERT_EQ(enclosures.size(), 2u);
  EXPECT_EQ(enclosures["PowerEnclosure000"],
            BytesOf(e[1].powerEnclosure, POWER_ENCLOSURE_RECORD_SIZE));
  EXPECT_EQ(enclosures["PowerEnclosure001"],
            BytesOf(e[2].powerEnclosure, POWER_ENCLOSURE_RECORD_SIZE));
  Values supplies = Read("PowerSupply");
  ASSERT_EQ(supplies.size(), 8u);
  EXPECT_EQ(supplies["PowerSupply000"], BytesOf(e[1].powerSupplies[0], POWER_SUPPLY_RECORD_SIZE));
  // Number 7 follows the six supplies of enclosure 1 and supply 0 of enclosure 2, so it is supply
  // 1 there, with bay number 21.
  EXPECT_EQ(supplies["PowerSupply007"], BytesOf(e[2].powerSupplies[1], POWER_SUPPLY_RECORD_SIZE));
}

// Both counts are far larger than the arrays they describe. A writer must stop at the array
// capacity, or it would read past the end of the records; the expected sizes are therefore the
// capacities themselves.
TEST_F(WritersTest, CountsBeyondTheCapacitiesAreNotWalked) {
  context->enclosureCount = 1000;
  for (EnclosureRecord& r : context->enclosures) r.fuseCount = 0xFFFFFFFF;
  ASSERT_EQ(PublishCommonEnclosure(context.get()), 0u);
  ASSERT_EQ(PublishCommonEnclosureFuse(context.get()), 0u);
  EXPECT_EQ(Read("CommonEnclosure").size(), (size_t)MAX_ENCLOSURES);
  EXPECT_EQ(Read("CommonEnclosureFuse").size(), (size_t)MAX_ENCLOSURES * MAX_FUSE_RECORDS);
}

TEST_F(WritersTest, AssetDisappearsAndComesBack) {
  context->assetPresent = 1;
  context->asset.rackIndex = 1;
  std::strcpy(context->asset.rackAttribute2, "Rack R1");
  ASSERT_EQ(PublishAsset(context.get()), 0u);
  Values values = Read("Asset");
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values["Asset000"], BytesOf(context->asset, ASSET_RECORD_SIZE));

  context->assetPresent = 0;
  ASSERT_EQ(PublishAsset(context.get()), 0u);
  EXPECT_TRUE(Read("Asset").empty());

  context->assetPresent = 1;
  // A different text from the first round, so the old value coming back would not pass for the new
  // one.
  std::strcpy(context->asset.rackAttribute2, "Rack R2");
  ASSERT_EQ(PublishAsset(context.get()), 0u);
  values = Read("Asset");
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values["Asset000"], BytesOf(context->asset, ASSET_RECORD_SIZE));
}

TEST_F(WritersTest, FailedAreaOpenStopsThePublication) {
  context->assetPresent = 1;
  context->enclosureCount = 1;
  context->enclosures[0].isServerEnclosure = 1;
  context->enclosures[0].fuseCount = 20;
  // The pattern matches the open of every area key. A publication that went on after the first
  // failure would leave a report for each area it tried, so the single report below shows that it
  // stopped at Asset.
  ASSERT_TRUE(rackplat::FailPointsSet("RegOpenKey:SYSTEM\\OrvaneServer\\Rack\\*=5"));
  EXPECT_EQ(PublishAllTables(context.get()), 5u);
  // The fault has no limit on how often it fires, so it must be cleared before the second
  // publication, which needs its opens to succeed.
  rackplat::FailPointsClear();

  std::vector<rackctl::ReportRecord> reports = Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].id, 0x84351603u);
  EXPECT_TRUE(reports[0].hasString);
  // The reported path starts below SYSTEM. The full key path is not what the report carries.
  EXPECT_EQ(reports[0].text, "OrvaneServer\\Rack\\Asset");
  EXPECT_EQ(reports[0].code, 5u);
  // These are the areas for which the context holds something to write; the remaining ones would
  // be empty after a successful publication as well.
  for (const char* area :
       {"Asset", "CommonEnclosure", "ServerEnclosure", "ServerBlade", "CommonEnclosureFuse"}) {
    EXPECT_TRUE(Read(area).empty()) << area;
  }
  // The count kept its old value: the next publication compares as before and writes all.
  EXPECT_EQ(PublishAllTables(context.get()), 0u);
  EXPECT_EQ(Read("CommonEnclosureFuse").size(), 20u);
}

TEST_F(WritersTest, FailedOpenInTheMiddleStopsTheRest) {
  context->enclosureCount = 1;
  context->enclosures[0].isServerEnclosure = 1;
  context->enclosures[0].fuseCount = 20;
  // Only the blade's open fails, so the areas before it are published normally. The status 6 must
  // come back unchanged from the whole publication.
  ASSERT_TRUE(rackplat::FailPointsSet("RegOpenKey:SYSTEM\\OrvaneServer\\Rack\\ServerBlade=6"));
  EXPECT_EQ(PublishAllTables(context.get()), 6u);
  EXPECT_EQ(Read("ServerEnclosure").size(), 1u);  // before the blade in the order
  EXPECT_EQ(Read("CommonEnclosure").size(), 1u);
  EXPECT_TRUE(Read("CommonEnclosureFuse").empty());  // after it
}

TEST_F(WritersTest, FailedSystemOpenIsReportedWithoutString) {
  context->assetPresent = 1;
  // x1 makes the open of SYSTEM itself fail once. The later opens would succeed, so the returned 5
  // shows that the publication ended at this one. Its report has its own id and names no area.
  ASSERT_TRUE(rackplat::FailPointsSet("RegOpenKey:SYSTEM=5x1"));
  EXPECT_EQ(PublishAllTables(context.get()), 5u);
  std::vector<rackctl::ReportRecord> reports = Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].id, 0x84351601u);
  EXPECT_FALSE(reports[0].hasString);
  EXPECT_EQ(reports[0].code, 5u);
}

// A failed deletion is not an error for the publication: it returns 0 and leaves no report. The
// three current records overwrite 000 to 002, while 003 and 004 stay from before, hence five
// values.
TEST_F(WritersTest, FailedDeletionKeepsTheOldValues) {
  context->enclosureCount = 1;
  SetFrus(0, 5);
  ASSERT_EQ(PublishCommonEnclosureFru(context.get()), 0u);
  ASSERT_TRUE(rackplat::FailPointsSet("RegDeleteKey=5"));
  SetFrus(0, 3);
  context->enclosures[0].frus[0].fruIndex = 4242;
  EXPECT_EQ(PublishCommonEnclosureFru(context.get()), 0u);
  // Proves that the shrink did attempt the deletion.
  EXPECT_EQ(rackplat::FailPointFired("RegDeleteKey"), 1u);
  Values values = Read("CommonEnclosureFru");
  EXPECT_EQ(values.size(), 5u);
  EXPECT_EQ(values["CommonEnclosureFru000"],
            BytesOf(context->enclosures[0].frus[0], COMMON_ENCLOSURE_FRU_RECORD_SIZE));
  EXPECT_TRUE(Reports().empty());
}

TEST_F(WritersTest, KeyThatCannotBeMadeAgainIsReportedTwice) {
  context->enclosureCount = 1;
  SetFrus(0, 5);
  ASSERT_EQ(PublishCommonEnclosureFru(context.get()), 0u);
  // The deletion works but the creation after it fails, so the key is gone when the writer opens
  // it. This gives one report for the creation with status 5 and one for the open, and the open's
  // status is the one returned.
  ASSERT_TRUE(rackplat::FailPointsSet("RegCreateKey:*CommonEnclosureFru=5"));
  SetFrus(0, 3);
  EXPECT_EQ(PublishCommonEnclosureFru(context.get()), (DWORD)ERROR_FILE_NOT_FOUND);
  std::vector<rackctl::ReportRecord> reports = Reports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].id, 0x84351602u);
  EXPECT_EQ(reports[0].code, 5u);
  EXPECT_EQ(reports[1].id, 0x84351603u);
  EXPECT_EQ(reports[1].text, "OrvaneServer\\Rack\\CommonEnclosureFru");
  EXPECT_EQ(reports[1].code, (DWORD)ERROR_FILE_NOT_FOUND);
  // Every later publication stops at the same open until a start makes the key: the
  // deletion it tries again fails silently, the open is reported once more.
  context->enclosures[0].isServerEnclosure = 1;
  EXPECT_EQ(PublishAllTables(context.get()), (DWORD)ERROR_FILE_NOT_FOUND);
  reports = Reports();
  // The creation fault is still armed, so another 0x84351602 would appear here if the creation had
  // been tried. It is not tried when the deletion before it fails.
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[2].id, 0x84351603u);
  EXPECT_TRUE(Read("NetConnector").empty());
}

TEST_F(WritersTest, FailedValueWriteStillCountsTheValue) {
  context->enclosureCount = 1;
  SetFrus(0, 3);
  // Fails the write of one value, picked by its name after the key path. The number is used up all
  // the same: the third record stays 002 and does not move into the gap, and the writer still
  // returns 0.
  ASSERT_TRUE(rackplat::FailPointsSet("RegSetValue:*\\CommonEnclosureFru001=29"));
  EXPECT_EQ(PublishCommonEnclosureFru(context.get()), 0u);
  Values values = Read("CommonEnclosureFru");
  EXPECT_EQ(values.size(), 2u);
  EXPECT_EQ(values.count("CommonEnclosureFru002"), 1u);
}

// A whole publication of a built model: every area, empty temperature and fan areas,
// and the overall condition that the records and flags give.
class PublicationTest : public WritersTest {
 protected:
  void BuildAndPublish() {
    AgentContext* c = context.get();
    // Several tests build more than once in the same context, so the flags are cleared first;
    // otherwise a failed supply in one round could still count in the next.
    c->degradedSeen = c->failedSeen = 0;
    ASSERT_EQ(BuildRackTables(&c->pollImage, &c->enclosureCount, c->enclosures, &c->degradedSeen,
                              &c->failedSeen),
              0u);
    ASSERT_EQ(BuildAssetRecord(&c->pollImage, &c->asset, &c->assetPresent), 0u);
    ASSERT_EQ(PublishAllTables(c), 0u);
    // Comes last, since the condition is taken from the flags and records that the builders have
    // just filled in.
    ASSERT_EQ(UpdateOverallCondition(c, 0), 0u);
  }
  BYTE OverallCondition() {
    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKeyA(HKEY_LOCAL_MACHINE, "SYSTEM\\OrvaneServer\\Rack", &key), 0);
    // Larger than the 6 bytes expected, so a value that is somewhat too long shows up as a wrong
    // size and not as a failed query. Byte 1 holds the condition.
    BYTE data[16] = {};
    DWORD size = sizeof(data);
    DWORD type = 0;
    EXPECT_EQ(RegQueryValueExA(key, "MibStats", nullptr, &type, data, &size), 0);
    RegCloseKey(key);
    EXPECT_EQ(size, 6u);
    return data[1];
  }
};

TEST_F(PublicationTest, EveryAreaOfTheRack) {
  // Two power enclosures with the server enclosure make 3 common records, and 6 supplies each make
  // 12. Each power enclosure adds 2 FRU records to the server's 10, which gives 14.
  modeltest::FillRack(&context->pollImage, 2);
  BuildAndPublish();
  const std::pair<const char*, size_t> expected[] = {
      {"Asset", 1},
      {"CommonEnclosure", 3},
      {"ServerEnclosure", 1},
      {"PowerEnclosure", 2},
      {"ServerBlade", 1},
      {"CommonEnclosureTemp", 0},
      {"CommonEnclosureFan", 0},
      {"CommonEnclosureFuse", 20},
      {"CommonEnclosureFru", 14},
      {"NetConnector", 2},
      {"PowerSupply", 12},
  };
  for (const auto& [area, count] : expected) {
    bool exists = false;
    EXPECT_EQ(Read(area, &exists).size(), count) << area;
    // Needed for the temperature and fan areas: a size of 0 alone would also be true of a missing
    // key.
    EXPECT_TRUE(exists) << area;
  }
  EXPECT_EQ(Read("CommonEnclosure")["CommonEnclosure002"],
            BytesOf(context->enclosures[2].commonEnclosure, COMMON_ENCLOSURE_RECORD_SIZE));
  EXPECT_EQ(OverallCondition(), 2);
}

// The condition is the worst one found: 2 when healthy, 3 when something is degraded, 4 when
// something has failed. In the last case the degraded supply comes first and the failed one still
// decides.
TEST_F(PublicationTest, OverallCondition) {
  struct Case {
    const char* what;
    void (*change)(PollImage*);
    BYTE condition;
  };
  const Case cases[] = {
      {"healthy", [](PollImage*) {}, 2},
      {"blown fuse", [](PollImage* p) { p->enclosure.status.data[17] = 0x01; }, 4},
      {"degraded supply",
       [](PollImage* p) { p->powerEnclosures[1].supplies[2].supplyStatus.data[30] = 0x40; }, 3},
      {"degraded and failed supplies",
       [](PollImage* p) {
         p->powerEnclosures[0].supplies[0].supplyStatus.data[30] = 0x40;
         p->powerEnclosures[1].supplies[0].supplyStatus.data[30] = 0x04;
       },
       4},
  };
  for (const Case& c : cases) {
    // Fills the image afresh for each case, so the change made by the case before does not remain
    // in it.
    modeltest::FillRack(&context->pollImage, 2);
    c.change(&context->pollImage);
    BuildAndPublish();
    EXPECT_EQ(OverallCondition(), c.condition) << c.what;
  }
}

// With one power enclosure less, each of these areas shrinks and must drop its surplus values: 3
// to 2 enclosures, 2 to 1 power enclosures, 12 to 6 supplies and 14 to 12 FRU records.
TEST_F(PublicationTest, FewerPowerEnclosuresShrinkTheirAreas) {
  modeltest::FillRack(&context->pollImage, 2);
  BuildAndPublish();
  modeltest::FillRack(&context->pollImage, 1);
  BuildAndPublish();
  EXPECT_EQ(Read("CommonEnclosure").size(), 2u);
  EXPECT_EQ(Read("PowerEnclosure").size(), 1u);
  EXPECT_EQ(Read("PowerSupply").size(), 6u);
  EXPECT_EQ(Read("CommonEnclosureFru").size(), 12u);
}

}  // namespace
