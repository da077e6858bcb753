// The data-area path table and the creation of the rack agent's keys.
#include "publish/data_area_keys.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "store_view.h"
#include "test_support.h"

namespace frametest {
namespace {

// The order of creation at start, with the paths every peer reads.
const std::vector<std::pair<DWORD, std::string>> kAreas = {
    {24, "OrvaneServer\\Rack"},
    {25, "OrvaneServer\\Rack\\Asset"},
    {26, "OrvaneServer\\Rack\\CommonEnclosure"},
    {27, "OrvaneServer\\Rack\\CommonEnclosureTemp"},
    {28, "OrvaneServer\\Rack\\CommonEnclosureFan"},
    {29, "OrvaneServer\\Rack\\CommonEnclosureFuse"},
    {131, "OrvaneServer\\Rack\\CommonEnclosureFru"},
    {36, "OrvaneServer\\Rack\\ServerEnclosure"},
    {37, "OrvaneServer\\Rack\\PowerEnclosure"},
    {41, "OrvaneServer\\Rack\\ServerBlade"},
    {42, "OrvaneServer\\Rack\\PowerSupply"},
    {43, "OrvaneServer\\Rack\\NetConnector"},
};

// Paths in kAreas are relative to SYSTEM, so the prefix is added here.
bool AreaExists(const std::string& path) {
  return racktest::RegistryKeyExists(("SYSTEM\\" + path).c_str());
}

TEST(DataAreaPathTable, RowsAreNulPaddedPathsAndOthersEmpty) {
  // Holds only if the table is one block of fixed-width rows; an array of pointers would have
  // another size.
  EXPECT_EQ(static_cast<size_t>(DATA_AREA_ROWS * DATA_AREA_PATH_SIZE), sizeof(DataAreaPathTable));
  for (DWORD number = 0; number < DATA_AREA_ROWS; ++number) {
    const char* row = DataAreaPathTable[number];
    std::string expected;
    // Numbers missing from kAreas leave the expected path empty, so a stray row in the table fails
    // as well as a wrong one.
    for (const auto& [area, path] : kAreas) {
      if (area == number) expected = path;
    }
    EXPECT_EQ(expected, std::string(row)) << number;
    for (size_t i = expected.size(); i < DATA_AREA_PATH_SIZE; ++i) ASSERT_EQ(0, row[i]) << number;
    // Compares addresses, not text: the lookup must return the row itself, and null for a row
    // without a path.
    EXPECT_EQ(expected.empty() ? nullptr : row, DataAreaPath(number));
  }
  // The first number past the table, then the largest one, which would pass a bounds check made on
  // a signed value.
  EXPECT_EQ(nullptr, DataAreaPath(DATA_AREA_ROWS));
  EXPECT_EQ(nullptr, DataAreaPath(0xFFFFFFFFu));
}

TEST(CreateRackDataAreaKeys, CreatesAllTwelveAndKeepsExistingValues) {
  racktest::TempRoot root;
  HKEY key = nullptr;
  // RegCreateKeyExA also creates missing parents, so the Rack key exists beforehand along with
  // Asset.
  ASSERT_EQ(ERROR_SUCCESS,
            RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\OrvaneServer\\Rack\\Asset", 0, nullptr,
                            REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr, &key, nullptr));
  const BYTE old[3] = {7, 8, 9};
  ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(key, "Asset000", 0, REG_BINARY, old, sizeof(old)));
  RegCloseKey(key);

  EXPECT_EQ(0u, CreateRackDataAreaKeys());
  for (const auto& [area, path] : kAreas) EXPECT_TRUE(AreaExists(path)) << path;
  // Creating a key that exists must open it and leave its values, so the three old bytes are still
  // there.
  EXPECT_EQ(std::vector<BYTE>(old, old + 3),
            racktest::ReadRegistryValue("SYSTEM\\OrvaneServer\\Rack\\Asset", "Asset000"));
  EXPECT_TRUE(Reports().empty());
}

// The parameter is an index into kAreas, that is, a position in the creation order, and not an
// area number.
class FailingAreaTest : public ::testing::TestWithParam<size_t> {};

// Whichever key fails, the ones before it in the order exist and the later ones were not
// attempted.
TEST_P(FailingAreaTest, StopsAtTheFirstKeyThatCannotBeCreated) {
  racktest::TempRoot root;
  size_t failing = GetParam();
  const std::string& failingPath = kAreas[failing].second;
  // The key itself, not its children: "...\\Rack" must not match "...\\Rack\\Asset".
  ASSERT_TRUE(rackplat::FailPointsSet("RegCreateKey:*SYSTEM\\" + failingPath + "=5"));

  // The 5 in the fail point is ERROR_ACCESS_DENIED, which must come back unchanged.
  EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), CreateRackDataAreaKeys());
  rackplat::FailPointsClear();
  for (size_t i = 0; i < kAreas.size(); ++i) {
    // With index 3 failing, Rack, Asset and CommonEnclosure exist and the other nine do not. Index
    // 0 is the parent of the rest, so nothing may exist then; a later attempt would have shown up.
    EXPECT_EQ(i < failing, AreaExists(kAreas[i].second)) << kAreas[i].second;
  }
  std::vector<Report> reports = Reports();
  ASSERT_EQ(1u, reports.size());
  EXPECT_EQ(0x84351602u, reports[0].id);
  EXPECT_EQ(std::optional<std::string>(failingPath), reports[0].text);
  EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), reports[0].code);
}

// Range excludes its end, so this covers indexes 0 to 11. A change in the number of areas needs
// the 12 changed too.
INSTANTIATE_TEST_SUITE_P(EveryArea, FailingAreaTest, ::testing::Range<size_t>(0, 12),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           // Names the test by area number, so index 6 appears as Area131.
                           return "Area" + std::to_string(kAreas[info.param].first);
                         });

TEST(CreateRackDataAreaKeys, SystemThatCannotBeOpenedIsReportedOnce) {
  racktest::TempRoot root;
  ASSERT_TRUE(rackplat::FailPointsSet("RegCreateKey:*SYSTEM=5"));
  EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), CreateRackDataAreaKeys());
  rackplat::FailPointsClear();
  EXPECT_FALSE(AreaExists("OrvaneServer\\Rack"));
  std::vector<Report> reports = Reports();
  ASSERT_EQ(1u, reports.size());
  // Failing at SYSTEM has its own report id and carries no text, since no area path is involved
  // yet.
  EXPECT_EQ(0x84351601u, reports[0].id);
  EXPECT_FALSE(reports[0].text.has_value());
  EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), reports[0].code);
}

TEST(CreateDataAreaKey, NumberWithoutARowIsRefused) {
  racktest::TempRoot root;
  HKEY system = nullptr;
  // RegOpenKeyA does not create the key, so SYSTEM has to be there already.
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyA(HKEY_LOCAL_MACHINE, "SYSTEM", &system));
  for (DWORD number : {0u, 30u, 132u, 5000u}) {
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), CreateDataAreaKey(system, number))
        << number;
  }
  RegCloseKey(system);
  std::vector<Report> reports = ReportsWithId(0x84351602u);
  // One report for each refused number, without text because there is no path to name.
  ASSERT_EQ(4u, reports.size());
  EXPECT_FALSE(reports[0].text.has_value());
}

}  // namespace
}  // namespace frametest
