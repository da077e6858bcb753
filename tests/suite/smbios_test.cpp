// SMBIOS access of the utility library: the fixture dump read as dmidecode reads it, the
// raw and 2.x forms, and damaged tables that must give "not found" rather than a read
// past the table.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "ovsrvutl.h"
#include "test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Offsets in the fixture's table (the file from offset 32), checked by FixtureLayout.
constexpr size_t kTableOffset = 32;
// Each structure runs up to the double NUL that ends its strings, and the next one follows at
// once. Type 204 at 0x87 has 10 formatted bytes, 12 bytes for "Enclosure A" with its NUL and one
// more NUL at 0x9D, so type 127 starts at 0x9E. The damage cases cut and patch by these offsets,
// so a changed fixture needs new ones.
constexpr size_t kType1 = 0x00;
constexpr size_t kType11 = 0x5A;
constexpr size_t kType204 = 0x87;
constexpr size_t kType127 = 0x9E;
constexpr size_t kTableLength = 0xA4;

std::string FixturePath() {
  return std::string(RACK_SUITE_FIXTURE_DIR) + "/smbios_blade.bin";
}

// A file that cannot be opened gives no bytes, which SetUp then reports as a wrong size.
Bytes ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class SmbiosTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fixture_ = ReadBytes(FixturePath());
    // The size is 32 + 0xA4 = 196 bytes. This failure is fatal, so no test body goes on to index a
    // short vector by the fixed offsets.
    ASSERT_EQ(fixture_.size(), kTableOffset + kTableLength) << FixturePath();
  }
  // The environment belongs to the whole process, so a path left here would reach the tests that
  // run later.
  void TearDown() override { ::unsetenv("RACKAGENT_SMBIOS"); }

  // Points RACKAGENT_SMBIOS at a file of these bytes and reads it.
  DWORD Load(const Bytes& bytes) {
    std::string path = root_.path() + "/smbios" + std::to_string(files_++) + ".bin";
    // The temporary stream is closed at the end of this statement, so the bytes are in the file
    // before InitSMBIOS runs.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    ::setenv("RACKAGENT_SMBIOS", path.c_str(), 1);
    return InitSMBIOS();
  }
  Bytes Table() const { return Bytes(fixture_.begin() + kTableOffset, fixture_.end()); }

  // Null means either no such structure or no such string; a case that expects null for a string
  // relies on the structure being present.
  static const char* String(DWORD type, DWORD number) {
    BYTE* p = nullptr;
    if (!SmbGetRecordByType(type, 0, &p)) return nullptr;
    return SmbGetStringByNumber(p, number);
  }

  racktest::TempRoot root_;
  Bytes fixture_;
  int files_ = 0;
};

TEST_F(SmbiosTest, FixtureLayout) {
  const Bytes t = Table();
  EXPECT_EQ(t[kType1], 1);
  EXPECT_EQ(t[kType11], 11);
  EXPECT_EQ(t[kType204], 204);
  EXPECT_EQ(t[kType127], 127);
}

TEST_F(SmbiosTest, GeneratorWritesTheCommittedFixture) {
  std::string out = root_.path() + "/generated.bin";
  std::string log;
  ASSERT_EQ(
      racktest::RunProcess({racktest::BinDir() + "/make_smbios_fixture", out}, {}, 30000, &log), 0)
      << log;
  // The comparison is byte for byte, so the generator's output must not vary from run to run.
  EXPECT_EQ(ReadBytes(out), fixture_) << "regenerate tests/suite/fixtures/smbios_blade.bin";
}

TEST_F(SmbiosTest, DumpRawAndLegacyFormsReadAlike) {
  // The 2.x form: a 31-byte "_SM_" entry point with its "_DMI_" part, table at 32.
  Bytes legacy(32, 0);
  std::memcpy(legacy.data(), "_SM_", 4);
  legacy[5] = 0x1F;
  legacy[6] = 2, legacy[7] = 8;
  std::memcpy(legacy.data() + 0x10, "_DMI_", 5);
  // The length field has 16 bits; 0xA4 fits the low byte and the high one at 0x17 stays 0.
  // Likewise the 32-bit address at 0x18 needs only its first byte for 32.
  legacy[0x16] = static_cast<uint8_t>(kTableLength);
  legacy[0x18] = 32;
  legacy[0x1C] = 4;  // four structures
  const Bytes table = Table();
  legacy.insert(legacy.end(), table.begin(), table.end());

  // The raw form has no entry point: its first byte is already the type byte of the first
  // structure.
  const std::pair<const char*, const Bytes*> forms[] = {
      {"dump", &fixture_}, {"raw", &table}, {"2.x dump", &legacy}};
  for (const auto& [name, form] : forms) {
    SCOPED_TRACE(name);
    ASSERT_EQ(Load(*form), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_NE(IsSMBIOSAvailable(), 0u);
    BYTE* p = nullptr;
    ASSERT_NE(SmbGetRecordByType(1, 0, &p), 0u);
    EXPECT_EQ(p[0], 1);
    // 0x1B is 27 formatted bytes, so the string set starts at p + 27.
    EXPECT_EQ(p[1], 0x1B);
    // p[7] holds the number of a string, not its text; here it is 4.
    EXPECT_STREQ(SmbGetStringByNumber(p, p[7]), "RKA8675309");
    // The UUID takes offsets 8 to 23; its first and last bytes are checked.
    EXPECT_EQ(p[8], 0x33);
    EXPECT_EQ(p[23], 0xFF);
    ASSERT_NE(SmbGetRecordByType(204, 0, &p), 0u);
    EXPECT_EQ(p[1], 10);
    EXPECT_EQ(p[8], 10);
    EXPECT_EQ(p[9], 0x02);
    EXPECT_STREQ(String(11, 2), "Product ID: 0123456789");
    // Instances count from 0. A failed lookup must also clear p, so that a caller does not go on
    // with the structure found before.
    EXPECT_EQ(SmbGetRecordByType(1, 1, &p), 0u);  // one instance only
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(SmbGetRecordByType(2, 0, &p), 0u);
  }
}

TEST_F(SmbiosTest, StringNumbersBeyondTheSetGiveNull) {
  ASSERT_EQ(Load(fixture_), static_cast<DWORD>(ERROR_SUCCESS));
  struct Case {
    DWORD type;
    DWORD number;
    const char* expected;  // null: no string
  };
  // Strings count from 1, and 0 stands for "no string". Type 1 has six, so 6 is its last hit and 7
  // its first miss; the huge number checks that the search ends at the double NUL.
  const Case cases[] = {
      {1, 1, "Rackagent Test Works"},
      {1, 6, "Blade"},
      {1, 7, nullptr},
      {1, 0, nullptr},
      {1, 0xFFFFFFFFu, nullptr},
      {11, 3, "Rack slot 3"},
      {11, 4, nullptr},
      {204, 1, "Enclosure A"},
      {204, 2, nullptr},
      {127, 1, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + "/" + std::to_string(c.number));
    const char* s = String(c.type, c.number);
    if (c.expected == nullptr)
      EXPECT_EQ(s, nullptr);
    else
      EXPECT_STREQ(s, c.expected);
  }
  // Pointers that are not structures handed out.
  BYTE* p = nullptr;
  ASSERT_NE(SmbGetRecordByType(1, 0, &p), 0u);
  // These bytes look like a type 1 header, but they lie on the stack. The lookup must refuse them
  // by address, as it must p + 1, which is inside the table but starts no structure.
  BYTE outside[64] = {1, 0x1B, 0, 1};
  EXPECT_EQ(SmbGetStringByNumber(p + 1, 1), nullptr);
  EXPECT_EQ(SmbGetStringByNumber(outside, 1), nullptr);
  EXPECT_EQ(SmbGetStringByNumber(nullptr, 1), nullptr);
  EXPECT_EQ(SmbGetRecordByType(1, 0, nullptr), 0u);
}

TEST_F(SmbiosTest, DamagedTablesEndTheWalkWithoutReadingPastIt) {
  // Both helpers take their bytes by value, so the shared table stays whole for the next case.
  auto cut = [](Bytes b, size_t n) {
    b.resize(n);
    return b;
  };
  auto set = [](Bytes b, size_t at, uint8_t v) {
    b[at] = v;
    return b;
  };
  // Writes the table size at 0x0C and the 64-bit address at 0x10, low byte first: 0xFFFF becomes
  // FF FF 00 00.
  auto withEntry = [this](uint32_t address, uint32_t maxSize) {
    Bytes b = fixture_;
    for (int i = 0; i < 4; ++i) b[0x0C + i] = static_cast<uint8_t>(maxSize >> (8 * i));
    // The upper four address bytes are set to 0 directly, because shifting a 32-bit value by 32 or
    // more is undefined.
    for (int i = 0; i < 8; ++i) b[0x10 + i] = i < 4 ? static_cast<uint8_t>(address >> (8 * i)) : 0;
    return b;
  };
  const Bytes t = Table();
  // The double NUL of type 1 replaced: its strings run on into type 11 and never end.
  Bytes runOn = cut(t, kType11);
  runOn[kType11 - 1] = 'x';
  runOn[kType11 - 2] = 'x';
  struct Case {
    const char* what;
    Bytes file;
    bool available;
    bool type1, type11, type204;
  };
  // In each row "available" equals type1: the table counts once its first structure is whole, and
  // later damage hides the damaged structure and those behind it. A length of 0xFF at 0x87 would
  // end at 0x186, far past the cut at 0x9E. A size of 0x8B leaves only the header of type 204,
  // while 0xFFFF is held to the bytes the file has.
  const Case cases[] = {
      {"cut inside type 11's formatted area", cut(t, kType11 + 3), true, true, false, false},
      {"cut inside type 1's strings", cut(t, 0x40), false, false, false, false},
      {"cut inside a header", cut(t, 2), false, false, false, false},
      {"type 11's length byte 3", set(t, kType11 + 1, 3), true, true, false, false},
      {"type 1's length byte 0", set(t, kType1 + 1, 0), false, false, false, false},
      {"type 204's formatted area past the end", set(cut(t, kType127), kType204 + 1, 0xFF), true,
       true, true, false},
      {"type 204 without its double NUL", cut(t, kType204 + 10 + 12), true, true, true, false},
      {"strings that never end", runOn, false, false, false, false},
      {"table address past the file", withEntry(0x1000, kTableLength), false, false, false, false},
      {"table size past the file", withEntry(32, 0xFFFF), true, true, true, true},
      {"table size that cuts type 204", withEntry(32, kType204 + 4), true, true, true, false},
      {"entry point only", cut(fixture_, 24), false, false, false, false},
      {"empty file", {}, false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DWORD status = Load(c.file);
    EXPECT_EQ(status == ERROR_SUCCESS, c.available) << status;
    EXPECT_EQ(IsSMBIOSAvailable() != 0, c.available);
    BYTE* p = nullptr;
    EXPECT_EQ(SmbGetRecordByType(1, 0, &p) != 0, c.type1);
    EXPECT_EQ(SmbGetRecordByType(11, 0, &p) != 0, c.type11);
    EXPECT_EQ(SmbGetRecordByType(204, 0, &p) != 0, c.type204);
  }
}

TEST_F(SmbiosTest, MissingFileAndShortStructuresAreSafe) {
  ::setenv("RACKAGENT_SMBIOS", (root_.path() + "/absent.bin").c_str(), 1);
  // A failed load must also leave nothing available from a table that an earlier test may have
  // loaded in this process.
  EXPECT_EQ(InitSMBIOS(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(IsSMBIOSAvailable(), 0u);

  // An SMBIOS 2.0 type 1 of 8 bytes, last in its table: a reader of the 2.1 UUID offset
  // still stays in the buffer and reads zeros past the table.
  Bytes shortType1 = {1, 8, 0, 1, 0, 0, 0, 1, 'S', 'N', 0, 0};
  ASSERT_EQ(Load(shortType1), static_cast<DWORD>(ERROR_SUCCESS));
  BYTE* p = nullptr;
  ASSERT_NE(SmbGetRecordByType(1, 0, &p), 0u);
  // p[7] is 1, and with 8 formatted bytes the first string starts at p + 8.
  EXPECT_STREQ(SmbGetStringByNumber(p, p[7]), "SN");
  unsigned sum = 0;
  // Reads p[12] to p[255], so at least 244 zero bytes must follow this 12-byte table in memory.
  for (int i = static_cast<int>(shortType1.size()); i < 256; ++i) sum += p[i];
  EXPECT_EQ(sum, 0u);
}

TEST_F(SmbiosTest, PointersOfAnEarlierTableStayValid) {
  ASSERT_EQ(Load(fixture_), static_cast<DWORD>(ERROR_SUCCESS));
  BYTE* first = nullptr;
  ASSERT_NE(SmbGetRecordByType(1, 0, &first), 0u);
  Bytes other = Table();
  other[kType1 + 0x1B] = 'r';  // another manufacturer: a different table
  ASSERT_EQ(Load(other), static_cast<DWORD>(ERROR_SUCCESS));
  // The other table is the current one now, yet a structure of the first must still be recognised
  // and its strings found.
  EXPECT_STREQ(SmbGetStringByNumber(first, 4), "RKA8675309");
  ASSERT_EQ(Load(fixture_), static_cast<DWORD>(ERROR_SUCCESS));
  BYTE* again = nullptr;
  ASSERT_NE(SmbGetRecordByType(1, 0, &again), 0u);
  EXPECT_EQ(again, first);  // an unchanged table is not kept twice
}

// What `dmidecode --from-dump` prints for the fixture, field by field.
std::string Dmidecode(const std::string& file) {
  for (const char* exe : {"/usr/sbin/dmidecode", "/sbin/dmidecode", "/usr/bin/dmidecode"}) {
    if (::access(exe, X_OK) != 0) continue;
    std::string out;
    // The checks here do not end the function, since the ASSERT macros of gtest work only in
    // functions that return void.
    EXPECT_EQ(racktest::RunProcess({exe, "--from-dump", file}, {}, 30000, &out), 0) << out;
    return out;
  }
  ADD_FAILURE() << "dmidecode is not installed (scripts/setup-deps.sh installs it)";
  return {};
}

std::map<std::string, std::string> Fields(const std::string& text) {
  std::map<std::string, std::string> fields;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // Skips blank lines, headings without a leading tab and lines that carry no value.
    size_t b = line.find_first_not_of('\t');
    // The first ": " splits the line, so a tab and "String 2: Product ID: 0123456789" give the key
    // "String 2" and keep the second colon in the value. When a key repeats, the last line wins.
    size_t colon = line.find(": ");
    if (b == std::string::npos || b == 0 || colon == std::string::npos) continue;
    fields[line.substr(b, colon - b)] = line.substr(colon + 2);
  }
  return fields;
}

TEST_F(SmbiosTest, MatchesWhatDmidecodePrints) {
  auto fields = Fields(Dmidecode(FixturePath()));
  ASSERT_EQ(Load(fixture_), static_cast<DWORD>(ERROR_SUCCESS));
  BYTE* p = nullptr;
  ASSERT_NE(SmbGetRecordByType(1, 0, &p), 0u);
  // Checked first because comparing a std::string with a null pointer is undefined.
  ASSERT_NE(SmbGetStringByNumber(p, p[7]), nullptr);
  EXPECT_EQ(fields["Serial Number"], SmbGetStringByNumber(p, p[7]));

  // From SMBIOS 2.6 on the first three UUID fields are stored little-endian.
  char uuid[40];
  const BYTE* u = p + 8;
  // u[0], which is 0x33, is printed fourth, so the first group ends in "33"; the last eight bytes
  // keep their stored order.
  std::snprintf(uuid, sizeof uuid,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", u[3], u[2],
                u[1], u[0], u[5], u[4], u[7], u[6], u[8], u[9], u[10], u[11], u[12], u[13], u[14],
                u[15]);
  std::string printed = fields["UUID"];
  for (char& c : printed) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(printed, uuid);

  ASSERT_NE(SmbGetRecordByType(11, 0, &p), 0u);
  ASSERT_EQ(p[4], 3);
  for (DWORD n = 1; n <= p[4]; ++n) {
    SCOPED_TRACE(n);
    ASSERT_NE(SmbGetStringByNumber(p, n), nullptr);
    EXPECT_EQ(fields["String " + std::to_string(n)], SmbGetStringByNumber(p, n));
  }
}

}  // namespace
