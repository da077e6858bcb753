// The metrics of one scrape, formatted from inventories made here: label values escaped,
// no sample for a value the record does not hold, one sample per label set, nothing but
// the health families for a store that could not be read, no condition that the host does
// not vouch for; and promtool accepts the text.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "exporter_process.h"
#include "metrics.h"
#include "rack_version.h"
#include "test_support.h"

namespace exptest {
namespace {

using rackinv::Json;

TEST(ExporterMetrics, LabelValuesAreEscaped) {
  struct Case {
    std::string value;
    std::string escaped;
  } cases[] = {
      {"BLENC-01", "BLENC-01"},
      {"Row \"4\"", "Row \\\"4\\\""},
      {"C:\\rack", "C:\\\\rack"},
      {"two\nlines", "two\\nlines"},
      {"\\\"", "\\\\\\\""},
      {"caf\xc3\xa9", "caf\xc3\xa9"},  // Latin-1 texts arrive as UTF-8
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.escaped, rackexp::EscapeLabelValue(c.value)) << c.value;
}

Json Supply(int enclosure, int bay, int present, int condition, int readingA) {
  return {{"value", "PowerSupply000"},
          {"enclosureIndex", enclosure},
          {"bayNumber", bay},
          {"readingA", readingA},
          {"readingB", -1},
          {"levelA", -1},
          {"levelB", -1},
          {"present", present},
          {"condition", condition},
          {"listName", "fallback"},
          {"serialNumber", "SN\"1\\"},
          {"productPartNumber", "PN"},
          {"revision", "1.07"}};
}

// The host's word on the data: a running host that published `ageMs` ago, current.
rackinv::Freshness Vouched(rackinv::DataState state, int64_t ageMs) {
  rackinv::Freshness f;
  f.state = state;
  f.hostRunning = true;
  f.intervalMs = 60000;
  f.ageMs = ageMs;
  f.lastPublicationMs = 1798160000000 - ageMs;
  if (state != rackinv::DataState::kCurrent) f.reason = "why";
  return f;
}

rackexp::Scrape UpScrape() {
  rackexp::Scrape scrape;
  scrape.up = true;
  scrape.freshness = Vouched(rackinv::DataState::kCurrent, 1500);
  scrape.inventory.mibStats = {{"marker", 22}, {"overallCondition", 3}, {"timeoutSeconds", 60}};
  scrape.inventory.lastWrite = 1798160000;
  scrape.inventory.tables["CommonEnclosure"] = Json::array(
      {{{"enclosureIndex", 2}, {"listName", "PWR \"A\""}, {"condition", 4}, {"switchState", 0}}});
  scrape.inventory.tables["PowerSupply"] = Json::array({
      Supply(2, 1, 3, 4, 208),
      Supply(2, 1, 3, 2, 999),  // the same bay again: the first record counts
      Supply(2, 2, 2, 1, -1),
      Supply(5, 1, 3, 2, 200),  // an enclosure without a CommonEnclosure record
  });
  return scrape;
}

TEST(ExporterMetrics, RecordsBecomeOneSamplePerLabelSet) {
  std::string text = rackexp::FormatMetrics(UpScrape());
  EXPECT_EQ("1", SampleValue(text, "rack_up"));
  EXPECT_EQ("3", SampleValue(text, "rack_overall_condition"));
  EXPECT_EQ("1798160000", SampleValue(text, "rack_last_publication_timestamp_seconds"));
  const std::string bay1 = "{enclosure=\"2\",name=\"PWR \\\"A\\\"\",bay=\"1\"}";
  const std::string bay2 = "{enclosure=\"2\",name=\"PWR \\\"A\\\"\",bay=\"2\"}";
  EXPECT_EQ("4", SampleValue(text, "rack_power_supply_condition" + bay1));
  EXPECT_EQ("1", SampleValue(text, "rack_power_supply_present" + bay1));
  EXPECT_EQ("208", SampleValue(text, "rack_power_supply_reading" + bay1.substr(0, bay1.size() - 1) +
                                         ",reading=\"A\"}"));
  EXPECT_EQ(std::string::npos, text.find("999"));
  EXPECT_EQ(std::string::npos, text.find("reading=\"B\"")) << "-1 is no value";
  EXPECT_EQ("0", SampleValue(text, "rack_power_supply_present" + bay2));
  EXPECT_EQ(std::string::npos,
            text.find("rack_power_supply_info" + bay2.substr(0, bay2.size() - 1)))
      << "an empty bay has no identity";
  EXPECT_NE(std::string::npos, text.find("serial_number=\"SN\\\"1\\\\\""));
  EXPECT_EQ("1", SampleValue(text,
                             "rack_power_supply_present{enclosure=\"5\",name=\"fallback\","
                             "bay=\"1\"}"));
  EXPECT_EQ(std::string::npos, text.find("rack_enclosure_switch_on{")) << "switch not read";
  EXPECT_EQ("# EOF\n", text.substr(text.size() - 6));

  racktest::TempRoot dir;
  std::string output;
  EXPECT_EQ(0, PromtoolCheck(dir.path(), text, &output)) << output << text;
}

// The families of samples in a text, by name.
std::set<std::string> SampledFamilies(const std::string& text) {
  std::set<std::string> names;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] != '#') names.insert(line.substr(0, line.find_first_of("{ ")));
  }
  return names;
}

TEST(ExporterMetrics, AStoreThatWasNotReadGivesTheHealthFamiliesAlone) {
  rackexp::Scrape scrape = UpScrape();
  scrape.up = false;
  scrape.inventory = rackinv::Inventory();
  std::string text = rackexp::FormatMetrics(scrape);
  EXPECT_EQ("0", SampleValue(text, "rack_up"));
  EXPECT_EQ("0", SampleValue(text, "rack_store_readable"));
  const std::set<std::string> health = {"rack_up",
                                        "rack_store_readable",
                                        "rack_host_running",
                                        "rack_data_current",
                                        "rack_data_state",
                                        "rack_data_age_seconds",
                                        "rack_poll_interval_seconds",
                                        "rack_build_info",
                                        "rack_scrape_duration_seconds"};
  for (const std::string& name : SampledFamilies(text))
    EXPECT_EQ(1u, health.count(name)) << name << " in\n" << text;
  racktest::TempRoot dir;
  std::string output;
  EXPECT_EQ(0, PromtoolCheck(dir.path(), text, &output)) << output << text;
}

// rack_up and the data's state follow the host's word; conditions, states and readings
// only where it vouches for a publication, the texts of the info families whenever the
// store was read.
TEST(ExporterMetrics, TheHostsWordDecidesRackUpAndWhatIsShown) {
  using rackinv::DataState;
  rackinv::Freshness noHost;
  noHost.reason = "no rack-host is running";
  rackinv::Freshness nothingYet = Vouched(DataState::kUnknown, 0);
  nothingYet.ageMs = -1;
  nothingYet.lastPublicationMs = -1;
  struct Case {
    const char* what;
    rackinv::Freshness freshness;
    const char* up;
    const char* state;
    const char* age;       // "" for no sample
    bool conditionsShown;  // rack_overall_condition and rack_power_supply_condition
  } cases[] = {
      {"current", Vouched(DataState::kCurrent, 1500), "1", "current", "1.500", true},
      {"stale", Vouched(DataState::kStale, 180000), "0", "stale", "180.000", true},
      {"paused after publishing", Vouched(DataState::kUnknown, 5000), "0", "unknown", "5.000",
       true},
      {"nothing published yet", nothingYet, "0", "unknown", "", false},
      {"no host", noHost, "0", "unknown", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    rackexp::Scrape scrape = UpScrape();
    scrape.freshness = c.freshness;
    std::string text = rackexp::FormatMetrics(scrape);
    EXPECT_EQ(c.up, SampleValue(text, "rack_up"));
    EXPECT_EQ("1", SampleValue(text, "rack_store_readable"));
    EXPECT_EQ(std::string(c.state) == "current" ? "1" : "0",
              SampleValue(text, "rack_data_current"));
    for (const char* state : {"current", "stale", "unknown"}) {
      EXPECT_EQ(std::string(state) == c.state ? "1" : "0",
                SampleValue(text, std::string("rack_data_state{state=\"") + state + "\"}"))
          << state;
    }
    EXPECT_EQ(c.age, SampleValue(text, "rack_data_age_seconds"));
    EXPECT_EQ(c.freshness.hostRunning ? "1" : "0", SampleValue(text, "rack_host_running"));
    std::set<std::string> sampled = SampledFamilies(text);
    for (const char* family : {"rack_overall_condition", "rack_power_supply_condition",
                               "rack_power_supply_reading", "rack_enclosure_condition"})
      EXPECT_EQ(c.conditionsShown, sampled.count(family) == 1) << family;
    EXPECT_EQ(1u, sampled.count("rack_power_supply_info")) << "texts claim nothing";
    EXPECT_EQ("1", SampleValue(text, "rack_build_info{version=\"" RACKAGENT_VERSION "\"}"));
    racktest::TempRoot dir;
    std::string output;
    EXPECT_EQ(0, PromtoolCheck(dir.path(), text, &output)) << output << text;
  }
}

// The README's table of metrics names every family the exporter writes, and no other:
// the fleet's rules and dashboards are written from it.
TEST(ExporterMetrics, TheReadmeTableNamesEveryFamily) {
  std::set<std::string> written;
  std::istringstream text(rackexp::FormatMetrics(UpScrape()));
  for (std::string line; std::getline(text, line);) {
    if (line.rfind("# HELP ", 0) == 0) written.insert(line.substr(7, line.find(' ', 7) - 7));
  }
  std::set<std::string> documented;
  std::ifstream readme(racktest::SourceDir() + "/README.md");
  bool inTable = false;
  for (std::string line; std::getline(readme, line);) {
    if (line.rfind("| metric |", 0) == 0) inTable = true;
    if (!inTable) continue;
    if (line.rfind("|", 0) != 0) break;
    // The first cell: one or more `names`, comma-separated.
    std::string cell = line.substr(1, line.find('|', 1) - 1);
    for (size_t open = cell.find('`'); open != std::string::npos; open = cell.find('`', open)) {
      size_t close = cell.find('`', open + 1);
      if (close == std::string::npos) break;
      documented.insert(cell.substr(open + 1, close - open - 1));
      open = close + 1;
    }
  }
  ASSERT_FALSE(documented.empty()) << "no metric table in README.md";
  for (const std::string& name : written) EXPECT_EQ(1u, documented.count(name)) << name;
  for (const std::string& name : documented) EXPECT_EQ(1u, written.count(name)) << name;
}

}  // namespace
}  // namespace exptest
