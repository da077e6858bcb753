// The Windows build under Wine, against the Linux build: the modules' exports and shared
// section as the linker made them, one poll of rack-host.exe published byte for byte as
// rack-host publishes the same rack, the volatile keys gone with the wineserver, sets from
// a second Windows process, and the trap records of a few alerts. Each test has a fresh
// Wine prefix of its own (its registry, its wineserver, its named objects).
//
// Which build runs: scripts/wine-arch.sh says whether this kernel runs 32-bit programs
// (build/win32, the agent's own target) or not (build/win64, the same sources);
// RACKAGENT_WINE_ARCH overrides it. The 32-bit modules are inspected in any case.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "inventory.h"
#include "reg_compare.h"
#include "test_support.h"

namespace {

using nlohmann::json;

const std::string kRackKey = "HKEY_LOCAL_MACHINE\\SYSTEM\\OrvaneServer\\Rack";
constexpr int kWineMs = 180000;  // any one Wine program, wineboot included, on a loaded machine

struct WineBuild {
  std::string arch;  // win32 or win64
  std::string bin;   // its rack-host.exe and modules
  std::string loader;
  std::string server;
};

std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

const WineBuild& Build() {
  static const WineBuild build = [] {
    WineBuild b;
    const char* arch = std::getenv("RACKAGENT_WINE_ARCH");
    if (arch != nullptr && *arch != 0) {
      b.arch = arch;
    } else {
      std::string output;
      racktest::RunProcess({"/bin/bash", racktest::SourceDir() + "/scripts/wine-arch.sh"}, {},
                           60000, &output);
      b.arch = Trimmed(output);
    }
    b.bin = racktest::SourceDir() + "/build/" + b.arch + "/bin";
    b.loader = b.arch == "win32" ? "/usr/lib/wine/wine" : "/usr/lib/wine/wine64";
    b.server = b.arch == "win32" ? "/usr/lib/wine/wineserver32" : "/usr/lib/wine/wineserver64";
    return b;
  }();
  return build;
}

// A path of this machine as a Windows program names it (Wine's drive Z: is /).
std::string WinPath(const std::string& path) {
  return "Z:" + path;
}

std::string Fixture() {
  return racktest::SourceDir() + "/tests/suite/fixtures/smbios_blade.bin";
}

// A fresh prefix, booted; its wineserver killed and the prefix removed at the end.
class WinePrefix {
 public:
  WinePrefix() {
    char dir[] = "/tmp/rackwine-XXXXXX";
    if (::mkdtemp(dir) != nullptr) dir_ = dir;
    std::string output;
    booted_ = !dir_.empty() && Run({"wineboot", "--init"}, {}, &output) == 0;
    if (!booted_) bootLog_ = output;
    // The wineserver stays until Kill, so that the volatile keys outlive each program.
    if (booted_) {
      racktest::RunProcess({Build().server, "-w"}, Env(), 60000);
      // It detaches: its output must not hold the pipe that RunProcess reads to its end.
      booted_ = racktest::RunProcess(
                    {"/bin/sh", "-c", "exec \"$0\" -p </dev/null >/dev/null 2>&1", Build().server},
                    Env(), 60000, &output) == 0;
      if (!booted_) bootLog_ = "wineserver -p: " + output;
    }
  }
  ~WinePrefix() {
    Kill();
    if (!dir_.empty()) racktest::RunProcess({"/bin/rm", "-rf", dir_}, {}, 120000);
  }
  WinePrefix(const WinePrefix&) = delete;
  WinePrefix& operator=(const WinePrefix&) = delete;

  bool booted() const { return booted_; }
  const std::string& bootLog() const { return bootLog_; }
  const std::string& dir() const { return dir_; }

  std::vector<std::string> Env(std::vector<std::string> extra = {}) const {
    std::vector<std::string> env = {"WINEPREFIX=" + dir_,
                                    "WINEARCH=" + Build().arch,
                                    "WINEDEBUG=-all",
                                    "WINEDLLOVERRIDES=mscoree,mshtml=",
                                    "WINESERVER=" + Build().server,
                                    "DISPLAY="};
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }
  std::vector<std::string> Argv(std::vector<std::string> args) const {
    args.insert(args.begin(), Build().loader);
    return args;
  }
  // A Windows program (or a Wine tool such as reg) to its end. Its output goes through a
  // file: the programs that Wine starts beside it (services.exe and the like) inherit
  // its standard streams and live as long as the wineserver.
  int Run(const std::vector<std::string>& args, const std::vector<std::string>& env,
          std::string* output = nullptr) const {
    std::string log = dir_ + "/run.log";
    std::vector<std::string> argv = {"/bin/sh", "-c", "log=$0; exec \"$@\" >\"$log\" 2>&1", log};
    for (const std::string& arg : Argv(args)) argv.push_back(arg);
    int status = racktest::RunProcess(argv, Env(env), kWineMs);
    if (output != nullptr) *output = racktest::ReadFile(log);
    return status;
  }
  // Ends every Windows process of the prefix and its wineserver, whose volatile keys go
  // with it.
  void Kill() const {
    if (dir_.empty()) return;
    racktest::RunProcess({Build().server, "-k"}, Env(), 60000);
    racktest::RunProcess({Build().server, "-w"}, Env(), 60000);
  }

  // The key as `reg export` writes it, parsed; nullopt when it cannot be exported.
  std::optional<regcompare::Tree> Export(const std::string& key, std::string* error) const {
    std::string file = dir_ + "/export.reg";
    std::string output;
    if (Run({"reg", "export", key, WinPath(file), "/y"}, {}, &output) != 0) {
      *error = "reg export " + key + " failed: " + output;
      return std::nullopt;
    }
    return regcompare::ParseRegFile(racktest::ReadFile(file), error);
  }

 private:
  std::string dir_;
  bool booted_ = false;
  std::string bootLog_;
};

#define ASSERT_BOOTED(prefix) ASSERT_TRUE((prefix).booted()) << (prefix).bootLog()

std::vector<std::string> ExportNames(const std::string& objdump) {
  std::vector<std::string> names;
  std::istringstream in(objdump);
  std::string line;
  bool inTable = false;
  while (std::getline(in, line)) {
    if (line.find("[Ordinal/Name Pointer] Table") != std::string::npos) {
      inTable = true;
      continue;
    }
    if (!inTable) continue;
    size_t close = line.find(']');
    if (line.find('[') == std::string::npos || close == std::string::npos) break;
    names.push_back(Trimmed(line.substr(close + 2)));
  }
  return names;
}

// The flags line of a section in `objdump -h`.
std::string SectionFlags(const std::string& objdump, const std::string& section) {
  std::istringstream in(objdump);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string index, name;
    words >> index >> name;
    if (name == section && std::getline(in, line)) return line;
  }
  return "";
}

TEST(WineBuildModules, TheAgentExportsItsTwoEntriesUndecoratedAndSharesItsSection) {
  struct Case {
    const char* arch;
    const char* objdump;
  } cases[] = {{"win32", "/usr/bin/i686-w64-mingw32-objdump"},
               {"win64", "/usr/bin/x86_64-w64-mingw32-objdump"}};
  for (const Case& c : cases) {
    // The 32-bit library always; the 64-bit one where it is the build that runs.
    if (std::string(c.arch) != "win32" && Build().arch != c.arch) continue;
    SCOPED_TRACE(c.arch);
    std::string dll = racktest::SourceDir() + "/build/" + c.arch + "/bin/rackagent.dll";
    std::string headers, imports;
    ASSERT_EQ(0, racktest::RunProcess({c.objdump, "-p", dll}, {}, 60000, &imports)) << imports;
    EXPECT_EQ((std::vector<std::string>{"SubServiceControl", "SubServiceSetData"}),
              ExportNames(imports));
    ASSERT_EQ(0, racktest::RunProcess({c.objdump, "-h", dll}, {}, 60000, &headers)) << headers;
    std::string flags = SectionFlags(headers, "rckData");
    EXPECT_TRUE(racktest::Contains(flags, "SHARED")) << headers;
    EXPECT_TRUE(racktest::Contains(flags, "DATA")) << flags;
    // Every module stands alone: no C++ or thread runtime to be found beside it.
    for (const char* module : {"rackagent.dll", "ovsrvutl.dll", "orvipmb.dll", "rack-host.exe"}) {
      std::string out;
      std::string path = racktest::SourceDir() + "/build/" + c.arch + "/bin/" + module;
      ASSERT_EQ(0, racktest::RunProcess({c.objdump, "-p", path}, {}, 60000, &out)) << out;
      for (const char* runtime : {"libwinpthread", "libstdc++", "libgcc_s"})
        EXPECT_FALSE(racktest::Contains(out, runtime)) << module << " imports " << runtime;
    }
  }
}

// The table of event names that our layer follows (tests/platform/named_object_names.h),
// against the system's calls.
TEST(WineNames, EventNamesResolveAsTheTableSays) {
  WinePrefix prefix;
  ASSERT_BOOTED(prefix);
  std::string output;
  EXPECT_EQ(0, prefix.Run({Build().bin + "/named-objects.exe"}, {}, &output)) << output;
  EXPECT_TRUE(racktest::Contains(output, "names: 0 differ")) << output;
}

// The Linux build's publication of a rack: rack-host --once, then rackctl's export.
std::optional<regcompare::Tree> LinuxExport(const std::string& rack, std::string* error) {
  racktest::TempRoot root;
  std::vector<std::string> args = {
      racktest::BinDir() + "/rack-host", "--root", root.path(), "--once", "--time-scale", "100"};
  if (!rack.empty()) args.insert(args.end(), {"--rack", rack});
  std::string output;
  if (racktest::RunProcess(args, {"RACKAGENT_SMBIOS=" + Fixture()}, 120000, &output) != 0) {
    *error = "rack-host --once failed: " + output;
    return std::nullopt;
  }
  std::string exported;
  if (racktest::RunProcess({racktest::BinDir() + "/rackctl", "--root", root.path(), "reg", "export",
                            "--json", kRackKey},
                           {}, 60000, &exported) != 0) {
    *error = "rackctl reg export failed: " + exported;
    return std::nullopt;
  }
  return regcompare::ParseJsonExport(exported, error);
}

class WineOnce : public ::testing::TestWithParam<const char*> {};

// Every data area and status value is compared whole: the records hold nothing of the
// time or the boot, given the same rack and the same SMBIOS table (what differs between
// runs, the keys' write times and the event log, is in neither export).
TEST_P(WineOnce, OnePollPublishesWhatTheLinuxBuildPublishesAndTheKeysAreVolatile) {
  std::string rack = *GetParam() ? racktest::SourceDir() + "/" + GetParam() : "";
  WinePrefix prefix;
  ASSERT_BOOTED(prefix);
  std::vector<std::string> args = {Build().bin + "/rack-host.exe", "--once"};
  if (!rack.empty()) args.insert(args.end(), {"--rack", WinPath(rack)});
  std::string output;
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(0, prefix.Run(args, {"RACKAGENT_SMBIOS=" + WinPath(Fixture())}, &output)) << output;
  auto windowsMs = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  RecordProperty("windows_once_ms", std::to_string(windowsMs.count()));

  std::string error;
  auto windows = prefix.Export(kRackKey, &error);
  ASSERT_TRUE(windows) << error;
  auto linux = LinuxExport(rack, &error);
  ASSERT_TRUE(linux) << error;
  ASSERT_GT(linux->size(), 10u);  // the rack key and its eleven areas
  auto difference = regcompare::FirstDifference(*windows, *linux);
  EXPECT_FALSE(difference) << *difference;

  // The areas lived only as long as the wineserver; the host's configuration stays.
  prefix.Kill();
  EXPECT_NE(0, prefix.Run({"reg", "query", kRackKey}, {}, &output)) << output;
  EXPECT_EQ(0, prefix.Run({"reg", "query", "HKLM\\SYSTEM\\RackHost\\ORVRACK", "/v", "Timeout"}, {},
                          &output))
      << output;
}

INSTANTIATE_TEST_SUITE_P(Racks, WineOnce, ::testing::Values("", "sim/bus/racks/largest.json"),
                         [](const auto& info) {
                           return std::string(*info.param ? "Largest" : "Default");
                         });

// The switch state of an enclosure as the Windows registry holds it (-1: not published).
int SwitchState(const WinePrefix& prefix, int enclosure) {
  std::string error;
  auto tree = prefix.Export(kRackKey + "\\CommonEnclosure", &error);
  if (!tree) return -1;
  for (const auto& [key, values] : *tree) {
    for (const auto& [name, value] : values) {
      std::string table;
      rackinv::Json fields;
      if (!rackinv::DecodeAreaRecord(26, value.data, &table, &fields)) continue;
      if (fields.value("enclosureIndex", -1) == enclosure) return fields.value("switchState", -1);
    }
  }
  return -1;
}

TEST(WineSet, ASecondWindowsProcessSwitchesAnEnclosureOffAndOn) {
  WinePrefix prefix;
  ASSERT_BOOTED(prefix);
  // The child's log is a file already.
  racktest::ChildProcess host(prefix.Argv({Build().bin + "/rack-host.exe"}),
                              prefix.Env({"RACKAGENT_SMBIOS=" + WinPath(Fixture())}),
                              prefix.dir() + "/rack-host.log");
  ASSERT_TRUE(racktest::WaitFor([&] { return SwitchState(prefix, 1) == 3; }, 120000, 100))
      << host.Log();

  // The results of the set relay, each from a process of its own.
  struct Step {
    std::vector<std::string> args;
    int result;
    int enclosure;  // and its switch state once the poll after the set has published
    int state;
  } steps[] = {
      {{"1", "off"}, 0, 1, 4},
      {{"1", "on"}, 0, 1, 3},
      {{"2", "off"}, 0, 2, 4},
      {{"2", "on"}, 0, 2, 3},
      // Enclosure 4 does not exist: the worker answers "failed".
      {{"4", "on"}, 2, 1, 3},
      // Neither on nor off: refused before the worker is asked.
      {{"1", "5"}, 2, 1, 3},
      // Not the settable object.
      {{"1", "off", "24"}, 1, 1, 3},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(::testing::PrintToString(step.args));
    std::vector<std::string> args = {Build().bin + "/rack-set.exe"};
    args.insert(args.end(), step.args.begin(), step.args.end());
    std::string output;
    EXPECT_EQ(step.result, prefix.Run(args, {}, &output)) << output << host.Log();
    EXPECT_TRUE(racktest::Contains(output, "result " + std::to_string(step.result))) << output;
    EXPECT_TRUE(racktest::WaitFor([&] { return SwitchState(prefix, step.enclosure) == step.state; },
                                  60000, 100))
        << host.Log();
  }

  // No process has the agent loaded any more: its section starts zero, "not running".
  prefix.Kill();
  host.Wait();
  std::string output;
  EXPECT_EQ(3, prefix.Run({Build().bin + "/rack-set.exe", "1", "on"}, {}, &output)) << output;
}

// The alerts of the trap test, as the simulator's commands: the blade fault is recorded as
// a trap, the pulled supply is not (both builds must agree on that too). The areas they
// change are not compared: on Windows the commands reach the rack as the link opens,
// before the first poll's reads, on Linux after it.
const char* const kAlerts[] = {"supply-pulled PWR-ENC-A 2", "blade-fault BLENC-01 3 2"};

// The trap records of a list of records: the agent's source only (the utility library's
// reports differ between runs by nothing, but are no trap records), without the time.
json TrapRecords(const json& records) {
  json traps = json::array();
  for (const json& r : records) {
    if (r.value("source", "") != "Zududi Didoza") continue;
    traps.push_back({{"type", r["type"]},
                     {"category", r["category"]},
                     {"id", r["id"]},
                     {"strings", r["strings"]},
                     {"data", r["data"]}});
  }
  return traps;
}

// Wine keeps no event log: rack-host.exe --event-record writes each record the agent
// reports, which must equal what the Linux build's event log holds for the same alerts
// (sent through the simulator's socket there, through RACKAGENT_SIM_COMMANDS here, where
// the simulator has no socket).
TEST(WineTraps, TheAgentReportsTheSameTrapRecordsAsOnLinux) {
  racktest::TempRoot root;
  racktest::ChildProcess linuxHost(
      {racktest::BinDir() + "/rack-host", "--root", root.path(), "--foreground"},
      {"RACKAGENT_SMBIOS=" + Fixture()}, root.path() + "/rack-host.log");
  auto rackctl = [&](std::vector<std::string> args, std::string* output) {
    args.insert(args.begin(), {racktest::BinDir() + "/rackctl", "--root", root.path()});
    return racktest::RunProcess(args, {}, 60000, output);
  };
  std::string output;
  ASSERT_TRUE(racktest::WaitFor([&] { return rackctl({"poll"}, &output) == 0; }, 60000, 50))
      << output << linuxHost.Log();
  for (const char* alert : kAlerts) {
    std::vector<std::string> args = {"alert"};
    std::istringstream words(alert);
    for (std::string word; words >> word;) args.push_back(word);
    ASSERT_EQ(0, rackctl(args, &output)) << output;
  }
  json linux;
  ASSERT_TRUE(racktest::WaitFor(
      [&] {
        if (rackctl({"events", "--json"}, &output) != 0) return false;
        linux = TrapRecords(json::parse(output, nullptr, false));
        return !linux.empty();
      },
      60000, 100))
      << output;

  WinePrefix prefix;
  ASSERT_BOOTED(prefix);
  std::string commands;
  for (const char* alert : kAlerts) commands += std::string(alert) + ";";
  std::string record = prefix.dir() + "/events.jsonl";
  racktest::ChildProcess host(
      prefix.Argv({Build().bin + "/rack-host.exe", "--event-record", WinPath(record)}),
      prefix.Env({"RACKAGENT_SMBIOS=" + WinPath(Fixture()), "RACKAGENT_SIM_COMMANDS=" + commands}),
      prefix.dir() + "/rack-host.log");
  json windows;
  ASSERT_TRUE(racktest::WaitFor(
      [&] {
        windows = json::array();
        std::istringstream lines(racktest::ReadFile(record));
        for (std::string line; std::getline(lines, line);)
          windows.push_back(json::parse(line, nullptr, false));
        windows = TrapRecords(windows);
        return windows.size() >= linux.size();
      },
      120000, 100))
      << host.Log();
  EXPECT_EQ(linux.dump(1), windows.dump(1));
}

}  // namespace
