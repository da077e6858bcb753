// SETs of an enclosure's switch state from a manager, through snmpd, rack-snmp and the
// agent's set relay, to the simulated enclosure's attribute 6 in rack-host's process,
// and back in the next walk; and the SNMP error of each way the relay can refuse.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "rack_mib.h"
#include "set_relay_client.h"
#include "snmp_bed.h"
#include "test_support.h"

namespace snmptest {
namespace {

using nlohmann::json;

// The switch states that `rackctl show --json` decodes, by enclosure number.
std::map<int, int> ShownSwitchStates(const std::string& root) {
  std::string output;
  std::map<int, int> states;
  if (Rackctl(root, {"show", "--json"}, &output) != 0) return states;
  json shown = json::parse(output, nullptr, false);
  if (shown.is_discarded()) return states;
  for (const json& e : shown["tables"]["CommonEnclosure"]) {
    states[e["enclosureIndex"].get<int>()] = e["switchState"].get<int>();
  }
  return states;
}

std::string SwitchOid(int enclosure) {
  return "RACK-AGENT-MIB::rackEnclosureSwitchState.1." + std::to_string(enclosure);
}

class SnmpSet : public ::testing::Test {
 protected:
  void SetUp() override {
    // The host's waits last 100 times their length: no wait of its schedule runs out
    // while the test runs, so every poll is one that a command or a set asked for.
    host_ = Child({racktest::BinDir() + "/rack-host", "--root", root_.path(), "--foreground",
                   "--time-scale", "100"},
                  {"RACKAGENT_RACK="}, root_.path() + "/rack-host.log");
    ASSERT_TRUE(WaitFor([&] { return IsSocket(root_.path() + "/run/rack-host.sock"); }))
        << host_.Log();
    std::string output;
    ASSERT_EQ(0, Rackctl(root_.path(), {"poll"}, &output)) << output;
    ASSERT_TRUE(bed_.StartMaster()) << bed_.Logs();
    bed_.StartSubagent({"--cache-ms", "0"});
    ASSERT_TRUE(WaitFor([&] { return Get(SwitchOid(1)) == "3"; })) << bed_.Logs();
  }

  // The value of one instance (-Oqv -Oe), or the client's whole output when it failed.
  std::string Get(const std::string& name) {
    std::string output;
    int status = bed_.ClientAt("snmpget", {"-Oqv", "-Oe"}, {name}, &output);
    if (status == 0 && !output.empty() && output.back() == '\n') output.pop_back();
    return output;
  }

  // The error reason of a set, or "" when it succeeded.
  std::string Set(int enclosure, int value) {
    std::string output;
    int status =
        bed_.ClientAt("snmpset", {}, {SwitchOid(enclosure), "i", std::to_string(value)}, &output);
    size_t reason = output.find("Reason: ");
    if (reason != std::string::npos) {
      size_t end = output.find_first_of(" \n", reason + 8);
      return output.substr(reason + 8, end - reason - 8);
    }
    return status == 0 ? "" : output;
  }

  racktest::TempRoot root_;
  Child host_;
  SnmpBed bed_{root_.path()};
};

TEST_F(SnmpSet, OffAndOnReachTheEnclosureAndComeBackInTheNextWalk) {
  for (int enclosure : {1, 3}) {
    for (int value : {4, 3}) {
      SCOPED_TRACE("enclosure " + std::to_string(enclosure) + " to " + std::to_string(value));
      ASSERT_EQ("", Set(enclosure, value)) << bed_.Logs();
      // The worker polls after the set, which reads attribute 6 back from the simulator.
      ASSERT_TRUE(WaitFor([&] { return ShownSwitchStates(root_.path())[enclosure] == value; }))
          << host_.Log();
      EXPECT_EQ(std::to_string(value), Get(SwitchOid(enclosure)));
    }
  }
  std::map<int, int> states = ShownSwitchStates(root_.path());
  EXPECT_EQ(3, states[2]) << "an enclosure that was not set keeps its state";
}

TEST_F(SnmpSet, EachRefusalOfTheRelayHasItsStatus) {
  std::string output;
  // The enclosure refuses the write: the relay answers 2.
  ASSERT_EQ(0, Rackctl(root_.path(), {"alert", "fail-write", "times=1"}, &output)) << output;
  EXPECT_EQ("commitFailed", Set(1, 4));
  EXPECT_EQ("3", Get(SwitchOid(1))) << "a failed set switches nothing";
  // The agent is idle: the relay answers 3.
  ASSERT_EQ(0, Rackctl(root_.path(), {"pause"}, &output)) << output;
  EXPECT_EQ("resourceUnavailable", Set(1, 4));
  ASSERT_EQ(0, Rackctl(root_.path(), {"resume"}, &output)) << output;
  EXPECT_EQ("", Set(1, 4));
  // No worker in any process, while the state still says running: the relay's events are
  // gone with their holder, and it answers 2 at once.
  host_.Stop(SIGKILL);
  EXPECT_EQ("commitFailed", Set(1, 3));
}

// snmpd with the access lines of the documented configuration: only the SNMPv3 user with
// authentication and privacy sets, with the pass phrases the operator gave it; the read
// community, that user without privacy or with a wrong pass phrase, and an unknown user
// are refused and switch nothing.
class SnmpSetDocumented : public SnmpSet {
 protected:
  void SetUp() override {
    std::vector<std::string> access;
    std::ifstream example(racktest::SourceDir() + "/snmp/snmpd.conf.example");
    for (std::string line; std::getline(example, line);) {
      for (const char* word : {"rocommunity", "rwcommunity", "rouser", "rwuser", "com2sec", "group",
                               "view", "access"}) {
        if (line.rfind(std::string(word) + " ", 0) == 0) access.push_back(line);
      }
    }
    ASSERT_FALSE(access.empty());
    std::random_device random;
    for (std::string* phrase : {&auth_, &privacy_}) {
      for (int i = 0; i < 16; ++i) *phrase += "0123456789abcdef"[random() % 16];
    }
    // The operator's user (snmpd runs with -C here, so its configuration file stands in
    // for the persistent one the configuration names).
    access.push_back("createUser rackset SHA-256 \"" + auth_ + "\" AES \"" + privacy_ + "\"");
    bed_.SetAccess(access);
    SnmpSet::SetUp();
  }

  // snmpset with these security options; its exit status, its output in *output.
  int SetWith(const std::vector<std::string>& security, int enclosure, int value,
              std::string* output) {
    std::vector<std::string> argv = {"/usr/bin/snmpset"};
    argv.insert(argv.end(), security.begin(), security.end());
    argv.insert(argv.end(), {"-t", "15", "-r", "0", bed_.Address(), SwitchOid(enclosure), "i",
                             std::to_string(value)});
    return racktest::RunProcess(argv, bed_.ClientEnvironment(), 60000, output);
  }

  std::vector<std::string> User(const std::string& name, const std::string& level,
                                const std::string& auth, const std::string& privacy) const {
    std::vector<std::string> options = {"-v3", "-u",      name, "-l", level,
                                        "-a",  "SHA-256", "-A", auth};
    if (level == "authPriv") options.insert(options.end(), {"-x", "AES", "-X", privacy});
    return options;
  }

  std::string auth_, privacy_;
};

TEST_F(SnmpSetDocumented, OnlyTheUserWithAuthenticationAndPrivacySets) {
  const struct {
    const char* who;
    std::vector<std::string> security;
  } refused[] = {
      {"the read community", {"-v2c", "-c", "public"}},
      {"a community of the old example", {"-v2c", "-c", "private", "-t", "1"}},
      {"the user without privacy", User("rackset", "authNoPriv", auth_, "")},
      {"a wrong pass phrase", User("rackset", "authPriv", "not" + auth_, privacy_)},
      {"a wrong privacy pass phrase", User("rackset", "authPriv", auth_, "not" + privacy_)},
      {"a user nobody created", User("intruder", "authPriv", auth_, privacy_)},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.who);
    std::string output;
    EXPECT_NE(0, SetWith(c.security, 2, 4, &output)) << output;
    EXPECT_EQ("3", Get(SwitchOid(2))) << "the enclosure was switched";
  }
  EXPECT_EQ(3, ShownSwitchStates(root_.path())[2]);

  std::string output;
  ASSERT_EQ(0, SetWith(User("rackset", "authPriv", auth_, privacy_), 2, 4, &output))
      << output << bed_.Logs();
  EXPECT_TRUE(WaitFor([&] { return ShownSwitchStates(root_.path())[2] == 4; })) << host_.Log();
}

// rack-snmp's agent: a librackagent.so on the path that does not load is passed over for
// the next, and the library taken is the agent (no agent started in the root: it answers
// 3, not running).
TEST(SnmpSetRelay, ALibraryThatDoesNotLoadIsPassedOverForTheNext) {
  racktest::TempRoot root;
  std::string broken = racktest::UnloadableAgentDir(root.path());
  std::string error;
  ::setenv("RACKAGENT_LIBRARY_PATH", broken.c_str(), 1);
  EXPECT_FALSE(racksnmp::LoadSetRelay(&error));
  EXPECT_NE(std::string::npos, error.find(broken + "/librackagent.so")) << error;
  EXPECT_EQ(racksnmp::kRelayUnavailable, racksnmp::RelaySwitch(1, 1, 3));
  ::setenv("RACKAGENT_LIBRARY_PATH", (broken + ":" + racktest::LibDir()).c_str(), 1);
  EXPECT_TRUE(racksnmp::LoadSetRelay(&error)) << error;
  EXPECT_EQ(racksnmp::kRelayNotRunning, racksnmp::RelaySwitch(1, 1, 3));
  ::unsetenv("RACKAGENT_LIBRARY_PATH");
}

}  // namespace
}  // namespace snmptest
