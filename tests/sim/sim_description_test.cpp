// Rack descriptions: an invalid one is refused with a message naming the field, and the
// simulator then serves nothing at all; the shipped racks are valid and what they claim.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sim_test_util.h"
#include "test_support.h"

using namespace simtest;
using nlohmann::json;

namespace {

// The valid rack that each case below starts from. The error paths count on its order:
// enclosures[0] is the server at 0x20, which "self" names, and enclosures[1] is the power
// enclosure at 0x30, to which the server links. Each call parses a new object, so one case's
// change does not reach the next.
json BaseRack() {
  return json::parse(R"({
    "self": {"enclosure": "0x20", "busAddress": "0xB0"},
    "enclosures": [
      {"role": "server", "address": "0x20", "typeCode": 2, "group": 4, "name": "S1", "links": ["0x30"],
       "units": [{"index": 2, "text7": ["a", "b"]}]},
      {"role": "power", "address": "0x30", "typeCode": 3, "group": 4, "name": "P1",
       "supplies": [{"bay": 1, "valueA": 1000}]}
    ]
  })");
}

// Asks twice: with a null buffer for the length, then for the text. The extra byte holds the
// terminator, and because the vector starts zeroed, an empty message comes back as "".
std::string ErrorText() {
  std::vector<char> buf(sim_error(nullptr, 0) + 1);
  sim_error(buf.data(), uint32_t(buf.size()));
  return buf.data();
}

}  // namespace

TEST(SimDescription, InvalidDescriptionsNameTheField) {
  // One edit to a valid rack, and a piece of the message it must cause. The match is a substring,
  // so some entries stop right after the field path and leave the wording free.
  struct Case {
    std::function<void(json&)> spoil;
    std::string error;
  };
  const std::vector<Case> cases = {
      {[](json& j) { j["enclosures"][0].erase("address"); }, "enclosures[0].address: is required"},
      {[](json& j) { j["enclosures"][1]["supplies"][0]["bay"] = 7; },
       "enclosures[1].supplies[0].bay: must be at most 6"},
      {[](json& j) { j["enclosures"][0]["name"] = "SEVENTEEN-LETTERS"; },
       "enclosures[0].name: longer than 16"},
      {[](json& j) { j["enclosures"][0]["adress"] = 1; }, "enclosures[0].adress: unknown field"},
      {[](json& j) { j["enclosures"][1]["address"] = "0x20"; },
       "enclosures[1].address: address 0x0020 twice"},
      {[](json& j) { j["enclosures"][0]["links"][1] = "0x99"; },
       "enclosures[0].links[1]: no enclosure has the address"},
      {[](json& j) { j["self"]["enclosure"] = "0x30"; },
       "self.enclosure: no server enclosure has the address 0x0030"},
      {[](json& j) { j["enclosures"][0]["role"] = "blade"; }, "enclosures[0].role: must be"},
      {[](json& j) {
         // Doubled braces with a string first make a JSON object, here {"6": "maybe"}, and not an
         // array.
         j["enclosures"][0]["attributes"] = {{"6", "maybe"}};
       },
       "enclosures[0].attributes.6:"},
      {[](json& j) {
         // 100 characters, one beyond the 99 that the message names.
         j["enclosures"][0]["attributes"] = {{"2", std::string(100, 'x')}};
       },
       "enclosures[0].attributes.2: longer than 99"},
      {[](json& j) {
         // Valid UTF-8, because dump() throws on broken UTF-8; the refusal then comes from the
         // loader and not from building the text.
         j["enclosures"][0]["attributes"] = {{"3", "caf\xc3\xa9"}};
       },
       "attributes.3: must be printable ASCII"},
      {[](json& j) {
         j["enclosures"][0]["units"][0]["text7"] = json::array({"", "", "", "", "", "", "", ""});
       },
       "enclosures[0].units[0].text7: holds at most 7"},
      {[](json& j) {
         j["enclosures"][0]["units"][0]["chassis"] = {1, 2, 3};
       },
       "enclosures[0].units[0].chassis:"},
      {[](json& j) {
         // Seven strings keep to the limit on their number, so only their total size, 7 x 40 = 280
         // characters, can be what is refused.
         j["enclosures"][0]["units"][0]["text7"] =
             std::vector<std::string>(7, std::string(40, 'y'));
       },
       "enclosures[0].units[0].text7: strings do not fit"},
      {[](json& j) { j["enclosures"][0]["supplies"] = json::array(); },
       "enclosures[0].supplies: only a power enclosure"},
      {[](json& j) { j["enclosures"][1]["typeCode"] = 2; },
       "enclosures[1].typeCode: 0x0002 is the type code of a server"},
      {[](json& j) {
         // The outer braces make an array of one unit, the inner ones the unit's object.
         j["enclosures"][1]["units"] = {{{"index", 14}, {"text7", {"a"}}}};
       },
       "enclosures[1].units[0].index"},
      {[](json& j) { j["enclosures"][0]["revision"] = "1.2"; }, "enclosures[0].revision:"},
      {[](json& j) {
         j["enclosures"][0]["blades"] = {{{"bay", 9}}};
       },
       "enclosures[0].blades[0].bay: beyond"},
      {[](json& j) {
         j["faults"] = {{"failureRate", 2}};
       },
       "faults.failureRate: must be a number from 0 to 1"},
      {[](json& j) {
         j["faults"] = {{"failReads", {{{"kind", 12}}}}};
       },
       "faults.failReads[0].kind"},
      {[](json& j) { j["enclosures"][0]["group"] = -1; },
       "enclosures[0].group: must not be negative"},
      {[](json& j) {
         // Eleven more on top of the two in the base rack make 13, one over the limit. The
         // addresses 0x100 to 0x10A all differ, so the check for duplicate addresses cannot answer
         // first.
         for (int i = 0; i < 11; ++i)
           j["enclosures"].push_back({{"role", "other"},
                                      {"address", 0x100 + i},
                                      {"typeCode", 9},
                                      {"group", 1},
                                      {"name", "O"}});
       },
       "enclosures: at most 12"},
      {[](json& j) { j = json::array(); }, "(top): must be an object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    json j = BaseRack();
    // The spoiled rack passes through text, so the loader parses it as it would a description from
    // elsewhere.
    c.spoil(j);
    EXPECT_EQ(sim_load_text(j.dump().c_str()), SIM_STATUS_NOT_READY);
    EXPECT_NE(ErrorText().find(c.error), std::string::npos) << ErrorText();
    // A valid load after each refusal shows that the failure does not stick and that the old
    // message is cleared. It is an ASSERT because the next case needs this clean start.
    ASSERT_EQ(sim_load_text(BaseRack().dump().c_str()), 0u);
    EXPECT_EQ(ErrorText(), "");
  }
  // Text cut off in the middle has no field to blame, so "(syntax)" stands where the path would
  // be.
  EXPECT_EQ(sim_load_text("{\"self\": "), SIM_STATUS_NOT_READY);
  EXPECT_NE(ErrorText().find("(syntax)"), std::string::npos) << ErrorText();

  // Numbers the parser itself refuses (beyond a double) name the field they stand in.
  struct Raw {
    std::function<void(json&)> mark;  // puts 987654321 where the bad number goes
    std::string number, error;
  };
  // A json value cannot carry these numbers: a double ends near 1.8e308, and an infinite one is
  // dumped as null. So a marker is dumped first and its digits are then swapped for the number in
  // the text.
  const std::vector<Raw> raws = {
      {[](json& j) { j["enclosures"][1]["supplies"][0]["valueA"] = 987654321; }, "1e400",
       "enclosures[1].supplies[0].valueA: "},
      {[](json& j) {
         j["faults"] = {{"latencyMs", 987654321}};
       },
       "-1e999", "faults.latencyMs: "},
      {[](json& j) { j["enclosures"][0]["links"][1] = 987654321; }, "1E+400",
       "enclosures[0].links[1]: "},
  };
  for (const Raw& r : raws) {
    SCOPED_TRACE(r.error);
    json j = BaseRack();
    r.mark(j);
    std::string text = j.dump();
    // 9 is the length of the marker, which occurs once in the text. If a mark function failed to
    // place it, find would give npos and replace would throw.
    text.replace(text.find("987654321"), 9, r.number);
    EXPECT_EQ(sim_load_text(text.c_str()), SIM_STATUS_NOT_READY);
    EXPECT_NE(ErrorText().find(r.error), std::string::npos) << ErrorText();
  }
}

TEST(SimDescription, AnInvalidRackServesNothing) {
  racktest::TempRoot root;
  json j = BaseRack();
  // A string where a number belongs; the field's name is looked for again in the control command's
  // reply below.
  j["enclosures"][0]["typeCode"] = "two";
  ASSERT_EQ(sim_load_text(j.dump().c_str()), SIM_STATUS_NOT_READY);

  // Values that no call here would produce, so the checks below show that a failed whoami leaves
  // both outputs alone.
  uint16_t enclosure = 7;
  uint8_t bus = 9;
  EXPECT_NE(whoami(&enclosure, &bus), 0u);
  EXPECT_EQ(enclosure, 7);
  EXPECT_EQ(bus, 9);
  EXPECT_EQ(is_server_enclosure(2), 0xFFFFFFFFu);  // never "not a server enclosure"
  // Code 2 is the server's in the base rack and 3 the power enclosure's; neither gets a real
  // answer, since 0 would be taken for a plain "no".
  EXPECT_EQ(is_server_enclosure(3), 0xFFFFFFFFu);
  // The 0xAA filling makes a stray write visible: a refused read must leave all 400 bytes as they
  // were.
  std::vector<uint8_t> buf(400, 0xAA);
  EXPECT_EQ(ipmb_get_data_ex(0x44, 0, 0, kList, buf.data(), 0), SIM_STATUS_NOT_READY);
  EXPECT_EQ(buf, std::vector<uint8_t>(400, 0xAA));
  EXPECT_EQ(ipmb_set_data(0x53, 0x20, 6, kAttr, buf.data()), SIM_STATUS_NOT_READY);
  EXPECT_EQ(start_dispatch_client([]() -> uint32_t { return 0; }), SIM_STATUS_NOT_READY);
  EXPECT_EQ(sim_dispatch_running(), 0u);
  EXPECT_NE(stop_dispatch_client(), 0u);
  // Here 0 means failure: this call returns a handle, not a status, and a valid handle is nonzero.
  EXPECT_EQ(setup_alert_handler([](uint32_t, const uint8_t*) -> uint32_t { return 0; }), 0u);
  EXPECT_NE(remove_alert_handler(1), 0u);
  char out[256];
  char* ptrs[7];
  // The extractors report failure by a negative result, unlike the calls that return a status.
  EXPECT_LT(extract_strings(7, buf.data(), buf.data(), 256, out, ptrs), 0);
  const void* d[1] = {buf.data()};
  EXPECT_LT(extract_multi_strings(1, 7, d, d, 256, out, ptrs), 0);
  char reply[256];
  // Control commands are refused too, and the reply repeats why the rack did not load.
  EXPECT_NE(sim_command("supply-pulled 0x30 1", reply, sizeof reply), 0u);
  EXPECT_NE(std::string(reply).find("typeCode"), std::string::npos) << reply;

  // A later valid load brings the same process back into service; no restart is needed.
  ASSERT_EQ(sim_load(nullptr), 0u);  // RACKAGENT_RACK unset: the default rack again
  EXPECT_EQ(whoami(&enclosure, &bus), 0u);
  EXPECT_EQ(enclosure, 0x20);
}

// Run as a child by the next test: loads whatever RACKAGENT_RACK names.
TEST(SimDescriptionChild, LoadsTheEnvironmentsRack) {
  // Without the variable, as in a plain run of all tests, there is nothing to check, so the test
  // skips itself.
  if (std::getenv("SIM_TEST_CHILD") == nullptr)
    GTEST_SKIP() << "run by SimDescription.FileErrorsGoToStderr";
  uint16_t enclosure = 0;
  uint8_t bus = 0;
  // Printed and not asserted: the parent looks for the number in the output, and the child still
  // exits with 0 when whoami fails.
  std::printf("whoami=%u\n", whoami(&enclosure, &bus));
}

TEST(SimDescription, FileErrorsGoToStderr) {
  racktest::TempRoot root;
  std::string bad = root.path() + "/bad.json";
  json j = BaseRack();
  j["enclosures"][1]["supplies"][0]["levelA"] = {{"value", 300}};
  std::ofstream(bad) << j.dump();
  struct Case {
    std::string file, message;
  };
  // Only regular files, and none beyond 4 MiB: a device never ends, a FIFO never begins.
  std::string fifo = root.path() + "/fifo.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string huge = root.path() + "/huge.json";
  {
    std::ofstream out(huge);
    out << "{\"comment\": \"" << std::string(5u << 20, 'x') << "\"}";
  }
  // A description nested deeper than any rack, refused before it costs the parser.
  std::string deep = root.path() + "/deep.json";
  std::ofstream(deep) << "{\"comment\": " << std::string(100000, '[') << std::string(100000, ']')
                      << "}";
  const std::string notRegular = "not a regular file";
  for (const Case& c :
       {Case{bad, "orvipmb: rack description " + bad +
                      ": enclosures[1].supplies[0].levelA.value: must be at most 255"},
        Case{root.path() + "/missing.json", "missing.json: cannot read the file"},
        Case{"/dev/zero", "/dev/zero: " + notRegular}, Case{fifo, fifo + ": " + notRegular},
        Case{root.path(), root.path() + ": " + notRegular},
        Case{huge, "more than the 4194304 a rack description may have"},
        Case{deep, "deep.json: comment[0][0]"}, Case{deep, "nested deeper than 32 levels"}}) {
    std::string output;
    int rc = racktest::RunProcess({racktest::SelfPath(), "--gtest_filter=SimDescriptionChild.*"},
                                  {"SIM_TEST_CHILD=1", "RACKAGENT_RACK=" + c.file}, 60000, &output);
    EXPECT_EQ(rc, 0) << output;
    EXPECT_NE(output.find(c.message), std::string::npos) << output;
    EXPECT_NE(output.find("whoami=21"), std::string::npos) << output;
  }
}

TEST(SimDescription, LargestRackFillsTheList) {
  std::string path = SIM_RACKS_DIR "/largest.json";
  ASSERT_EQ(sim_load(path.c_str()), 0u) << ErrorText();
  // The count stands at byte 12 and the entries follow from byte 16, 32 bytes each. Twelve of them
  // end at 16 + 12 * 32 = 400.
  auto list = Read(kList, 0, 0);
  ASSERT_EQ(U32(list, 12), 12u);
  uint16_t own = 0;
  uint8_t bus = 0;
  whoami(&own, &bus);
  uint8_t group = 0;
  std::vector<uint32_t> power;
  // Within an entry the type code is at +5, the address at +7 and the group at +15. The own group
  // must be known before the next loop can compare with it, hence two passes.
  for (size_t i = 0; i < 12; ++i)
    if (U16(list, 16 + 32 * i + 7) == own) group = list[16 + 32 * i + 15];
  for (size_t i = 0; i < 12; ++i) {
    size_t e = 16 + 32 * i;
    if (is_server_enclosure(U16(list, e + 5)) == 0 && list[e + 15] == group)
      power.push_back(U16(list, e + 7));
  }
  ASSERT_EQ(power.size(), 2u);  // the agent takes the first two of its group
  auto ownEntry = 16 + 32 * 0;
  EXPECT_NE(U16(list, ownEntry + 9), 0u);
  EXPECT_NE(U16(list, ownEntry + 11), 0u);
  for (uint32_t p : power) {
    SCOPED_TRACE(p);
    for (size_t i = 0; i < 12; ++i) {
      size_t e = 16 + 32 * i;
      if (U16(list, e + 7) != p) continue;
      EXPECT_NE(U16(list, e + 9), 0u);
      EXPECT_NE(U16(list, e + 11), 0u);
    }
    auto summary = Read(kSummary, 0, p);
    EXPECT_EQ(U32(summary, 12), 6u);
    // Bays count from 1 and their summary records are 5 bytes long from byte 19, so bay 6 is read
    // at 19 + 5 * 5 = 44.
    for (uint32_t b = 1; b <= 6; ++b) {
      EXPECT_NE(U16(summary, 19 + 5 * (b - 1)), 0u);
      // Starts as a failure, so a read that never sets it cannot pass.
      uint32_t status = 1;
      Read(kSupply, b, p, &status);
      EXPECT_EQ(status, 0u);
    }
  }
}
