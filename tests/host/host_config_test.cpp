// rack-host's options and its configuration key.
#include "host_config.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "host_options.h"
#include "rack_platform.h"
#include "test_support.h"

namespace rackhost {
namespace {

// Runs PrepareConfigKey, DescribeStartFailure and ParseOptions over tables of cases. The registry
// tests create a TempRoot, let Prepare store the starting state, and then call the function under
// test. The PrepareConfigKey test also reads "Timeout" back through ReadTimeout and compares it
// with the expected value. TimeoutValue keeps the type beside the raw bytes, so a wrong type or
// length can be stored and compared like a proper DWORD. The option tests only pass argument lists
// and touch no registry.
struct TimeoutValue {
  DWORD type = REG_NONE;
  std::vector<BYTE> data;
};

// An absent value gives nullopt, which keeps it distinct from a value stored with no bytes.
std::optional<TimeoutValue> ReadTimeout() {
  TimeoutValue value;
  std::optional<std::vector<BYTE>> data =
      racktest::ReadRegistryValue("SYSTEM\\RackHost\\ORVRACK", "Timeout", &value.type);
  if (!data) return std::nullopt;
  value.data = *data;
  return value;
}

// Lays the number out low byte first, as a REG_DWORD is stored: 60000 is 0xEA60 and becomes 60 EA
// 00 00.
TimeoutValue Dword(DWORD v) {
  return {REG_DWORD,
          {static_cast<BYTE>(v), static_cast<BYTE>(v >> 8), static_cast<BYTE>(v >> 16),
           static_cast<BYTE>(v >> 24)}};
}

// The type has to be compared too: kBinary has four bytes, just as a DWORD has, so bytes alone
// could match a value of another type.
bool operator==(const TimeoutValue& a, const TimeoutValue& b) {
  return a.type == b.type && a.data == b.data;
}

// The configuration before a run: none, the key without ORVRACK, ORVRACK without
// "Timeout", or "Timeout" as stored.
enum class Before { Nothing, KeyOnly, SubkeyOnly, Value };

// Returns void because gtest's ASSERT_ macros can only be used in functions that do.
void Prepare(Before before, const TimeoutValue& value) {
  if (before == Before::Nothing) return;
  HKEY key = nullptr;
  // SubkeyOnly and Value both take the longer path; RegCreateKeyExA also creates the missing
  // parent keys on the way.
  const char* path = before == Before::KeyOnly ? "SYSTEM\\RackHost" : "SYSTEM\\RackHost\\ORVRACK";
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_ALL_ACCESS,
                                           nullptr, &key, nullptr));
  if (before == Before::Value) {
    // Type and length come from the case unchecked, which lets a REG_DWORD of 8 bytes be stored.
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(key, "Timeout", 0, value.type, value.data.data(),
                                            static_cast<DWORD>(value.data.size())));
  }
  RegCloseKey(key);
}

// The field stored matters only with Before::Value. An empty option means no timeout was asked
// for, and an empty after means "Timeout" must still be absent after the run.
struct PrepareCase {
  const char* name;
  Before before;
  TimeoutValue stored;
  std::optional<uint32_t> option;
  bool created;
  std::optional<TimeoutValue> after;
};

class PrepareConfigTest : public ::testing::TestWithParam<PrepareCase> {};

TEST_P(PrepareConfigTest, CreatesOnlyOnTheFirstRunAndWritesOnlyWhenAsked) {
  racktest::TempRoot root;
  const PrepareCase& c = GetParam();
  Prepare(c.before, c.stored);
  HKEY key = nullptr;
  bool created = false;
  std::string message;
  ASSERT_TRUE(PrepareConfigKey(c.option, &key, &created, &message)) << message;
  ASSERT_NE(nullptr, key);
  // PrepareConfigKey hands over an open key, so the caller has to close it.
  RegCloseKey(key);
  EXPECT_EQ(c.created, created);
  std::optional<TimeoutValue> after = ReadTimeout();
  // Stops the test when only one side has a value, so *c.after below is reached only when it holds
  // one.
  ASSERT_EQ(c.after.has_value(), after.has_value());
  if (after) {
    EXPECT_TRUE(*c.after == *after) << "type " << after->type;
  }
}

const TimeoutValue kBinary = {REG_BINARY, {1, 2, 3, 4}};

// Without an option the first run stores 60000, and an existing value stays even with the wrong
// type. With only the parent key present, nothing is written unless an option is given; 1500 is
// then stored, yet created stays false.
INSTANTIATE_TEST_SUITE_P(
    Runs, PrepareConfigTest,
    ::testing::Values(
        PrepareCase{"FirstRun", Before::Nothing, {}, std::nullopt, true, Dword(60000)},
        PrepareCase{"FirstRunWithOption", Before::Nothing, {}, 5000u, true, Dword(5000)},
        PrepareCase{
            "KeyWithoutSubkeyIsLeftAlone", Before::KeyOnly, {}, std::nullopt, false, std::nullopt},
        PrepareCase{"KeyWithoutSubkeyAndOption", Before::KeyOnly, {}, 1500u, false, Dword(1500)},
        PrepareCase{"ExistingValueKept", Before::Value, Dword(90000), std::nullopt, false,
                    Dword(90000)},
        PrepareCase{"WrongValueKept", Before::Value, kBinary, std::nullopt, false, kBinary},
        PrepareCase{"ExistingValueReplacedWhenAsked", Before::Value, kBinary, 30000u, false,
                    Dword(30000)}),
    [](const ::testing::TestParamInfo<PrepareCase>& info) { return std::string(info.param.name); });

struct FailureCase {
  const char* name;
  Before before;
  TimeoutValue stored;
  DWORD status;
  std::vector<std::string> mentions;
};

class DescribeFailureTest : public ::testing::TestWithParam<FailureCase> {};

// NoSubkey and NoTimeout pass the same status but expect different texts, so the message has to
// depend on the registry state as well as on the status.
TEST_P(DescribeFailureTest, NamesTheKeyAndTheValue) {
  racktest::TempRoot root;
  Prepare(GetParam().before, GetParam().stored);
  std::string message = DescribeStartFailure(GetParam().status);
  for (const std::string& mention : GetParam().mentions) {
    EXPECT_NE(std::string::npos, message.find(mention)) << message << "\nlacks: " << mention;
  }
}

// kBinary is REG_BINARY, whose number is 3, hence "type 3". The last two cases store a proper
// DWORD, so their texts must come from the status; ERROR_ACCESS_DENIED is 5.
INSTANTIATE_TEST_SUITE_P(
    Failures, DescribeFailureTest,
    ::testing::Values(
        FailureCase{"NoSubkey",
                    Before::KeyOnly,
                    {},
                    ERROR_FILE_NOT_FOUND,
                    {"HKEY_LOCAL_MACHINE\\SYSTEM\\RackHost\\ORVRACK", "does not exist"}},
        FailureCase{"NoTimeout",
                    Before::SubkeyOnly,
                    {},
                    ERROR_FILE_NOT_FOUND,
                    {"HKEY_LOCAL_MACHINE\\SYSTEM\\RackHost\\ORVRACK", "\"Timeout\"", "missing"}},
        FailureCase{"NotADword",
                    Before::Value,
                    kBinary,
                    0x84351605u,
                    {"\"Timeout\"", "type 3", "REG_DWORD"}},
        FailureCase{"TooLong",
                    Before::Value,
                    {REG_DWORD, {1, 2, 3, 4, 5, 6, 7, 8}},
                    ERROR_MORE_DATA,
                    {"\"Timeout\"", "8 bytes"}},
        FailureCase{"DataAreas",
                    Before::Value,
                    Dword(60000),
                    ERROR_ACCESS_DENIED,
                    {"OrvaneServer\\Rack", "status 5"}},
        FailureCase{"NoAcknowledgement", Before::Value, Dword(60000), WAIT_TIMEOUT, {"10 s"}}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// errorMentions is checked only when ok is false, so accepted forms leave it empty.
struct OptionsCase {
  std::vector<std::string> args;
  bool ok;
  std::string errorMentions;
};

class ParseOptionsTest : public ::testing::TestWithParam<OptionsCase> {};

TEST_P(ParseOptionsTest, AcceptsTheDocumentedFormsOnly) {
  Options options;
  std::string error;
  EXPECT_EQ(GetParam().ok, ParseOptions(GetParam().args, &options, &error)) << error;
  if (!GetParam().ok) {
    EXPECT_NE(std::string::npos, error.find(GetParam().errorMentions)) << error;
  }
}

// 4294967295 is the largest uint32_t and is accepted; one more is refused rather than wrapped to
// 0. A trailing "--root" and an empty "--root=" are told apart by their messages.
INSTANTIATE_TEST_SUITE_P(
    Forms, ParseOptionsTest,
    ::testing::Values(
        OptionsCase{{"--root", "/r", "--rack=/k.json", "--library-path", "/a:/b"}, true, ""},
        OptionsCase{{"--time-scale", "0.01", "--timeout-ms=4294967295", "--once", "--foreground"},
                    true,
                    ""},
        OptionsCase{{"--timeout-ms", "4294967296"}, false, "--timeout-ms"},
        OptionsCase{{"--timeout-ms", "-1"}, false, "--timeout-ms"},
        OptionsCase{{"--timeout-ms", "60s"}, false, "--timeout-ms"},
        OptionsCase{{"--time-scale", "0"}, false, "--time-scale"},
        OptionsCase{{"--time-scale", "nan"}, false, "--time-scale"},
        OptionsCase{{"--root"}, false, "needs a value"},
        OptionsCase{{"--root="}, false, "non-empty"},
        OptionsCase{{"--once=yes"}, false, "takes no value"},
        OptionsCase{{"--bogus"}, false, "unknown option --bogus"}));

// Mixes the "=" form with values in the next argument, and checks that options not given stay
// false or empty.
TEST(ParseOptions, KeepsTheValues) {
  Options options;
  std::string error;
  ASSERT_TRUE(ParseOptions(
      {"--root=/r", "--timeout-ms", "1500", "--time-scale", "0.5", "--clock-record", "/c"},
      &options, &error));
  EXPECT_EQ(std::optional<std::string>("/r"), options.root);
  EXPECT_EQ(std::optional<uint32_t>(1500), options.timeoutMs);
  EXPECT_EQ(std::optional<double>(0.5), options.timeScale);
  EXPECT_EQ(std::optional<std::string>("/c"), options.clockRecord);
  EXPECT_FALSE(options.once);
  EXPECT_FALSE(options.rack.has_value());
}

}  // namespace
}  // namespace rackhost
