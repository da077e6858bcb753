// The bytes of every data kind, checked field by field against the layouts the agent
// reads: sizes, offsets, counts, little-endian values, and that a read writes exactly its
// kind's size.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "sim_test_util.h"

using namespace simtest;

namespace {

// Reads the simulated rack through ipmb_get_data_ex, directly or through the Read helper, and
// compares single bytes with fixed offsets. FullPollReads supplies the reads for the size check,
// while the other tests each take one or two data kinds and their refusals. Most expectations
// describe the default rack; the status and supply tests first load kFuseRack with sim_load_text,
// and the reads that follow answer from it. Where success is expected the status usually starts at
// 1, and where a refusal is expected at 0 or a success, so a status that was never set fails the
// check.
struct ReadKey {
  uint32_t kind, index, address;
};

// Every read a full poll of the default rack makes, in the agent's order.
std::vector<ReadKey> FullPollReads() {
  // The list is asked with address 0, the rest with an enclosure's address. Enclosure 0x40 is not
  // polled; in the list it has group 5, while the others have group 4.
  std::vector<ReadKey> r = {{kList, 0, 0},    {kSummary, 0, 0x20}, {kStatus, 0, 0x20},
                            {kAttr, 3, 0x20}, {kAttr, 3, 0x30},    {kAttr, 3, 0x32}};
  for (auto [k, i] : std::vector<std::pair<uint32_t, uint32_t>>{
           {kText5, 147}, {kText7, 147}, {kText5, 2}, {kFru, 2},   {kText7, 2}, {kFru, 3},
           {kFru, 4},     {kFru, 1},     {kAttr, 2},  {kAttr, 4},  {kAttr, 5},  {kAttr, 6},
           {kText5, 5},   {kFru, 5},     {kText7, 5}, {kText5, 6}, {kFru, 6},   {kText7, 6},
           {kFru, 7},     {kFru, 8},     {kFru, 9},   {kFru, 10}})
    r.push_back({k, i, 0x20});
  struct Power {
    uint32_t address;
    std::vector<uint32_t> links, bays;
  };
  // The links are the non-zero neighbours from the enclosure list, and the bays are the occupied
  // ones from the summary. An empty bay must not be added, because its reads are refused and the
  // size test demands success. Enclosure 0x30 contributes 1 + 2 + 7 + 8 = 18 reads.
  for (const Power& p : {Power{0x30, {0x20, 0x32}, {1, 2, 3, 5}}, Power{0x32, {0x30}, {1, 2, 4}}}) {
    r.push_back({kAttr, 3, p.address});
    for (uint32_t l : p.links) r.push_back({kAttr, 3, l});
    for (auto [k, i] : std::vector<std::pair<uint32_t, uint32_t>>{{kPower, 0},
                                                                  {kAttr, 6},
                                                                  {kFru, 11},
                                                                  {kText5, 12},
                                                                  {kFru, 12},
                                                                  {kText7, 12},
                                                                  {kSummary, 0}})
      r.push_back({k, i, p.address});
    // A supply's text record has index 12 + bay, since 12 itself is the enclosure's; its status
    // record has the bay number as index. Bay 3 is thus text 15 and supply 3.
    for (uint32_t b : p.bays) {
      r.push_back({kText7, 12 + b, p.address});
      r.push_back({kSupply, b, p.address});
    }
  }
  return r;
}

// JSON has no hex numbers, so addresses are decimal here: 32 is 0x20, 48 is 0x30, 176 is 0xB0.
// Both supplies have the same non-zero values, so that the failed one reading zero can only come
// from its state.
const char* kFuseRack = R"({
  "self": {"enclosure": 32, "busAddress": 176},
  "enclosures": [
    {"role": "server", "address": 32, "typeCode": 2, "group": 1, "name": "S",
     "fusesBlown": [3, 11, 17, 20], "networkLinks": {"A": true, "B": false}},
    {"role": "power", "address": 48, "typeCode": 3, "group": 1, "name": "P",
     "powerStatus": {"byte15": 0, "byte16": 18},
     "supplies": [
       {"bay": 2, "valueA": 200000, "valueB": 12345, "factor": 1500,
        "levelA": {"value": 40, "degraded": 50, "failed": 60},
        "levelB": {"value": 30, "degraded": 45, "failed": 55},
        "revision": "1.25", "degraded": true},
       {"bay": 3, "valueA": 200000, "valueB": 12345, "factor": 1500, "failed": true}]}
  ]
})";

}  // namespace

TEST(SimBytes, EveryReadOfAFullPollSucceedsAndWritesExactlyItsSize) {
  for (const ReadKey& k : FullPollReads()) {
    SCOPED_TRACE("kind " + std::to_string(k.kind) + " index " + std::to_string(k.index) +
                 " address " + std::to_string(k.address));
    uint32_t size = SizeOf(k.kind);
    // The two buffers start with different fillers. A byte inside the size that the read skipped
    // would differ between them, and one written beyond it would damage the 64 guard bytes.
    std::vector<uint8_t> a(size + 64, 0xAA), b(size + 64, 0x55);
    // The command has to fit the kind; a mismatch is refused as an invalid parameter.
    ASSERT_EQ(ipmb_get_data_ex(CommandOf(k.kind), k.address, k.index, k.kind, a.data(), 0), 0u);
    ASSERT_EQ(ipmb_get_data_ex(CommandOf(k.kind), k.address, k.index, k.kind, b.data(), 0), 0u);
    for (uint32_t i = size; i < size + 64; ++i) {
      ASSERT_EQ(a[i], 0xAA) << "written past the kind's size at " << i;
      ASSERT_EQ(b[i], 0x55) << "written past the kind's size at " << i;
    }
    // Every byte within the size is written, whatever the buffer held before.
    EXPECT_TRUE(std::equal(a.begin(), a.begin() + size, b.begin()));
  }
}

TEST(SimBytes, EnclosureListEntries) {
  struct Entry {
    uint32_t address, type, link2, link1, rev13, rev14, group;
    std::string name;  // as 16 bytes
  };
  const std::vector<Entry> want = {
      {0x20, 2, 0x32, 0x30, 0x81, 0x25, 4, std::string("BLENC-01") + std::string(8, '\0')},
      {0x30, 3, 0x32, 0x20, 0x82, 0x05, 4, std::string("PWR-ENC-A") + std::string(7, '\0')},
      {0x32, 3, 0x00, 0x30, 0x82, 0x05, 4, "PWR-ENCLOSURE-B2"},  // fills all 16 bytes
      {0x40, 3, 0x00, 0x00, 0x82, 0x05, 5, std::string("PWR-ENC-C") + std::string(7, '\0')},
  };
  uint32_t status = 1;
  auto list = Read(kList, 0, 0, &status);
  ASSERT_EQ(status, 0u);
  ASSERT_EQ(U32(list, 12), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    // Entries are 32 bytes long and start at 16, so the third begins at 80. Their 16-bit fields
    // lie on odd offsets, and the second link comes before the first.
    size_t e = 16 + 32 * i;
    EXPECT_EQ(U16(list, e + 5), want[i].type);
    EXPECT_EQ(U16(list, e + 7), want[i].address);
    EXPECT_EQ(U16(list, e + 9), want[i].link2);
    EXPECT_EQ(U16(list, e + 11), want[i].link1);
    EXPECT_EQ(list[e + 13], want[i].rev13);
    EXPECT_EQ(list[e + 14], want[i].rev14);
    EXPECT_EQ(list[e + 15], want[i].group);
    // Compares all 16 bytes, since a name of full length has no terminator and a shorter one must
    // be padded with zeros.
    EXPECT_EQ(std::string(list.begin() + long(e) + 16, list.begin() + long(e) + 32), want[i].name);
  }
  // Four entries end at byte 144; the unused ones up to 400 must be zero.
  for (size_t i = 16 + 32 * want.size(); i < 400; ++i) ASSERT_EQ(list[i], 0) << i;
  EXPECT_EQ(is_server_enclosure(2), 1u);
  EXPECT_EQ(is_server_enclosure(3), 0u);
  // The low half is 2, the server type, so this passes only if the whole 32-bit value is compared.
  EXPECT_EQ(is_server_enclosure(0x10002), 0u);
}

TEST(SimBytes, SummaryBayEntries) {
  struct Case {
    uint32_t address, bays;
    std::set<uint32_t> occupied;
  };
  for (const Case& c : {Case{0x20, 8, {1, 2, 3, 5}}, Case{0x30, 6, {1, 2, 3, 5}},
                        Case{0x32, 6, {1, 2, 4}}, Case{0x40, 6, {1}}}) {
    SCOPED_TRACE(c.address);
    uint32_t status = 1;
    auto s = Read(kSummary, 0, c.address, &status);
    ASSERT_EQ(status, 0u);
    EXPECT_EQ(U32(s, 12), c.bays);
    // Bay entries are 5 bytes long, the first at 19, so bay 5 is at 39. All 15 entries are
    // checked, so those above the enclosure's bay count must read as vacant too.
    for (uint32_t b = 1; b <= 15; ++b)
      EXPECT_EQ(U16(s, 19 + 5 * (b - 1)) != 0, c.occupied.count(b) == 1) << b;
  }
  // The agent's own bay, (bus address - 0xB0) / 2 + 1, is an occupied blade bay.
  uint16_t enclosure = 0;
  uint8_t bus = 0;
  ASSERT_EQ(whoami(&enclosure, &bus), 0u);
  EXPECT_EQ(enclosure, 0x20);
  auto s = Read(kSummary, 0, enclosure);
  // The halved difference is already the bay number less one, so it serves as entry index
  // directly: bus address 0xB4 gives 2, which is bay 3 at offset 29.
  EXPECT_NE(U16(s, 19 + 5 * ((bus - 0xB0) / 2)), 0u);
}

TEST(SimBytes, EnclosureAndPowerStatus) {
  // The last byte holds the two network links, and 3 means both bits are set; the zeros before it
  // mean no blown fuse.
  auto status = Read(kStatus, 0, 0x20);
  EXPECT_EQ(std::vector<uint8_t>(status.begin() + 15, status.end()),
            (std::vector<uint8_t>{0, 0, 0, 0, 3}));

  ASSERT_EQ(sim_load_text(kFuseRack), 0u);
  // Eight fuses to a byte explains fuses 3 and 11, but would put fuse 20 at byte 17 bit 3. From
  // fuse 17 on the layout is different, so the positions cannot come from one division by eight.
  status = Read(kStatus, 0, 32);
  // fuse 3: byte 15 bit 2; fuse 11: byte 16 bit 2; fuse 17: byte 17 bit 0; fuse 20:
  // byte 18 bit 1; side A linked only: byte 19 bit 1.
  EXPECT_EQ(std::vector<uint8_t>(status.begin() + 15, status.end()),
            (std::vector<uint8_t>{4, 4, 1, 2, 2}));
  auto power = Read(kPower, 0, 48);
  EXPECT_EQ(power[15], 0);
  // The configured 18 arrives unchanged as 0x12.
  EXPECT_EQ(power[16], 0x12);
}

TEST(SimBytes, SupplyStatus) {
  ASSERT_EQ(sim_load_text(kFuseRack), 0u);
  uint32_t status = 1;
  auto s = Read(kSupply, 2, 48, &status);
  ASSERT_EQ(status, 0u);
  // Values are three bytes wide, low byte first. Value A follows at 16: 200000 is 0x030D40, hence
  // 40 0D 03.
  EXPECT_EQ(U24(s, 13), 12345u);  // value B
  EXPECT_EQ(std::vector<uint8_t>(s.begin() + 16, s.begin() + 19),
            (std::vector<uint8_t>{0x40, 0x0D, 0x03}));
  EXPECT_EQ(U16(s, 22), 1500u);  // factor R
  // Each level takes three bytes in the order value, degraded limit, failed limit, with level A
  // before level B.
  EXPECT_EQ(std::vector<uint8_t>(s.begin() + 24, s.begin() + 30),
            (std::vector<uint8_t>{40, 50, 60, 30, 45, 55}));
  EXPECT_EQ(s[30], 0x40);  // degraded
  // Revision "1.25" is split into 1 in the low seven bits and the digits 25 as hex 0x25 in the
  // next byte. The top bit is masked out and not checked here.
  EXPECT_EQ(s[31] & 0x7F, 1);
  EXPECT_EQ(s[32], 0x25);
  auto failed = Read(kSupply, 3, 48, &status);
  ASSERT_EQ(status, 0u);
  EXPECT_EQ(failed[30], 0x04);
  EXPECT_EQ(U24(failed, 13), 0u);  // a failed supply delivers nothing
  EXPECT_EQ(U24(failed, 16), 0u);
  Read(kSupply, 1, 48, &status);
  EXPECT_EQ(status, SIM_STATUS_NOT_FOUND);  // empty bay
}

TEST(SimBytes, Attributes) {
  struct Case {
    uint32_t address, index;
    std::string text;
  };
  // An empty text is still a successful read, unlike an index that does not exist. The name of
  // 0x32 is empty here although its list entry carries one, so the two are separate sources.
  for (const Case& c : {Case{0x20, 2, "RACK-0042"}, Case{0x20, 3, "Blade Enclosure 1"},
                        Case{0x20, 4, "blade-host-03"}, Case{0x20, 5, "DC-East Row 4"},
                        Case{0x32, 3, ""}, Case{0x30, 2, ""}}) {
    SCOPED_TRACE(std::to_string(c.address) + "/" + std::to_string(c.index));
    uint32_t status = 1;
    auto a = Read(kAttr, c.index, c.address, &status);
    ASSERT_EQ(status, 0u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(a.data() + 12)), c.text);
    // The text field runs from 12 to 111 and is zero after the text: for the nine characters of
    // "RACK-0042", from byte 21 on.
    for (size_t i = 12 + c.text.size(); i < 112; ++i) ASSERT_EQ(a[i], 0) << i;
  }
  // This attribute is a single byte, not text.
  EXPECT_EQ(Read(kAttr, 6, 0x20)[12], 1);
  uint32_t status = 0;
  Read(kAttr, 7, 0x20, &status);
  EXPECT_EQ(status, SIM_STATUS_NOT_FOUND);
}

TEST(SimBytes, TextRecordStringsAtThePositionsTheAgentUses) {
  struct Case {
    uint32_t kind, index, address;
    std::vector<std::pair<size_t, std::string>> strings;
  };
  // The first number of each pair is the string's position in the record, counted from 0.
  // Positions that are not listed go unchecked.
  const std::vector<Case> cases = {
      {kText7, 2, 0x20, {{1, "Blade Enclosure BE-8"}, {2, "BE8-0001-R"}}},
      {kFru,
       2,
       0x20,
       {{1, "Signal Backplane"},
        {2, "SB0001X"},
        {3, "RK2150-R01"},
        {5, "0x4131"},
        {6, "0x05b03b07"}}},
      {kText5, 147, 0x20, {{0, "RK2201-R21"}, {1, "SRX4420ABC"}, {4, ""}}},
      {kText7, 147, 0x20, {{2, "RB20-0147-A"}}},
      {kText7, 5, 0x20, {{1, "GbE Switch B"}, {2, "GBE-SW-B"}, {4, "NSB5000X1"}}},
      {kText5, 6, 0x20, {{0, "NS-A-500"}, {1, "NSA5000X7"}}},
      {kFru, 1, 0x20, {{1, "Management Processor"}}},
      {kText7, 12, 0x30, {{1, "Power Enclosure PE-3000"}}},
      {kFru, 12, 0x32, {{4, "PB-REV-C"}}},
      {kText7, 15, 0x30, {{2, "PS3000-AC"}, {4, "PSA1000103"}}},  // supply of bay 3
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.kind) + "/" + std::to_string(c.index) + " at " +
                 std::to_string(c.address));
    uint32_t status = 1;
    auto data = Read(c.kind, c.index, c.address, &status);
    ASSERT_EQ(status, 0u);
    int32_t result = -1;
    auto strings = Strings(data, c.kind, &result);
    // A record of kind kText5 yields five strings, the other two kinds seven. Checking this first
    // also guards the lookups by position below.
    ASSERT_EQ(result, c.kind == kText5 ? 5 : 7);
    for (const auto& [pos, text] : c.strings) EXPECT_EQ(strings.at(pos), text) << "string " << pos;
  }
  // With the 12 + bay rule, 16 asks for bay 4 and 18 for bay 6; the summary shows both as vacant.
  uint32_t status = 0;
  Read(kText7, 16, 0x30, &status);  // bay 4 holds no supply
  EXPECT_EQ(status, SIM_STATUS_NOT_FOUND);
  Read(kText7, 18, 0x30, &status);  // bay 6: a supply on the shelf
  EXPECT_EQ(status, SIM_STATUS_NOT_FOUND);
}

TEST(SimBytes, Text5ChassisNumbersResolveFromTheBiasedWord) {
  struct Case {
    uint32_t index, address, v1, v2, v3;
  };
  for (const Case& c :
       {Case{2, 0x20, 2, 8, 1}, Case{147, 0x20, 1, 8, 3}, Case{12, 0x30, 3, 6, 1}}) {
    SCOPED_TRACE(c.index);
    auto d = Read(kText5, c.index, c.address);
    uint32_t w = U32(d, 279);
    ASSERT_NE(w, 0u);
    // The word is an offset from byte 16 with 0x10000000 added: 0x10000064 would give 16 + 100 =
    // 116, with the three numbers at 117, 119 and 121. The signed cast makes a word below the bias
    // a negative offset, which the next check then catches instead of a huge position.
    int64_t pos = 16 + int64_t(int32_t(w - 0x10000000u));
    ASSERT_GE(pos, 0);
    ASSERT_LE(pos + 6, 311);
    EXPECT_EQ(U16(d, size_t(pos) + 1), c.v1);
    EXPECT_EQ(U16(d, size_t(pos) + 3), c.v2);
    EXPECT_EQ(U16(d, size_t(pos) + 5), c.v3);
    EXPECT_EQ(Strings(d, kText5).size(), 5u);  // the block does not disturb the strings
  }
  EXPECT_EQ(U32(Read(kText5, 5, 0x20), 279), 0u);  // no chassis numbers: no position
}

TEST(SimBytes, RefusedReadsLeaveTheBufferAlone) {
  struct Case {
    uint32_t command, address, index, kind, status;
  };
  // Each row spoils one thing. Supply 3 at 0x30 exists, so only its command is wrong; address 0
  // suits the list but is no device for a summary. An occupied-range bay without supply (4) and
  // one beyond the six bays (7) are refused alike.
  const std::vector<Case> cases = {
      {0x44, 0x30, 3, kSupply, SIM_STATUS_INVALID_PARAMETER},  // wrong command for the kind
      {0x48, 0x20, 0, 6, SIM_STATUS_INVALID_PARAMETER},        // no such kind
      {0x44, 0x20, 0, kList, SIM_STATUS_INVALID_PARAMETER},    // the list is asked with address 0
      {0x44, 0x99, 0, kSummary, SIM_STATUS_NO_DEVICE},
      {0x44, 0, 0, kSummary, SIM_STATUS_NO_DEVICE},
      {0x42, 0x20, 77, kFru, SIM_STATUS_NOT_FOUND},
      {0x48, 0x20, 0, kPower, SIM_STATUS_NOT_FOUND},   // a server enclosure has no power status
      {0x48, 0x30, 0, kStatus, SIM_STATUS_NOT_FOUND},  // a power enclosure has no enclosure status
      {0x48, 0x30, 7, kSupply, SIM_STATUS_NOT_FOUND},
      {0x48, 0x30, 4, kSupply, SIM_STATUS_NOT_FOUND},
      {0x44, 0x20, 1, kSummary, SIM_STATUS_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.kind) + "/" + std::to_string(c.index) + " at " +
                 std::to_string(c.address));
    // The buffer is as large as the enclosure list and is compared whole, so even a partial write
    // before the refusal would show.
    std::vector<uint8_t> buf(400, 0xAA);
    EXPECT_EQ(ipmb_get_data_ex(c.command, c.address, c.index, c.kind, buf.data(), 0), c.status);
    EXPECT_EQ(buf, std::vector<uint8_t>(400, 0xAA));
  }
  // Command, address and kind are valid here, which leaves the null buffer as the reason for the
  // refusal.
  EXPECT_EQ(ipmb_get_data_ex(0x44, 0, 0, kList, nullptr, 0), SIM_STATUS_INVALID_PARAMETER);
}
