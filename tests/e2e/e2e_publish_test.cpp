// The rack's inventory end to end: rack-host polls the simulator's default rack once, and
// what lands in the store is checked from outside, through rackctl only. The published
// bytes must equal a golden export (tests/e2e/golden/default_rack.json, checked by hand
// against the rack description once; RACKAGENT_UPDATE_GOLDEN=1 writes it anew), and
// `rackctl show --json` must hold what the rack description says.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "rack_platform.h"
#include "test_support.h"

namespace {

using nlohmann::json;

const char* kRackKey = "SYSTEM\\OrvaneServer\\Rack";

// A fixed SMBIOS table, so that the blade record does not depend on the machine: type 1
// (serial "RKA-E2E-0001", UUID 00 01 .. 0F), type 11 (a product ID in string 2) and
// type 204 (eight bays, one unit per blade).
void WriteSmbios(const std::string& path) {
  std::vector<unsigned char> t = {1, 27, 0, 1, 0, 0, 0, 1};
  for (int i = 0; i < 16; ++i) t.push_back((unsigned char)i);
  t.insert(t.end(), {6, 0, 0});
  for (char c : std::string("RKA-E2E-0001")) t.push_back((unsigned char)c);
  t.insert(t.end(), {0, 0});
  t.insert(t.end(), {11, 5, 2, 1, 2});
  for (char c : std::string("rack e2e")) t.push_back((unsigned char)c);
  t.push_back(0);
  for (char c : std::string("Product ID: RK5566-R21")) t.push_back((unsigned char)c);
  t.insert(t.end(), {0, 0});
  t.insert(t.end(), {204, 10, 3, 1, 0, 0, 0, 0, 8, 1, 0, 0});
  t.insert(t.end(), {127, 4, 4, 1, 0, 0});
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(t.data()), (std::streamsize)t.size());
}

// The simulator's default rack description.
json DefaultRack() {
  void* sim = ::dlopen((racktest::LibDir() + "/liborvipmb.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  if (sim == nullptr) return json();
  auto description = reinterpret_cast<const char* (*)()>(::dlsym(sim, "sim_default_description"));
  return description ? json::parse(description()) : json();
}

// Numbers in a description may be texts in decimal or 0x hexadecimal.
long Number(const json& v) {
  if (v.is_number()) return v.get<long>();
  return std::stol(v.get<std::string>(), nullptr, 0);
}

// Values sorted by name and subkeys by path, so that enumeration order does not count.
json Normalized(json key) {
  std::sort(key["values"].begin(), key["values"].end(),
            [](const json& a, const json& b) { return a["name"] < b["name"]; });
  for (json& sub : key["subkeys"]) sub = Normalized(sub);
  std::sort(key["subkeys"].begin(), key["subkeys"].end(),
            [](const json& a, const json& b) { return a["path"] < b["path"]; });
  return key;
}

class E2ePublish : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new racktest::TempRoot();
    std::string smbios = root_->path() + "/smbios.bin";
    WriteSmbios(smbios);
    std::string output;
    // Every wait of the agent lasts 100 times its length, so that no acknowledgement runs
    // out on a loaded machine; the run sleeps nowhere.
    int status =
        racktest::RunProcess({racktest::BinDir() + "/rack-host", "--root", root_->path(), "--once",
                              "--time-scale", "100"},
                             {"RACKAGENT_SMBIOS=" + smbios, "RACKAGENT_RACK="}, 120000, &output);
    hostStatus_ = status;
    hostOutput_ = output;
  }
  static void TearDownTestSuite() {
    delete root_;
    root_ = nullptr;
  }
  void SetUp() override { ASSERT_EQ(hostStatus_, 0) << hostOutput_; }

  static json Rackctl(std::vector<std::string> args) {
    args.insert(args.begin(), {racktest::BinDir() + "/rackctl", "--root", root_->path()});
    std::string output;
    int status = racktest::RunProcess(args, {}, 60000, &output);
    EXPECT_EQ(status, 0) << output;
    return status == 0 ? json::parse(output, nullptr, false) : json();
  }

  static racktest::TempRoot* root_;
  static int hostStatus_;
  static std::string hostOutput_;
};

racktest::TempRoot* E2ePublish::root_ = nullptr;
int E2ePublish::hostStatus_ = -1;
std::string E2ePublish::hostOutput_;

TEST_F(E2ePublish, PublishedBytesEqualTheGoldenExport) {
  json exported = Rackctl({"reg", "export", "--json", kRackKey});
  ASSERT_TRUE(exported.is_object());
  json actual = Normalized(exported);
  std::string golden = racktest::SourceDir() + "/tests/e2e/golden/default_rack.json";
  const char* update = std::getenv("RACKAGENT_UPDATE_GOLDEN");
  if (update && std::string(update) == "1") {
    std::ofstream(golden) << actual.dump(2) << "\n";
    GTEST_SKIP() << "wrote " << golden;
  }
  std::ifstream in(golden);
  ASSERT_TRUE(in.good()) << golden;
  json expected = Normalized(json::parse(in));
  // Compare area by area and value by value, so that a difference names its place.
  ASSERT_EQ(actual["subkeys"].size(), expected["subkeys"].size());
  EXPECT_EQ(actual["values"], expected["values"]) << "values of " << kRackKey;
  for (size_t i = 0; i < expected["subkeys"].size(); ++i) {
    const json& a = actual["subkeys"][i];
    const json& e = expected["subkeys"][i];
    ASSERT_EQ(a["path"], e["path"]);
    EXPECT_EQ(a["volatile"], e["volatile"]) << e["path"];
    ASSERT_EQ(a["values"].size(), e["values"].size()) << e["path"];
    for (size_t v = 0; v < e["values"].size(); ++v) {
      EXPECT_EQ(a["values"][v], e["values"][v]) << e["path"];
    }
  }
}

TEST_F(E2ePublish, ShowHoldsWhatTheRackDescriptionSays) {
  json rack = DefaultRack();
  ASSERT_TRUE(rack.is_object()) << "no default rack description from the simulator";
  json shown = Rackctl({"show", "--json"});
  ASSERT_TRUE(shown.is_object());
  EXPECT_TRUE(shown["problems"].empty()) << shown["problems"].dump();
  const json& tables = shown["tables"];

  // The own enclosure, then the non-server enclosures of its group, the first two.
  long ownAddress = Number(rack["self"]["enclosure"]);
  json own;
  std::vector<json> power;
  for (const json& e : rack["enclosures"]) {
    if (Number(e["address"]) == ownAddress) own = e;
  }
  ASSERT_TRUE(own.is_object());
  for (const json& e : rack["enclosures"]) {
    if (e["role"] != "server" && e["group"] == own["group"] && power.size() < 2) power.push_back(e);
  }
  std::vector<json> enclosures = {own};
  enclosures.insert(enclosures.end(), power.begin(), power.end());

  ASSERT_EQ(tables["CommonEnclosure"].size(), enclosures.size());
  bool anyFailed = false, anyDegraded = false;
  for (size_t i = 0; i < enclosures.size(); ++i) {
    const json& e = enclosures[i];
    const json& r = tables["CommonEnclosure"][i];
    EXPECT_EQ(r["enclosureIndex"], i + 1);
    EXPECT_EQ(r["listName"], e["name"]);
    EXPECT_EQ(r["busAddress"], Number(e["address"]));
    if (e.contains("revision")) {
      EXPECT_EQ(r["revision"], e["revision"]) << e["name"];
    }
    json on = e["attributes"].value("6", json("on"));
    bool isOn = on == true || on == "on";
    EXPECT_EQ(r["switchState"], isOn ? 3 : 4) << e["name"];
    std::string attribute3 = e["attributes"].value("3", "");
    if (!attribute3.empty()) {
      EXPECT_EQ(r["enclosureAttribute3"], attribute3);
    }
  }

  // The asset: attributes 2 and 5 of the own enclosure.
  ASSERT_EQ(tables["Asset"].size(), 1u);
  EXPECT_EQ(tables["Asset"][0]["rackAttribute2"], own["attributes"]["2"]);
  EXPECT_EQ(tables["Asset"][0]["rackAttribute5"], own["attributes"]["5"]);

  // Fuses: blown as described.
  std::vector<long> blown;
  for (const json& f : own.value("fusesBlown", json::array())) blown.push_back(Number(f));
  ASSERT_EQ(tables["CommonEnclosureFuse"].size(), 20u);
  for (const json& f : tables["CommonEnclosureFuse"]) {
    bool isBlown = std::find(blown.begin(), blown.end(), f["fuseIndex"].get<long>()) != blown.end();
    EXPECT_EQ(f["condition"], isBlown ? 4 : 2) << f["label"];
    anyFailed = anyFailed || isBlown;
  }

  // The blade: its bay from the agent's bus address, its serial from SMBIOS.
  long busAddress = Number(rack["self"]["busAddress"]);
  ASSERT_EQ(tables["ServerBlade"].size(), 1u);
  const json& blade = tables["ServerBlade"][0];
  EXPECT_EQ(blade["ownBay"], (busAddress - 0xB0) / 2 + 1);
  EXPECT_EQ(blade["systemSerialNumber"], "RKA-E2E-0001");
  EXPECT_EQ(blade["productId"], "RK5566-R21");
  EXPECT_EQ(blade["systemUuid"], "000102030405060708090a0b0c0d0e0f");

  // Network connectors: side B first; linked sides report 3.
  ASSERT_EQ(tables["NetConnector"].size(), 2u);
  json links = own.value("networkLinks", json{{"A", true}, {"B", true}});
  EXPECT_EQ(tables["NetConnector"][0]["label"], "Network Side B");
  EXPECT_EQ(tables["NetConnector"][0]["sideStatus"], links.value("B", true) ? 3 : 2);
  EXPECT_EQ(tables["NetConnector"][1]["sideStatus"], links.value("A", true) ? 3 : 2);

  // Power supplies: six per power enclosure, present where a supply sits.
  ASSERT_EQ(tables["PowerEnclosure"].size(), power.size());
  ASSERT_EQ(tables["PowerSupply"].size(), 6 * power.size());
  for (size_t k = 0; k < power.size(); ++k) {
    for (int bay = 1; bay <= 6; ++bay) {
      const json& s = tables["PowerSupply"][6 * k + bay - 1];
      EXPECT_EQ(s["enclosureIndex"], k + 2);
      EXPECT_EQ(s["bayNumber"], bay);
      json supply;
      for (const json& d : power[k].value("supplies", json::array())) {
        if (Number(d["bay"]) == bay && d.value("present", true)) supply = d;
      }
      std::string where = power[k]["name"].get<std::string>() + " bay " + std::to_string(bay);
      if (!supply.is_object()) {
        EXPECT_EQ(s["present"], 2) << where;
        EXPECT_EQ(s["readingA"], -1) << where;
        continue;
      }
      EXPECT_EQ(s["present"], 3) << where;
      EXPECT_EQ(s["readingA"], Number(supply.value("valueA", json(0))) / 1000) << where;
      EXPECT_EQ(s["readingB"], Number(supply.value("valueB", json(0))) / 1000) << where;
      json levelA = supply.value("levelA", json{{"value", 0}, {"degraded", 255}, {"failed", 255}});
      json levelB = supply.value("levelB", json{{"value", 0}, {"degraded", 255}, {"failed", 255}});
      EXPECT_EQ(s["levelA"], Number(levelA["value"])) << where;
      bool failed = supply.value("failed", false) ||
                    Number(levelA["value"]) >= Number(levelA["failed"]) ||
                    Number(levelB["value"]) >= Number(levelB["failed"]);
      bool degraded = !failed && (supply.value("degraded", false) ||
                                  Number(levelA["value"]) >= Number(levelA["degraded"]) ||
                                  Number(levelB["value"]) >= Number(levelB["degraded"]));
      EXPECT_EQ(s["condition"], failed ? 4 : degraded ? 3 : 2) << where;
      anyFailed = anyFailed || failed;
      anyDegraded = anyDegraded || degraded;
      if (supply.contains("text7") && supply["text7"].size() > 4) {
        EXPECT_EQ(s["serialNumber"], supply["text7"][4]) << where;
      }
    }
  }

  // The overall condition that all of this gives.
  EXPECT_EQ(shown["overallCondition"], anyFailed ? 4 : anyDegraded ? 3 : 2);
  EXPECT_EQ(shown["mibStats"]["marker"], 22);
}

}  // namespace

namespace {

// rackctl show on stores that no agent wrote: it decodes what is well formed and names
// the rest, and says plainly when there is nothing at all.
class E2eShow : public ::testing::Test {
 protected:
  int Show(std::vector<std::string> args, std::string* output) {
    args.insert(args.begin(), {racktest::BinDir() + "/rackctl", "--root", root_.path(), "show"});
    return racktest::RunProcess(args, {}, 60000, output);
  }
  void Put(const std::string& area, const std::string& name, const std::vector<BYTE>& data,
           DWORD type = REG_BINARY) {
    HKEY key = nullptr;
    std::string path = std::string(kRackKey) + (area.empty() ? "" : "\\" + area);
    ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, path.c_str(), &key), 0);
    ASSERT_EQ(RegSetValueExA(key, name.c_str(), 0, type, data.data(), (DWORD)data.size()), 0);
    RegCloseKey(key);
  }
  racktest::TempRoot root_;
};

TEST_F(E2eShow, NothingPublishedIsAClearFailure) {
  // A store exists (a root without one is refused before any key is read).
  HKEY system = nullptr;
  ASSERT_EQ(RegOpenKeyA(HKEY_LOCAL_MACHINE, "SYSTEM", &system), ERROR_SUCCESS);
  RegCloseKey(system);
  std::string output;
  EXPECT_EQ(Show({"--json"}, &output), 1);
  EXPECT_NE(output.find("OrvaneServer\\Rack"), std::string::npos) << output;
  EXPECT_EQ(Show({"--bogus"}, &output), 2);
}

TEST_F(E2eShow, MalformedValuesAreNamedNotDecoded) {
  std::vector<BYTE> asset(117, 0);
  asset[0] = 1;
  for (int i = 4; i < 20; ++i) asset[i] = 0xFF;
  std::string text = "RACK-\xE9";  // a single-byte character beyond ASCII
  std::copy(text.begin(), text.end(), asset.begin() + 21);
  Put("Asset", "Asset000", asset);
  Put("CommonEnclosure", "CommonEnclosure000", std::vector<BYTE>(10, 1));
  Put("CommonEnclosure", "Leftover", std::vector<BYTE>(591, 0));
  Put("", "MibStats", {22, 3, 60, 0, 0, 0});

  std::string output;
  ASSERT_EQ(Show({"--json"}, &output), 0) << output;
  json shown = json::parse(output);
  EXPECT_EQ(shown["overallCondition"], 3);
  EXPECT_EQ(shown["mibStats"]["timeoutSeconds"], 60);
  ASSERT_EQ(shown["tables"]["Asset"].size(), 1u);
  EXPECT_EQ(shown["tables"]["Asset"][0]["rackIndex"], 1);
  EXPECT_EQ(shown["tables"]["Asset"][0]["lastAlertNumber"], -1);
  EXPECT_EQ(shown["tables"]["Asset"][0]["rackAttribute2"], "RACK-\u00e9");
  EXPECT_TRUE(shown["tables"]["CommonEnclosure"].empty());
  std::vector<std::string> named;
  for (const json& p : shown["problems"]) named.push_back(p["value"].get<std::string>());
  EXPECT_NE(std::find(named.begin(), named.end(), "CommonEnclosure000"), named.end());
  EXPECT_NE(std::find(named.begin(), named.end(), "Leftover"), named.end());
  // Areas that do not exist are named too, with an empty value name.
  EXPECT_NE(std::find(named.begin(), named.end(), ""), named.end());

  ASSERT_EQ(Show({}, &output), 0) << output;
  EXPECT_NE(output.find("degraded (3)"), std::string::npos) << output;
  EXPECT_NE(output.find("RACK-"), std::string::npos) << output;
  EXPECT_NE(output.find("Problems"), std::string::npos) << output;
}

}  // namespace
