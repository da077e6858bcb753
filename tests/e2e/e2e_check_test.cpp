// `rackctl check` as a monitoring system runs it against a real rack-host: the line names
// each part that is not ok, failed ones first, and ends in performance data; -w and -c
// judge the data's age by their ranges. The schedule runs 100 times slower, so every poll
// is one the test asks for and the data stays current throughout.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "test_support.h"

namespace hosttest {
namespace {

struct CheckRun {
  int status;
  std::string line;
};

CheckRun RunCheck(const std::string& root, std::vector<std::string> args = {}) {
  args.insert(args.begin(), "check");
  CheckRun run;
  run.status = Rackctl(root, args, &run.line);
  return run;
}

// The performance data after " | ": 'label'=value[unit];warn;crit;min, as the plugin
// guidelines write it.
std::string PerformanceData(const std::string& line) {
  size_t bar = line.find(" | ");
  return bar == std::string::npos ? "" : line.substr(bar + 3);
}

// The simulator's default rack, changed by `change`, in the root; its path.
std::string WriteRack(const std::string& root, void (*change)(nlohmann::json&)) {
  void* sim = ::dlopen((racktest::LibDir() + "/liborvipmb.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  EXPECT_NE(nullptr, sim) << ::dlerror();
  if (sim == nullptr) return "";
  auto description = reinterpret_cast<const char* (*)()>(::dlsym(sim, "sim_default_description"));
  nlohmann::json rack = nlohmann::json::parse(description());
  change(rack);
  std::string path = root + "/rack.json";
  std::ofstream(path) << rack.dump();
  return path;
}

nlohmann::json& Enclosure(nlohmann::json& rack, const char* name) {
  for (nlohmann::json& e : rack["enclosures"])
    if (e["name"] == name) return e;
  ADD_FAILURE() << "no enclosure " << name;
  return rack;
}

nlohmann::json& Supply(nlohmann::json& rack, const char* name, int bay) {
  for (nlohmann::json& s : Enclosure(rack, name)["supplies"])
    if (s["bay"] == bay) return s;
  ADD_FAILURE() << "no supply " << bay << " in " << name;
  return rack;
}

struct RangeCase {
  std::vector<std::string> args;
  int status;
  const char* says;
  const char* thresholds;  // the end of the 'data_age' entry
};

TEST(E2eCheck, NamesThePartsThatAreNotOkAndCarriesPerformanceData) {
  racktest::TempRoot healthyRoot;
  std::string rack = WriteRack(healthyRoot.path(), [](nlohmann::json&) {});
  RunningHost healthy(healthyRoot.path(), {"--foreground", "--time-scale", "100", "--rack", rack});
  ASSERT_TRUE(WaitFor([&] { return SocketExists(healthyRoot.path()); })) << healthy.Log();
  ASSERT_EQ(0, Rackctl(healthyRoot.path(), {"poll"}));

  CheckRun ok = RunCheck(healthyRoot.path());
  EXPECT_EQ(0, ok.status) << ok.line;
  EXPECT_EQ(0u, ok.line.rfind("RACK OK - overall condition ok, published ", 0)) << ok.line;
  const std::regex data(
      "'parts_ok'=([0-9]+);;;0 'parts_degraded'=([0-9]+);;;0 'parts_failed'=([0-9]+);;;0 "
      "'parts_other'=([0-9]+);;;0 'data_age'=[0-9]+\\.[0-9]s;;;0\n");
  std::smatch m;
  std::string performance = PerformanceData(ok.line);
  ASSERT_TRUE(std::regex_match(performance, m, data)) << ok.line;
  const int partsTotal = std::stoi(m[1]) + std::stoi(m[2]) + std::stoi(m[3]) + std::stoi(m[4]);
  EXPECT_GT(std::stoi(m[1]), 0);
  EXPECT_EQ("0", m[2]);
  EXPECT_EQ("0", m[3]);

  // The ranges alone decide between ok, warning and critical.
  const RangeCase healthyRanges[] = {
      {{"-w", "3600"}, 0, "RACK OK - overall condition ok", ";3600;;0"},
      {{"-w", "@0:"}, 1, "RACK WARNING - overall condition ok", ";@0:;;0"},
      {{"-w", "@0:", "-c", "@0:3600"}, 2, "RACK CRITICAL - overall condition ok", ";@0:;@0:3600;0"},
  };
  for (const RangeCase& c : healthyRanges) {
    SCOPED_TRACE(c.args[1]);
    CheckRun run = RunCheck(healthyRoot.path(), c.args);
    EXPECT_EQ(c.status, run.status) << run.line;
    EXPECT_EQ(0u, run.line.rfind(c.says, 0)) << run.line;
    EXPECT_NE(std::string::npos, run.line.find(std::string("s") + c.thresholds + "\n")) << run.line;
  }
  healthy.Signal(SIGTERM);
  ASSERT_EQ(0, healthy.Wait()) << healthy.Log();

  // A failed supply, a blown fuse and a degraded supply, as the bus reports them.
  racktest::TempRoot root;
  rack = WriteRack(root.path(), [](nlohmann::json& r) {
    Supply(r, "PWR-ENC-A", 2)["failed"] = true;
    Supply(r, "PWR-ENC-A", 3)["degraded"] = true;
    Enclosure(r, "BLENC-01")["fusesBlown"] = nlohmann::json::array({3});
  });
  RunningHost host(root.path(), {"--foreground", "--time-scale", "100", "--rack", rack});
  ASSERT_TRUE(WaitFor([&] { return SocketExists(root.path()); })) << host.Log();
  ASSERT_EQ(0, Rackctl(root.path(), {"poll"}));
  CheckRun bad = RunCheck(root.path());
  EXPECT_EQ(2, bad.status) << bad.line;
  const std::string text = bad.line.substr(0, bad.line.find(" | "));
  EXPECT_EQ(0u, text.rfind("RACK CRITICAL - ", 0)) << text;
  size_t supply = text.find("power supply 2 of PWR-ENC-A failed");
  size_t fuse = text.find("fuse \"Server Blade Slot 3 - Fuse A\" of BLENC-01 failed");
  size_t degraded = text.find("power supply 3 of PWR-ENC-A degraded");
  ASSERT_NE(std::string::npos, supply) << text;
  ASSERT_NE(std::string::npos, fuse) << text;
  ASSERT_NE(std::string::npos, degraded) << text;
  EXPECT_LT(supply, degraded) << "failed parts come first: " << text;
  EXPECT_LT(fuse, degraded) << "failed parts come first: " << text;
  EXPECT_EQ(std::string::npos, text.find("overall condition")) << text;
  performance = PerformanceData(bad.line);
  ASSERT_TRUE(std::regex_match(performance, m, data)) << bad.line;
  EXPECT_GE(std::stoi(m[2]), 1);
  EXPECT_GE(std::stoi(m[3]), 2);
  // The same parts, counted by their conditions.
  EXPECT_EQ(partsTotal, std::stoi(m[1]) + std::stoi(m[2]) + std::stoi(m[3]) + std::stoi(m[4]));

  // A failed rack stays critical whatever the ranges say.
  const RangeCase ranges[] = {
      {{"-w", "3600", "-c", "7200"}, 2, "published", ";3600;7200;0"},
      {{"-w", "@0:"}, 2, "(outside the warning range @0: s)", ";@0:;;0"},
      {{"--critical", "~:-1"}, 2, "(outside the critical range ~:-1 s)", ";;~:-1;0"},
      {{"-c", "3600:7200"}, 2, "(outside the critical range 3600:7200 s)", ";;3600:7200;0"},
  };
  for (const RangeCase& c : ranges) {
    SCOPED_TRACE(c.args[1]);
    CheckRun run = RunCheck(root.path(), c.args);
    EXPECT_EQ(c.status, run.status) << run.line;
    EXPECT_NE(std::string::npos, run.line.find(c.says)) << run.line;
    EXPECT_NE(std::string::npos, run.line.find(std::string("s") + c.thresholds + "\n")) << run.line;
  }

  // Ranges that are not ranges are refused before anything is asked.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-w"}, std::vector<std::string>{"-w", "abc"},
        std::vector<std::string>{"-c", "20:10"}, std::vector<std::string>{"-w", "1:x"},
        std::vector<std::string>{"-w", "-5"}, std::vector<std::string>{"--bogus"}}) {
    CheckRun run = RunCheck(root.path(), args);
    EXPECT_EQ(2, run.status) << args.back() << ": " << run.line;
  }

  host.Signal(SIGTERM);
  ASSERT_EQ(0, host.Wait()) << host.Log();
}

}  // namespace
}  // namespace hosttest
