// rackctl show and show --json in words: every coded field named and every number with a
// unit written with it, both by the field's meaning in the record layouts; the number kept
// beside its name; the overall condition named only while the data is current. Real
// rack-host and rackctl processes.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "data_areas.h"
#include "host_process.h"
#include "table_records.h"
#include "test_support.h"

namespace showtest {
namespace {

using hosttest::Rackctl;
using hosttest::RunHost;
using hosttest::RunningHost;
using hosttest::ShowJson;
using hosttest::WaitFor;
using Json = nlohmann::json;

std::string ShowText(const std::string& root) {
  std::string out;
  Rackctl(root, {"show"}, &out);
  return out;
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

const RecordField* Field(const char* table, const char* field) {
  for (const RecordLayout& layout : kRecordLayouts) {
    if (std::string(layout.word) != table) continue;
    for (DWORD i = 0; i < layout.fieldCount; ++i)
      if (std::string(layout.fields[i].name) == field) return &layout.fields[i];
  }
  return nullptr;
}

TEST(ShowWords, EveryCodeIsNamedAndEveryUnitGivenByTheFieldsMeaning) {
  racktest::TempRoot root;
  std::string output;
  ASSERT_EQ(0, RunHost(root.path(), {"--once", "--time-scale", "100"}, &output)) << output;
  Json document = ShowJson(root.path());
  ASSERT_TRUE(document.is_object());

  // --json: each coded field keeps its number and gains its name; the units object holds
  // exactly the fields whose meaning has a unit.
  size_t named = 0;
  for (const RecordLayout& layout : kRecordLayouts) {
    SCOPED_TRACE(layout.word);
    const Json& records = document["tables"][layout.word];
    const Json& units = document["units"].value(layout.word, Json::object());
    for (DWORD i = 0; i < layout.fieldCount; ++i) {
      const RecordField& f = layout.fields[i];
      if (f.meaning->unit[0] != '\0') {
        EXPECT_EQ(f.meaning->unit, units.value(f.name, "")) << f.name;
      } else {
        EXPECT_FALSE(units.contains(f.name)) << f.name;
      }
      for (const Json& r : records) {
        if (!r.contains(f.name)) continue;
        std::string nameKey = std::string(f.name) + "Name";
        if (f.meaning->codeCount == 0) {
          EXPECT_FALSE(r.contains(nameKey)) << nameKey;
          continue;
        }
        ASSERT_TRUE(r[f.name].is_number_integer()) << f.name << " in " << r.dump();
        ASSERT_TRUE(r.contains(nameKey)) << r.dump();
        const char* name = FieldCodeName(*f.meaning, r[f.name].get<DWORD>());
        EXPECT_EQ(name != nullptr ? Json(name) : Json(), r[nameKey]) << r.dump();
        named += name != nullptr;
      }
    }
  }
  EXPECT_GT(named, 0u);
  EXPECT_EQ("seconds", document["units"]["mibStats"]["timeoutSeconds"]);
  EXPECT_FALSE(document["units"].contains("PowerSupply")) << "readings and levels have no unit";
  ASSERT_TRUE(document["storeLastWrite"].is_number_integer());

  // The readable form: the same names and units, from the same field list.
  std::string text = ShowText(root.path());
  struct Case {
    const char* table;
    const char* field;
  };
  const Case cases[] = {
      {"CommonEnclosure", "condition"},     {"CommonEnclosure", "switchState"},
      {"ServerEnclosure", "bladeBayCount"}, {"ServerEnclosure", "rowCount"},
      {"NetConnector", "sideStatus"},       {"NetConnector", "present"},
      {"PowerEnclosure", "stateA"},         {"PowerEnclosure", "stateB"},
      {"PowerSupply", "present"},           {"CommonEnclosureFuse", "condition"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.table) + "." + c.field);
    const RecordField* f = Field(c.table, c.field);
    ASSERT_NE(nullptr, f);
    const Json& records = document["tables"][c.table];
    ASSERT_FALSE(records.empty());
    int64_t value = records[0][c.field].get<int64_t>();
    std::string words = std::to_string(value);
    if (const char* name = FieldCodeName(*f->meaning, DWORD(value))) {
      words = std::string(name) + " (" + words + ")";
    } else {
      ASSERT_NE('\0', f->meaning->unit[0]) << "the case needs a named code or a unit";
      std::string unit = f->meaning->unit;
      words += " " + (value == 1 ? unit.substr(0, unit.size() - 1) : unit);
    }
    EXPECT_TRUE(Contains(text, "  " + words + " ")) << words << " not in\n" << text;
  }
  EXPECT_TRUE(Contains(text, "poll timeout 60 seconds")) << text;
  EXPECT_TRUE(Contains(text, "readings and levels as the supplies report them, no unit")) << text;
}

// The overall condition in words follows the data's state: a name only while it is
// current, never "ok" for a store whose host is gone, paused or silent.
TEST(ShowWords, TheConditionIsNamedOnlyWhileTheDataIsCurrent) {
  struct Step {
    std::vector<std::vector<std::string>> commands;  // rackctl verbs, in order
    const char* state;
    const char* line;
  };
  const char* kCurrent = "Overall condition: ok (2), poll timeout";
  const char* kUnknown = "Overall condition: unknown (the store holds ok (2)), poll timeout";
  const char* kStale = "Overall condition: stale (last published ok (2)), poll timeout";
  struct Run {
    const char* scale;  // the host's time scale: 100 polls only when asked
    std::vector<Step> steps;
  };
  const Run runs[] = {
      {"100",
       {{{{"poll"}}, "current", kCurrent},
        {{{"pause"}}, "unknown", kUnknown},
        {{{"resume"}, {"poll"}}, "current", kCurrent},
        {{{"stop"}}, "unknown", kUnknown}}},
      // Every read fails: the host runs and polls, but no publication is newer than two
      // intervals of 12 s (a scale that leaves the agent's waits room under the sanitizers).
      {"0.2", {{{{"poll"}, {"alert", "fail-read"}}, "stale", kStale}}},
  };
  for (const Run& run : runs) {
    SCOPED_TRACE(run.scale);
    racktest::TempRoot root;
    RunningHost host(root.path(), {"--foreground", "--time-scale", run.scale});
    ASSERT_TRUE(WaitFor([&] { return hosttest::SocketExists(root.path()); })) << host.Log();
    for (const Step& step : run.steps) {
      SCOPED_TRACE(step.state);
      for (const auto& command : step.commands) {
        std::string output;
        ASSERT_EQ(0, Rackctl(root.path(), command, &output)) << command[0] << ": " << output;
      }
      Json document;
      ASSERT_TRUE(WaitFor(
          [&] {
            document = ShowJson(root.path());
            return document.is_object() && document["host"]["dataState"] == step.state;
          },
          90000))
          << document.dump() << host.Log();
      EXPECT_EQ(2, document["overallCondition"]);
      EXPECT_EQ(std::string(step.state) == "current" ? "ok" : step.state,
                document["overallConditionName"]);
      std::string text = ShowText(root.path());
      EXPECT_TRUE(Contains(text, step.line)) << text.substr(0, 400);
      EXPECT_EQ(std::string(step.state) != "current", text.rfind("DATA MAY BE STALE", 0) == 0)
          << text.substr(0, 400);
    }
    if (std::string(run.scale) != "100") host.Signal(SIGTERM);
    EXPECT_EQ(0, host.Wait()) << host.Log();
  }
}

}  // namespace
}  // namespace showtest
