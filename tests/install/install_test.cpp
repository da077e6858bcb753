// The installed tree: `cmake --install` of this build into a fresh prefix puts every part
// where it belongs, and the installed programs run from there alone (their RPATH and
// rack-host's search find the installed libraries), the unit passes systemd-analyze, the
// completion completes from the installed rackctl.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "rack_version.h"
#include "test_support.h"

namespace {

using racktest::Contains;
using racktest::ReadFile;

bool Executable(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

bool RegularFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Installs this build under <temp>/prefix (or DESTDIR=<temp>/stage with the given prefix).
class InstalledTree : public ::testing::Test {
 protected:
  void Install(const std::string& prefix, const std::string& destdir = "") {
    std::string output;
    std::vector<std::string> env;
    if (!destdir.empty()) env.push_back("DESTDIR=" + destdir);
    int status = racktest::RunProcess(
        {RACK_TEST_CMAKE, "--install", RACK_TEST_BUILD_DIR, "--prefix", prefix}, env, 120000,
        &output);
    ASSERT_EQ(0, status) << output;
  }
  void SetUp() override {
    prefix_ = temp_.path() + "/prefix";
    Install(prefix_);
  }
  racktest::TempRoot temp_;
  std::string prefix_;
};

TEST_F(InstalledTree, PutsEveryPartUnderThePrefix) {
  for (const char* program : {"sbin/rack-host", "bin/rackctl"})
    EXPECT_TRUE(Executable(prefix_ + "/" + program)) << program;
  for (const char* file :
       {"lib/librackagent.so", "lib/liborvipmb.so", "lib/libovsrvutl.so", "lib/librackplatform.so",
        "lib/systemd/system/rack-host.service", "lib/sysusers.d/rackagent.conf",
        "share/man/man1/rackctl.1", "share/man/man8/rack-host.8", "share/man/man1/rack-healthd.1",
        "share/bash-completion/completions/rackctl"})
    EXPECT_TRUE(RegularFile(prefix_ + "/" + file)) << file;

  // The unit names the programs where they were installed.
  std::string unit = ReadFile(prefix_ + "/lib/systemd/system/rack-host.service");
  EXPECT_TRUE(Contains(unit, "ExecStart=" + prefix_ + "/sbin/rack-host --foreground")) << unit;
  EXPECT_TRUE(Contains(unit, "ExecReload=" + prefix_ + "/bin/rackctl ")) << unit;
  EXPECT_FALSE(Contains(unit, "@RACK_")) << unit;
  // The exporter and the SNMP side, when this build has them, with their units.
  if (Executable(racktest::BinDir() + "/rack-exporter")) {
    EXPECT_TRUE(Executable(prefix_ + "/sbin/rack-exporter"));
    EXPECT_TRUE(RegularFile(prefix_ + "/share/man/man8/rack-exporter.8"));
    unit = ReadFile(prefix_ + "/lib/systemd/system/rack-exporter.service");
    EXPECT_TRUE(Contains(unit, "ExecStart=" + prefix_ + "/sbin/rack-exporter ")) << unit;
    EXPECT_TRUE(RegularFile(prefix_ + "/share/rackagent/prometheus/rack.rules.yml"));
  }
  if (Executable(racktest::BinDir() + "/rack-snmp")) {
    EXPECT_TRUE(Executable(prefix_ + "/sbin/rack-snmp"));
    for (const char* module :
         {"RACK-AGENT-MIB", "SNMPv2-SMI", "SNMPv2-TC", "SNMPv2-CONF", "SNMPv2-MIB"}) {
      EXPECT_TRUE(RegularFile(prefix_ + "/share/rackagent/mibs/" + module + ".txt")) << module;
    }
    EXPECT_TRUE(RegularFile(prefix_ + "/share/man/man8/rack-snmp.8"));
    unit = ReadFile(prefix_ + "/lib/systemd/system/rack-snmp.service");
    EXPECT_TRUE(Contains(unit, "ExecStart=" + prefix_ + "/sbin/rack-snmp ")) << unit;
  }

  // A staged install (DESTDIR) names the final prefix, not the staging directory.
  std::string stage = temp_.path() + "/stage";
  Install("/usr", stage);
  unit = ReadFile(stage + "/usr/lib/systemd/system/rack-host.service");
  EXPECT_TRUE(Contains(unit, "ExecStart=/usr/sbin/rack-host --foreground")) << unit;
  EXPECT_TRUE(Executable(stage + "/usr/bin/rackctl"));
  if (Executable(racktest::BinDir() + "/rack-snmp")) {
    std::string conf = ReadFile(stage + "/usr/share/rackagent/snmp.conf");
    EXPECT_TRUE(Contains(conf, "\nmibdirs -/usr/share/rackagent/mibs\n")) << conf;
  }
}

// net-snmp's tools, configured as Debian ships them (no MIB loaded, no IETF modules) plus
// the one include line that the man page gives, name our objects and the standard ones.
TEST_F(InstalledTree, SnmpConfLinesLetNetSnmpLoadTheInstalledModule) {
  if (!Executable(racktest::BinDir() + "/rack-snmp")) GTEST_SKIP() << "no SNMP side in this build";
  std::string conf = temp_.path() + "/snmpconf";
  std::string home = temp_.path() + "/home";
  ASSERT_EQ(0, ::mkdir(conf.c_str(), 0700));
  ASSERT_EQ(0, ::mkdir(home.c_str(), 0700));
  std::ofstream(conf + "/snmp.conf")
      << "mibs :\nincludeFile " << prefix_ << "/share/rackagent/snmp.conf\n";
  std::string output;
  ASSERT_EQ(0, racktest::RunProcess(
                   {"/usr/bin/snmptranslate", "-Pe", ".1.3.6.1.2.1.1.3.0", ".1.3.6.1.6.3.1.1.4.1.0",
                    ".1.3.6.1.4.1.32473.1.1.2.0", ".1.3.6.1.4.1.32473.1.3.1.14.1.1",
                    ".1.3.6.1.4.1.32473.0.1166"},
                   {"SNMPCONFPATH=" + conf, "HOME=" + home, "SNMP_PERSISTENT_DIR=" + home}, 30000,
                   &output))
      << output;
  // One name per line, blank lines between them; nothing else but the note on the
  // state directory that net-snmp makes.
  std::string names;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.rfind("Created directory", 0) != 0) names += line + "\n";
  }
  EXPECT_EQ(
      "SNMPv2-MIB::sysUpTime.0\nSNMPv2-MIB::snmpTrapOID.0\n"
      "RACK-AGENT-MIB::rackOverallCondition.0\nRACK-AGENT-MIB::rackEnclosureSwitchState.1.1\n"
      "RACK-AGENT-MIB::rackBladeFault4Notification\n",
      names)
      << output;
}

TEST_F(InstalledTree, ProgramsRunFromThePrefixAlone) {
  // The libraries are found in the prefix, not in the build.
  std::string linked;
  ASSERT_EQ(0,
            racktest::RunProcess({"/usr/bin/ldd", prefix_ + "/bin/rackctl"}, {}, 30000, &linked));
  std::smatch match;
  ASSERT_TRUE(std::regex_search(linked, match, std::regex("librackplatform\\.so => (\\S+)")))
      << linked;
  EXPECT_EQ(prefix_ + "/bin/../lib/librackplatform.so", match[1].str()) << linked;

  std::string output;
  EXPECT_EQ(0, racktest::RunProcess({prefix_ + "/bin/rackctl", "--version"}, {}, 30000, &output));
  EXPECT_EQ(std::string("rackctl ") + RACKAGENT_VERSION + "\n", output);

  // rack-host finds the installed agent and the agent the installed bus library.
  std::string root = temp_.path() + "/root";
  std::vector<std::string> env = {"RACKAGENT_LIBRARY_PATH=" + prefix_ + "/lib"};
  if (std::getenv("RACKAGENT_LIBRARY_PATH") == nullptr) env.clear();
  ASSERT_EQ(0, racktest::RunProcess({prefix_ + "/sbin/rack-host", "--root", root, "--once",
                                     "--time-scale", racktest::kFastScale},
                                    env, 60000, &output))
      << output;
  ASSERT_EQ(0, racktest::RunProcess({prefix_ + "/bin/rackctl", "--root", root, "show", "--json"},
                                    {}, 30000, &output))
      << output;
  EXPECT_TRUE(Contains(output, "\"overallCondition\": 2")) << output;
}

// Runs the installed completion for the words of a command line (the last one being
// completed) and returns what it offers, in the prefix (whose files are bin, lib, ...).
std::string Complete(const std::string& prefix, const std::string& words) {
  std::string script = "cd '" + prefix + "'; PATH='" + prefix + "/bin':$PATH; source '" + prefix +
                       "/share/bash-completion/completions/rackctl'; COMP_WORDS=(" + words +
                       "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _rackctl; "
                       "printf '%s\\n' \"${COMPREPLY[@]}\"";
  std::string output;
  racktest::RunProcess({"/bin/bash", "--norc", "-c", script}, {}, 30000, &output);
  return output;
}

TEST_F(InstalledTree, CompletionOffersWhatTheInstalledRackctlKnows) {
  struct Case {
    const char* words;
    std::vector<const char*> offered;
    std::vector<const char*> notOffered;
  };
  const Case cases[] = {
      {"rackctl ''", {"config\n", "show\n", "status\n", "stop\n", "reload\n"}, {"--root\n"}},
      {"rackctl --root /tmp/x s", {"show\n", "status\n", "stop\n"}, {"config\n"}},
      {"rackctl --", {"--root\n", "--help\n", "--version\n"}, {}},
      {"rackctl show --", {"--json\n", "--help\n"}, {}},
      {"rackctl config ''", {"get\n", "set\n"}, {}},
      {"rackctl config set ''", {"timeout\n", "trap-records\n"}, {"set\n"}},
      {"rackctl help st", {"status\n", "stop\n"}, {"show\n"}},
      {"rackctl reg ''", {"export\n", "import\n"}, {}},
      // The global --root is rejected after a verb; an action only comes first; a value
      // after its setting; file names only where a FILE goes.
      {"rackctl status --", {"--json\n", "--help\n"}, {"--root\n"}},
      {"rackctl config set ''", {"timeout\n"}, {"get\n", "set\n"}},
      {"rackctl config set trap-records ''", {"on\n", "off\n"}, {"timeout\n", "get\n"}},
      {"rackctl set 1 ''", {"on\n", "off\n"}, {"bin\n"}},
      {"rackctl set ''", {}, {"bin\n", "on\n"}},
      {"rackctl reg import ''", {"bin\n"}, {}},
      {"rackctl show --svg ''", {"bin\n"}, {}},
  };
  for (const Case& c : cases) {
    std::string offered = Complete(prefix_, c.words);
    for (const char* word : c.offered)
      EXPECT_TRUE(Contains("\n" + offered, std::string("\n") + word)) << c.words << ":\n"
                                                                      << offered;
    for (const char* word : c.notOffered)
      EXPECT_FALSE(Contains("\n" + offered, std::string("\n") + word)) << c.words << ":\n"
                                                                       << offered;
  }
}

TEST_F(InstalledTree, UnitPassesSystemdAnalyze) {
  const std::string analyze = "/usr/bin/systemd-analyze";
  if (!Executable(analyze))
    GTEST_SKIP() << "systemd-analyze is not installed (Debian package systemd, in "
                    "scripts/setup-deps.sh): the unit is not checked";
  std::string output;
  int status = 0;
  // Documentation= is checked with man(1): the installed pages must be found. Each unit of
  // this build, and each names its pages.
  for (const char* name : {"rack-host", "rack-exporter", "rack-snmp"}) {
    if (!Executable(racktest::BinDir() + "/" + name)) continue;
    SCOPED_TRACE(name);
    std::string path = prefix_ + "/lib/systemd/system/" + name + ".service";
    EXPECT_TRUE(Contains(ReadFile(path), std::string("Documentation=man:") + name + "("));
    status = racktest::RunProcess({analyze, "verify", path},
                                  {"MANPATH=" + prefix_ + "/share/man", "SYSTEMD_LOG_COLOR=0"},
                                  60000, &output);
    EXPECT_EQ(0, status) << output;
    EXPECT_FALSE(Contains(output, std::string(name) + ".service:")) << output;
  }
  std::string unit = prefix_ + "/lib/systemd/system/rack-host.service";

  status = racktest::RunProcess({analyze, "security", "--offline=true", "--threshold=40", unit},
                                {"SYSTEMD_COLORS=0"}, 60000, &output);
  EXPECT_EQ(0, status) << output;
  std::smatch match;
  ASSERT_TRUE(std::regex_search(output, match,
                                std::regex("Overall exposure level for rack-host\\.service: "
                                           "([0-9]+\\.[0-9])")))
      << output;
  EXPECT_LE(std::stod(match[1].str()), 4.0) << output;
}

}  // namespace
