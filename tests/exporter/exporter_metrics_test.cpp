// The metrics of one scrape, formatted from inventories made here: label values escaped,
// no sample for a value the record does not hold, one sample per label set, nothing but
// rack_up for a store that could not be read; and promtool accepts the text.
#include <gtest/gtest.h>

#include <string>

#include "exporter_process.h"
#include "metrics.h"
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

rackexp::Scrape UpScrape() {
  rackexp::Scrape scrape;
  scrape.up = true;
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

TEST(ExporterMetrics, AStoreThatWasNotReadGivesRackUpZeroAlone) {
  rackexp::Scrape scrape = UpScrape();
  scrape.up = false;
  scrape.inventory = rackinv::Inventory();
  std::string text = rackexp::FormatMetrics(scrape);
  EXPECT_EQ("0", SampleValue(text, "rack_up"));
  size_t samples = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) samples += !line.empty() && line[0] != '#';
  EXPECT_EQ(1u, samples) << text;
  racktest::TempRoot dir;
  std::string output;
  EXPECT_EQ(0, PromtoolCheck(dir.path(), text, &output)) << output << text;
}

}  // namespace
}  // namespace exptest
