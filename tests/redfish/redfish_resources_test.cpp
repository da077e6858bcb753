// The Status of each part as the data's state allows: State and Health only where a host
// vouches for the records, Health only while they are current.
#include <gtest/gtest.h>

#include "resources.h"

namespace redfishtest {
namespace {

using rackinv::DataState;
using rackredfish::Json;

rackexp::Scrape ScrapeOf(DataState state, bool published) {
  rackexp::Scrape scrape;
  scrape.up = true;
  scrape.freshness.state = state;
  scrape.freshness.lastPublicationMs = published ? 1700000000000 : -1;
  Json& tables = scrape.inventory.tables;
  tables["CommonEnclosure"] =
      Json::array({{{"enclosureIndex", 2}, {"condition", 3}, {"listName", "PWR-ENC-A"}}});
  tables["PowerEnclosure"] = Json::array({{{"enclosureIndex", 2}, {"condition", 3}}});
  tables["PowerSupply"] =
      Json::array({{{"enclosureIndex", 2}, {"bayNumber", 1}, {"present", 3}, {"condition", 4}},
                   {{"enclosureIndex", 2}, {"bayNumber", 2}, {"present", 2}, {"condition", 2}},
                   {{"enclosureIndex", 2}, {"bayNumber", 1}, {"present", 2}, {"condition", 2}}});
  return scrape;
}

TEST(RedfishResources, StatusSaysOnlyWhatTheDataStateAllows) {
  const Json null = nullptr;
  struct Case {
    const char* name;
    DataState state;
    bool published;
    Json enclosureState, enclosureHealth, bay1State, bay1Health, bay2State;
    Json dataState;  // Status.Oem.Rackagent.DataState, null when current
  } cases[] = {
      {"current", DataState::kCurrent, true, "Enabled", "Warning", "Enabled", "Critical", "Absent",
       null},
      {"stale", DataState::kStale, true, "Enabled", null, "Enabled", null, "Absent", "stale"},
      {"unknown, published", DataState::kUnknown, true, "Enabled", null, "Enabled", null, "Absent",
       "unknown"},
      {"never published", DataState::kUnknown, false, null, null, null, null, null, "unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto docs = rackredfish::BuildResources(ScrapeOf(c.state, c.published));
    const Json& enclosure = docs.at("/redfish/v1/Chassis/Enclosure2")["Status"];
    EXPECT_EQ(c.enclosureState, enclosure["State"]) << enclosure.dump();
    EXPECT_EQ(c.enclosureHealth, enclosure["Health"]);
    const std::string bays = "/redfish/v1/Chassis/Enclosure2/PowerSubsystem/PowerSupplies/";
    const Json& bay1 = docs.at(bays + "1")["Status"];
    EXPECT_EQ(c.bay1State, bay1["State"]) << "a repeated bay keeps its first record";
    EXPECT_EQ(c.bay1Health, bay1["Health"]);
    const Json& bay2 = docs.at(bays + "2")["Status"];
    EXPECT_EQ(c.bay2State, bay2["State"]);
    EXPECT_TRUE(bay2["Health"].is_null()) << "an absent supply has no health";
    for (const Json* status : {&enclosure, &bay1, &bay2}) {
      if (c.dataState.is_null())
        EXPECT_FALSE(status->contains("Oem")) << status->dump();
      else
        EXPECT_EQ(c.dataState, (*status)["Oem"]["Rackagent"]["DataState"]);
    }
    EXPECT_EQ(rackinv::DataStateName(c.state),
              docs.at("/redfish/v1/")["Oem"]["Rackagent"]["DataState"]);
    EXPECT_EQ(2, docs.at(bays.substr(0, bays.size() - 1))["Members@odata.count"]);
  }
}

}  // namespace
}  // namespace redfishtest
