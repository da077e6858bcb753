// The comparison of the two builds' exports: a .reg file as Wine writes it (UTF-16LE,
// continued hex lines) against rackctl's JSON of the same key, equal until one byte flips.
#include "reg_compare.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string Utf16(const std::string& text) {
  std::string out = "\xFF\xFE";
  for (char c : text) {
    out += c;
    out += '\0';
  }
  return out;
}

const char* kReg =
    "Windows Registry Editor Version 5.00\r\n"
    "\r\n"
    "[HKEY_LOCAL_MACHINE\\SYSTEM\\OrvaneServer\\Rack]\r\n"
    "\"MibStats\"=hex:16,02,3c,00,00,00\r\n"
    "\r\n"
    "[HKEY_LOCAL_MACHINE\\SYSTEM\\OrvaneServer\\Rack\\Asset]\r\n"
    "\"Asset000\"=hex:01,00,00,00,ff,ff,\\\r\n"
    "  ff,ff\r\n"
    "\"Word\"=dword:0000ea60\r\n"
    "\"Text\"=\"a \\\"b\\\"\"\r\n"
    "\"Wide\"=hex(7):41,00,00,00\r\n";

const char* kJson = R"({"path": "HKEY_LOCAL_MACHINE\\SYSTEM\\OrvaneServer\\Rack", "volatile": true,
  "values": [{"name": "mibstats", "type": 3, "data": "16023c000000"}],
  "subkeys": [{"path": "HKEY_LOCAL_MACHINE\\SYSTEM\\OrvaneServer\\Rack\\Asset",
    "volatile": true, "subkeys": [],
    "values": [{"name": "Asset000", "type": 3, "data": "01000000ffffffff"},
               {"name": "Word", "type": 4, "data": "60ea0000"},
               {"name": "Text", "type": 1, "data": "612022622200"},
               {"name": "Wide", "type": 7, "data": "41000000"}]}]})";

TEST(RegCompare, EqualExportsAgreeAndEachFlipNamesItsKeyValueAndByte) {
  std::string error;
  auto windows = regcompare::ParseRegFile(Utf16(kReg), &error);
  ASSERT_TRUE(windows) << error;
  auto linux = regcompare::ParseJsonExport(kJson, &error);
  ASSERT_TRUE(linux) << error;
  EXPECT_EQ(std::nullopt, regcompare::FirstDifference(*windows, *linux));

  struct Case {
    const char* key;
    const char* value;
    size_t byte;
    const char* says;
  } cases[] = {
      {"HKEY_LOCAL_MACHINE\\SYSTEM\\OrvaneServer\\Rack", "MibStats", 1,
       "key HKEY_LOCAL_MACHINE\\SYSTEM\\OrvaneServer\\Rack, value \"MibStats\", byte 1: 0x03 "
       "under Windows, 0x02 under Linux"},
      // The last byte of a value continued on the next line.
      {"HKEY_LOCAL_MACHINE\\SYSTEM\\OrvaneServer\\Rack\\Asset", "Asset000", 7,
       "key HKEY_LOCAL_MACHINE\\SYSTEM\\OrvaneServer\\Rack\\Asset, value \"Asset000\", byte 7: "
       "0xfe under Windows, 0xff under Linux"},
  };
  for (const Case& c : cases) {
    regcompare::Tree flipped = *windows;
    flipped[c.key][c.value].data[c.byte] ^= 1;
    EXPECT_EQ(std::optional<std::string>(c.says), regcompare::FirstDifference(flipped, *linux));
  }
}

TEST(RegCompare, AMissingKeyValueOrTailIsADifference) {
  std::string error;
  auto linux = regcompare::ParseJsonExport(kJson, &error);
  ASSERT_TRUE(linux) << error;
  const std::string asset = "HKEY_LOCAL_MACHINE\\SYSTEM\\OrvaneServer\\Rack\\Asset";

  regcompare::Tree noKey = *linux;
  noKey.erase(asset);
  EXPECT_EQ("key " + asset + ": only in the Linux export",
            regcompare::FirstDifference(noKey, *linux).value_or(""));

  regcompare::Tree noValue = *linux;
  noValue[asset].erase("Word");
  EXPECT_EQ("key " + asset + ", value \"Word\": only in the Linux export",
            regcompare::FirstDifference(noValue, *linux).value_or(""));

  regcompare::Tree longer = *linux;
  longer[asset]["Asset000"].data.push_back(0);
  EXPECT_EQ("key " + asset + ", value \"Asset000\": 9 bytes under Windows, 8 under Linux",
            regcompare::FirstDifference(longer, *linux).value_or(""));

  regcompare::Tree retyped = *linux;
  retyped[asset]["Word"].type = 3;
  EXPECT_EQ("key " + asset + ", value \"Word\": type 3 under Windows, 4 under Linux",
            regcompare::FirstDifference(retyped, *linux).value_or(""));
}

TEST(RegCompare, AFileThatIsNotAnExportIsRefusedWithItsLine) {
  std::string error;
  EXPECT_FALSE(regcompare::ParseRegFile(Utf16("REGEDIT4\r\n"), &error));
  EXPECT_EQ("line 1: not a .reg file", error);
  EXPECT_FALSE(regcompare::ParseRegFile(
      Utf16("Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\A]\r\n"
            "\"x\"=hex:0g\r\n"),
      &error));
  EXPECT_EQ("line 4: bad hex bytes", error);
}

}  // namespace
