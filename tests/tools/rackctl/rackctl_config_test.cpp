// rackctl config: values written where the agent reads them, in their units and ranges;
// refusals write nothing; values the agent cannot read are reported as such.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "config_values.h"
#include "rack_platform.h"
#include "test_support.h"

namespace {

using racktest::Contains;

constexpr const char* kTimeoutKey = "SYSTEM\\RackHost\\ORVRACK";
constexpr const char* kTrapKey = "SYSTEM\\CurrentControlSet\\Services\\VaVeVovo\\ZODIRIV";

struct Result {
  int status;
  std::string output;
};

Result Rackctl(const racktest::TempRoot& root, std::vector<std::string> args) {
  args.insert(args.begin(), {racktest::BinDir() + "/rackctl", "--root", root.path()});
  Result run{};
  run.status = racktest::RunProcess(args, {}, 30000, &run.output);
  return run;
}

struct Stored {
  DWORD type;
  std::vector<BYTE> data;
};

std::optional<Stored> Read(const char* path, const char* name) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key) != ERROR_SUCCESS)
    return std::nullopt;
  Stored stored{REG_NONE, std::vector<BYTE>(64)};
  DWORD size = static_cast<DWORD>(stored.data.size());
  LSTATUS status = RegQueryValueExA(key, name, nullptr, &stored.type, stored.data.data(), &size);
  RegCloseKey(key);
  if (status != ERROR_SUCCESS) return std::nullopt;
  stored.data.resize(size);
  return stored;
}

std::optional<DWORD> ReadDword(const char* path, const char* name) {
  std::optional<Stored> stored = Read(path, name);
  if (!stored || stored->type != REG_DWORD || stored->data.size() != 4) return std::nullopt;
  DWORD value;
  std::memcpy(&value, stored->data.data(), 4);
  return value;
}

void Write(const char* path, const char* name, DWORD type, const std::vector<BYTE>& data) {
  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_ALL_ACCESS,
                                           nullptr, &key, nullptr));
  ASSERT_EQ(ERROR_SUCCESS,
            RegSetValueExA(key, name, 0, type, data.data(), static_cast<DWORD>(data.size())));
  ASSERT_EQ(ERROR_SUCCESS, RegCloseKey(key));
}

std::vector<BYTE> Dword(DWORD value) {
  return {BYTE(value), BYTE(value >> 8), BYTE(value >> 16), BYTE(value >> 24)};
}

TEST(RackctlConfig, TimeoutIsWrittenInMillisecondsAndReadBackInUnits) {
  struct Case {
    const char* given;
    DWORD stored;
    const char* shown;
  };
  const Case cases[] = {
      {"61s", 61000, "61s"},       {"60500ms", 60500, "60500ms"}, {"2m", 120000, "2min"},
      {"90min", 5400000, "90min"}, {"1h", 3600000, "1h"},         {"24h", 86400000, "24h"},
      {"60s", 60000, "1min"},      {"60000ms", 60000, "1min"},
  };
  racktest::TempRoot root;
  for (const Case& c : cases) {
    Result set = Rackctl(root, {"config", "set", "timeout", c.given});
    ASSERT_EQ(0, set.status) << c.given << ": " << set.output;
    EXPECT_EQ(c.stored, ReadDword(kTimeoutKey, "Timeout").value_or(0)) << c.given;
    Result get = Rackctl(root, {"config", "get", "timeout"});
    EXPECT_EQ(0, get.status);
    EXPECT_EQ(std::string(c.shown) + "\n", get.output) << c.given;
  }
}

TEST(RackctlConfig, RefusalsWriteNothing) {
  struct Case {
    std::vector<std::string> args;
    const char* says;
  };
  const Case cases[] = {
      {{"timeout", "30"}, "with a unit"},
      {{"timeout", "30 s"}, "with a unit"},
      {{"timeout", "-5s"}, "with a unit"},
      {{"timeout", "1.5s"}, "with a unit"},
      {{"timeout", "30sec"}, "with a unit"},
      {{"timeout", ""}, "with a unit"},
      {{"timeout", "0s"}, "between 1min and 24h"},
      {{"timeout", "999ms"}, "between 1min and 24h"},
      // The agent would still poll once a minute.
      {{"timeout", "30s"}, "never polls more often than once a minute"},
      {{"timeout", "59999ms"}, "never polls more often than once a minute"},
      {{"timeout", "25h"}, "between 1min and 24h"},
      // 0xFFFFFFFF ms would be an infinite wait for the worker.
      {{"timeout", "4294967295ms"}, "between 1min and 24h"},
      {{"timeout", "99999999999h"}, "with a unit"},
      {{"trap-records", "yes"}, "on or off"},
      {{"trap-records", "OFF"}, "on or off"},
      {{"no-such-setting", "1"}, "unknown setting"},
      {{"timeout"}, "a setting and a value"},
      {{"timeout", "30s", "40s"}, "a setting and a value"},
  };
  racktest::TempRoot root;
  ASSERT_EQ(0, Rackctl(root, {"config", "set", "timeout", "2min"}).status);
  for (const Case& c : cases) {
    std::vector<std::string> args = {"config", "set"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Result run = Rackctl(root, args);
    EXPECT_EQ(2, run.status) << run.output;
    EXPECT_TRUE(Contains(run.output, c.says)) << run.output;
    EXPECT_EQ(120000u, ReadDword(kTimeoutKey, "Timeout").value_or(0)) << run.output;
    EXPECT_FALSE(Read(kTrapKey, "SetsEnabled").has_value()) << run.output;
  }
}

TEST(RackctlConfig, TrapRecordsSwitchOnlyTheirBit) {
  racktest::TempRoot root;
  // Without the key the records are on, and switching them on creates nothing.
  EXPECT_EQ("on\n", Rackctl(root, {"config", "get", "trap-records"}).output);
  ASSERT_EQ(0, Rackctl(root, {"config", "set", "trap-records", "on"}).status);
  HKEY key = nullptr;
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegOpenKeyExA(HKEY_LOCAL_MACHINE, kTrapKey, 0, KEY_READ, &key));

  ASSERT_EQ(0, Rackctl(root, {"config", "set", "trap-records", "off"}).status);
  EXPECT_EQ(0x4u, ReadDword(kTrapKey, "SetsEnabled").value_or(0));
  EXPECT_EQ("off\n", Rackctl(root, {"config", "get", "trap-records"}).output);

  Write(kTrapKey, "SetsEnabled", REG_DWORD, Dword(0x3));
  EXPECT_EQ("on\n", Rackctl(root, {"config", "get", "trap-records"}).output);
  ASSERT_EQ(0, Rackctl(root, {"config", "set", "trap-records", "off"}).status);
  EXPECT_EQ(0x7u, ReadDword(kTrapKey, "SetsEnabled").value_or(0));
  ASSERT_EQ(0, Rackctl(root, {"config", "set", "trap-records", "on"}).status);
  EXPECT_EQ(0x3u, ReadDword(kTrapKey, "SetsEnabled").value_or(0));

  // Read as the agent reads it: 4 bytes of any type; a longer value leaves the records on.
  Write(kTrapKey, "SetsEnabled", REG_BINARY, Dword(0x4));
  EXPECT_EQ("off\n", Rackctl(root, {"config", "get", "trap-records"}).output);
  Write(kTrapKey, "SetsEnabled", REG_BINARY, {4, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ("on\n", Rackctl(root, {"config", "get", "trap-records"}).output);
}

TEST(RackctlConfig, ValuesTheAgentCannotStartWithAreReported) {
  struct Case {
    DWORD type;
    std::vector<BYTE> data;
    const char* says;
  };
  const Case cases[] = {
      {REG_BINARY, Dword(30000), "has type 3, not REG_DWORD"},
      {REG_SZ, {'6', '0', 0}, "has type 1, not REG_DWORD"},
      {REG_DWORD, {0, 0, 0, 0, 0, 0, 0, 0}, "longer than the 4 bytes"},
  };
  for (const Case& c : cases) {
    racktest::TempRoot root;
    Write(kTimeoutKey, "Timeout", c.type, c.data);
    Result get = Rackctl(root, {"config", "get", "timeout"});
    EXPECT_EQ(1, get.status) << get.output;
    EXPECT_TRUE(Contains(get.output, c.says)) << get.output;
    Result all = Rackctl(root, {"config", "get"});
    EXPECT_EQ(1, all.status) << all.output;
    EXPECT_TRUE(Contains(all.output, "timeout        (unusable)")) << all.output;
    std::string problem;
    EXPECT_FALSE(rackhost::CheckStartConfig(&problem));
    EXPECT_TRUE(Contains(problem, c.says)) << problem;
  }
  racktest::TempRoot empty;
  Result get = Rackctl(empty, {"config", "get", "timeout"});
  EXPECT_EQ(1, get.status);
  EXPECT_TRUE(Contains(get.output, "is not set")) << get.output;
  Result all = Rackctl(empty, {"config", "get"});
  EXPECT_EQ(0, all.status) << all.output;
  EXPECT_TRUE(Contains(all.output, "timeout        (not set)")) << all.output;
}

TEST(Durations, ParseAndFormat) {
  struct Case {
    const char* text;
    bool parses;
    uint64_t ms;
  };
  const Case cases[] = {
      {"0ms", true, 0},
      {"1ms", true, 1},
      {"30s", true, 30000},
      {"2m", true, 120000},
      {"2min", true, 120000},
      {"3h", true, 10800000},
      {"4294967295ms", true, 0xFFFFFFFFull},
      {"4294967296ms", false, 0},
      {"1193h", true, 4294800000ull},
      {"1194h", false, 0},
      {"12345678901ms", false, 0},
      {"s", false, 0},
      {"10", false, 0},
      {"10 s", false, 0},
      {"+10s", false, 0},
      {"10S", false, 0},
      {"10d", false, 0},
      {"", false, 0},
  };
  for (const Case& c : cases) {
    uint64_t ms = 0;
    EXPECT_EQ(c.parses, rackhost::ParseDuration(c.text, &ms)) << c.text;
    if (c.parses) {
      EXPECT_EQ(c.ms, ms) << c.text;
    }
  }
  EXPECT_EQ("0ms", rackhost::FormatDuration(0));
  EXPECT_EQ("1001ms", rackhost::FormatDuration(1001));
  EXPECT_EQ("61s", rackhost::FormatDuration(61000));
  EXPECT_EQ("61min", rackhost::FormatDuration(3660000));
  EXPECT_EQ("4294967295ms", rackhost::FormatDuration(0xFFFFFFFFu));
}

}  // namespace
