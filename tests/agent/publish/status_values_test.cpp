// "SoftwareRevisions", "MibStats" and the fold of the record conditions.
#include "publish/status_values.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "frame/agent_control.h"
#include "publish/data_area_keys.h"
#include "store_view.h"
#include "test_support.h"

namespace frametest {
namespace {

// Each test starts from a context prepared by InitStatusValues, changes the model in it and calls
// UpdateOverallCondition. That call folds two flags and the record conditions into byte 1 of
// mibStats, where the worst value wins and 2 is the floor, and writes the array to the registry as
// "MibStats". With a nonzero second argument it writes "SoftwareRevisions" first, and a failure
// there ends the call before the fold. The Rack key must exist beforehand, so tests that expect a
// write call CreateRackDataAreaKeys first.
constexpr const char* kRackKey = "SYSTEM\\OrvaneServer\\Rack";

class StatusValuesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    context_ = std::make_unique<AgentContext>();
    // Set before InitStatusValues so that the value is in place when the status bytes are filled.
    // 30000 ms is 30 s, the number the tests expect in byte 2.
    context_->timeoutMs = 30000;
    InitStatusValues(context_.get());
  }
  racktest::TempRoot root_;
  std::unique_ptr<AgentContext> context_;
};

struct ConditionCase {
  const char* name;
  // Changes the fresh context before the fold; whatever it leaves alone keeps its initial value.
  std::function<void(AgentContext*)> model;
  BYTE expected;
};

class OverallConditionTest : public StatusValuesTest,
                             public ::testing::WithParamInterface<ConditionCase> {};

TEST_P(OverallConditionTest, FoldsFlagsAndRecordConditions) {
  // The update opens the Rack key but does not create it, so without this step nothing would be
  // published.
  ASSERT_EQ(0u, CreateRackDataAreaKeys());
  GetParam().model(context_.get());
  EXPECT_EQ(0u, UpdateOverallCondition(context_.get(), 0));
  std::vector<BYTE> expected = {22, GetParam().expected, 30, 0, 0, 0};
  // The array in the context and the registry value are checked separately, because the fold can
  // succeed while the write fails.
  EXPECT_EQ(expected, std::vector<BYTE>(context_->mibStats, context_->mibStats + MIB_STATS_SIZE));
  DWORD type = 0;
  EXPECT_EQ(expected, racktest::ReadRegistryValue(kRackKey, "MibStats", &type));
  EXPECT_EQ(static_cast<DWORD>(REG_BINARY), type);
  // Without the revisions flag only "MibStats" is written.
  EXPECT_FALSE(racktest::ReadRegistryValue(kRackKey, "SoftwareRevisions").has_value());
}

// Fills in a power enclosure with all supplies present and every condition set here at 2, so a
// case can spoil one field and know that the result comes from it. It also sets the supply count
// to the maximum, so a case that wants a smaller count must set it afterwards.
void PowerEnclosure(EnclosureRecord* record) {
  record->isPowerEnclosure = 1;
  record->powerSupplyCount = MAX_POWER_SUPPLY_RECORDS;
  record->powerEnclosure.condition = 2;
  for (PowerSupplyRecord& supply : record->powerSupplies) supply.condition = 2;
}

// Every expected byte is the maximum of the conditions that count, and never below 2. A case with
// nothing set therefore gives 2 and not 0.
INSTANTIATE_TEST_SUITE_P(
    Models, OverallConditionTest,
    ::testing::Values(
        ConditionCase{"NothingKnown", [](AgentContext*) {}, 2},
        ConditionCase{"DegradedFlag", [](AgentContext* c) { c->degradedSeen = 1; }, 3},
        ConditionCase{"FailedFlagOutranksDegraded",
                      [](AgentContext* c) {
                        // With both flags up the answer is 4, whichever was set first.
                        c->failedSeen = 1;
                        c->degradedSeen = 1;
                      },
                      4},
        ConditionCase{"DegradedFuseAndFailedEnclosureElsewhere",
                      [](AgentContext* c) {
                        c->enclosureCount = 2;
                        c->enclosures[0].fuseCount = MAX_FUSE_RECORDS;
                        // The milder condition 3 comes in the first enclosure and the 4 in the
                        // second, so a fold that stopped at its first finding would give 3.
                        c->enclosures[0].fuses[3].condition = 3;
                        c->enclosures[1].commonEnclosure.condition = 4;
                      },
                      4},
        ConditionCase{"SupplyConditionCopyDegraded",
                      [](AgentContext* c) {
                        c->enclosureCount = 2;
                        PowerEnclosure(&c->enclosures[1]);
                        // The supply's own condition stays 2, so the 3 can only come from the
                        // copy, which counts as a source of its own.
                        c->enclosures[1].powerSupplies[2].conditionCopy = 3;
                      },
                      3},
        ConditionCase{"SupplyFailedOutranksItsDegradedCopy",
                      [](AgentContext* c) {
                        c->enclosureCount = 1;
                        PowerEnclosure(&c->enclosures[0]);
                        // Two different supplies are involved: supply 0 has condition 3 and supply
                        // 5 has a copy of 4. The maximum runs over both fields of all counted
                        // supplies, hence 4.
                        c->enclosures[0].powerSupplies[0].condition = 3;
                        c->enclosures[0].powerSupplies[5].conditionCopy = 4;
                      },
                      4},
        ConditionCase{"PowerFieldsOfANonPowerEnclosureDoNotCount",
                      [](AgentContext* c) {
                        c->enclosureCount = 1;
                        PowerEnclosure(&c->enclosures[0]);
                        // Must follow the helper, which sets the flag to 1. With it cleared, the
                        // two conditions of 4 below are ignored although the supply count is still
                        // at its maximum.
                        c->enclosures[0].isPowerEnclosure = 0;
                        c->enclosures[0].powerEnclosure.condition = 4;
                        c->enclosures[0].powerSupplies[0].condition = 4;
                      },
                      2},
        ConditionCase{"OtherRecordsDoNotCount",
                      [](AgentContext* c) {
                        c->enclosureCount = 1;
                        c->enclosures[0].isServerEnclosure = 1;
                        c->enclosures[0].serverBlade.condition = 4;
                        c->enclosures[0].netConnectorCount = MAX_NET_CONNECTOR_RECORDS;
                        c->enclosures[0].netConnectors[0].condition = 4;
                        // Filling every byte with 4 means that a fold reading any byte of this
                        // record as a condition would give 4 instead of 2.
                        std::memset(&c->enclosures[0].frus[0], 4, sizeof(c->enclosures[0].frus[0]));
                        c->enclosures[0].fruCount = 1;
                        std::memset(&c->enclosures[0].serverEnclosure, 4,
                                    sizeof(c->enclosures[0].serverEnclosure));
                        std::memset(&c->asset, 4, sizeof(c->asset));
                      },
                      2},
        ConditionCase{"EntriesBeyondTheCountsDoNotCount",
                      [](AgentContext* c) {
                        c->enclosureCount = 1;
                        c->enclosures[0].fuseCount = 1;
                        // Each 4 in this case sits in the first slot past its count: fuse 1 with
                        // one fuse, enclosure 1 with one enclosure, supply 2 with two supplies.
                        c->enclosures[0].fuses[1].condition = 4;
                        c->enclosures[1].commonEnclosure.condition = 4;
                        PowerEnclosure(&c->enclosures[0]);
                        c->enclosures[0].powerSupplyCount = 2;
                        c->enclosures[0].powerSupplies[2].condition = 4;
                      },
                      2},
        ConditionCase{"TemperatureAndFanEntriesCount",
                      [](AgentContext* c) {
                        c->enclosureCount = 1;
                        c->enclosures[0].tempCount = 1;
                        c->enclosures[0].temps[0].condition = 3;
                        c->enclosures[0].fanCount = 1;
                        // Condition 1 lies below the floor and must not pull the result down; the
                        // temperature's 3 decides.
                        c->enclosures[0].fans[0].condition = 1;
                      },
                      3},
        ConditionCase{"CountsAboveTheCapacitiesStopAtThem",
                      [](AgentContext* c) {
                        // As a signed number this count would be -1 and the loop might not run at
                        // all. It has to be cut to the capacity instead, because the condition
                        // that decides the result is in enclosure 2.
                        c->enclosureCount = 0xFFFFFFFFu;
                        c->enclosures[0].fuseCount = 0xFFFFFFFFu;
                        c->enclosures[2].fuseCount = MAX_FUSE_RECORDS + 5;
                        // The last valid fuse, reached only if a count five too high is cut to the
                        // capacity and not rejected.
                        c->enclosures[2].fuses[MAX_FUSE_RECORDS - 1].condition = 3;
                      },
                      3}),
    [](const ::testing::TestParamInfo<ConditionCase>& info) {
      return std::string(info.param.name);
    });

TEST_F(StatusValuesTest, RevisionsAreWrittenWithTheirThreeBytes) {
  ASSERT_EQ(0u, CreateRackDataAreaKeys());
  EXPECT_EQ(0u, UpdateOverallCondition(context_.get(), 1));
  // Built at full size with zeros after the first two bytes, so the comparison also checks the
  // length and the rest of the value.
  std::vector<BYTE> revisions(SOFTWARE_REVISIONS_SIZE, 0);
  revisions[0] = 1;
  revisions[1] = 3;
  EXPECT_EQ(revisions, racktest::ReadRegistryValue(kRackKey, "SoftwareRevisions"));
  EXPECT_EQ((std::vector<BYTE>{22, 2, 30, 0, 0, 0}),
            racktest::ReadRegistryValue(kRackKey, "MibStats"));
}

TEST_F(StatusValuesTest, MissingRackKeyIsReportedAndNeverCreated) {
  // With the revisions flag: nothing is written and the condition is left as it was.
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), UpdateOverallCondition(context_.get(), 1));
  // 1 is the value the condition has before any fold. The revisions are published first, and their
  // failure returned before the fold ran.
  EXPECT_EQ(1, context_->mibStats[1]);
  std::vector<Report> reports = Reports();
  ASSERT_EQ(1u, reports.size());
  EXPECT_EQ(0x84351603u, reports[0].id);
  EXPECT_EQ(std::optional<std::string>("OrvaneServer\\Rack"), reports[0].text);
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), reports[0].code);
  EXPECT_FALSE(racktest::RegistryKeyExists(kRackKey));

  // Without it: the condition is computed, its publication fails alike.
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), UpdateOverallCondition(context_.get(), 0));
  // The fold comes before the write, so the context now holds 2 although nothing reached the
  // registry.
  EXPECT_EQ(2, context_->mibStats[1]);
  // Counts both calls: one report from the failed revisions and one from the failed "MibStats".
  EXPECT_EQ(2u, ReportsWithId(0x84351603u).size());
  EXPECT_FALSE(racktest::RegistryKeyExists(kRackKey));
}

TEST_F(StatusValuesTest, SystemThatCannotBeOpenedIsReported) {
  ASSERT_EQ(0u, CreateRackDataAreaKeys());
  // Hits the opening of SYSTEM itself, not of the Rack key below it, which is why the reports have
  // the other id and no path text.
  ASSERT_TRUE(rackplat::FailPointsSet("RegOpenKey:*SYSTEM=5"));
  // The two publishing functions are called directly. Each opens SYSTEM for itself, so each adds a
  // report of its own.
  EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), PublishMibStats(context_->mibStats));
  EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED),
            PublishSoftwareRevisions(context_->softwareRevisions));
  rackplat::FailPointsClear();
  std::vector<Report> reports = Reports();
  ASSERT_EQ(2u, reports.size());
  for (const Report& report : reports) {
    EXPECT_EQ(0x84351601u, report.id);
    EXPECT_FALSE(report.text.has_value());
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), report.code);
  }
}

TEST_F(StatusValuesTest, RevisionsThatCannotBeWrittenLeaveMibStatsUnwritten) {
  ASSERT_EQ(0u, CreateRackDataAreaKeys());
  // Only the write of this one value fails; the keys open normally, and "MibStats" could have been
  // written.
  ASSERT_TRUE(rackplat::FailPointsSet("RegSetValue:*SoftwareRevisions=1016"));
  EXPECT_EQ(1016u, UpdateOverallCondition(context_.get(), 1));
  rackplat::FailPointsClear();
  EXPECT_FALSE(racktest::ReadRegistryValue(kRackKey, "SoftwareRevisions").has_value());
  // Its absence shows the order: the revisions go first, and their error stops the call.
  EXPECT_FALSE(racktest::ReadRegistryValue(kRackKey, "MibStats").has_value());
  // Still the initial 1, as the fold was not reached either.
  EXPECT_EQ(1, context_->mibStats[1]);
}

}  // namespace
}  // namespace frametest
