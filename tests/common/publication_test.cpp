// The inventory (rackctl show, rack-exporter) and rack-snmp's snapshot take the same
// records from an area that holds values no agent writes, and each says in its own way
// what it left out; an area that cannot be read is a problem of the inventory and fails
// the snapshot.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "data_areas.h"
#include "inventory.h"
#include "rack_platform.h"
#include "rack_platform_test.h"
#include "rack_view.h"
#include "table_records.h"
#include "test_support.h"

namespace {

constexpr const char* kFuses = "SYSTEM\\OrvaneServer\\Rack\\CommonEnclosureFuse";
constexpr size_t kFuseSize = sizeof(CommonEnclosureFuseRecord);

void Put(const char* path, const std::string& name, const std::vector<BYTE>& data,
         DWORD type = REG_BINARY) {
  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyA(HKEY_LOCAL_MACHINE, path, &key));
  ASSERT_EQ(ERROR_SUCCESS,
            RegSetValueExA(key, name.c_str(), 0, type, data.data(), DWORD(data.size())));
  RegCloseKey(key);
}

// A fuse record whose first byte tells it apart.
std::vector<BYTE> Fuse(BYTE mark) {
  std::vector<BYTE> record(kFuseSize, 0);
  record[0] = mark;
  return record;
}

TEST(PublicationReaders, TakeTheSameRecordsAndLeaveOutTheRest) {
  racktest::TempRoot root;
  struct Value {
    std::string name;
    std::vector<BYTE> data;
    DWORD type;
    const char* why;  // the inventory's problem, null for a record
  };
  const std::vector<Value> values = {
      {"CommonEnclosureFuse004", Fuse(4), REG_BINARY, nullptr},
      {std::string(300, 'F'), Fuse(9), REG_BINARY, "not a record value of this area"},
      {"commonenclosurefuse001", Fuse(1), REG_BINARY, nullptr},  // the word in any case
      {"CommonEnclosureFuse00a", Fuse(9), REG_BINARY, "not a record value of this area"},
      {"CommonEnclosureFuse0001", Fuse(9), REG_BINARY, "not a record value of this area"},
      {"CommonEnclosureFuse002", std::vector<BYTE>(5000, 9), REG_BINARY,
       "expected 248 bytes of REG_BINARY, found 5000 bytes of type 3"},
      {"CommonEnclosureFuse003", Fuse(9), REG_DWORD,
       "expected 248 bytes of REG_BINARY, found 248 bytes of type 4"},
      {"CommonEnclosureFuse005", Fuse(9), REG_BINARY, nullptr},
      {"CommonEnclosureFuse005", Fuse(5), REG_BINARY, nullptr},  // the last write holds
  };
  for (const Value& v : values) Put(kFuses, v.name, v.data, v.type);

  rackinv::Inventory inventory;
  std::string error;
  ASSERT_EQ(ERROR_SUCCESS, rackinv::ReadInventory(&inventory, &error)) << error;
  const rackinv::Json& fuses = inventory.tables["CommonEnclosureFuse"];
  std::vector<std::string> taken;
  for (const rackinv::Json& record : fuses) taken.push_back(record["value"]);
  EXPECT_EQ((std::vector<std::string>{"commonenclosurefuse001", "CommonEnclosureFuse004",
                                      "CommonEnclosureFuse005"}),
            taken);
  size_t leftOut = 0;
  for (const Value& v : values) {
    if (v.why == nullptr) continue;
    ++leftOut;
    bool named = false;
    for (const rackinv::Json& p : inventory.problems)
      named = named || (p["value"] == v.name && p["message"] == v.why);
    EXPECT_TRUE(named) << v.name.substr(0, 40) << ": " << inventory.problems.dump();
  }

  racksnmp::Snapshot snapshot;
  ASSERT_EQ(0, racksnmp::ReadSnapshot(&snapshot));
  EXPECT_TRUE(snapshot.published);
  EXPECT_EQ((std::vector<std::vector<uint8_t>>{Fuse(1), Fuse(4), Fuse(5)}),
            snapshot.records["CommonEnclosureFuse"]);
  // MibStats and SoftwareRevisions were never written: left out as well.
  EXPECT_EQ(leftOut + 2, snapshot.skipped);
}

TEST(PublicationReaders, AnAreaThatCannotBeReadIsAProblemOrAFailedSnapshot) {
  racktest::TempRoot root;
  // Every area is there, so the one that cannot be read is the inventory's first failure.
  for (const RecordLayout& layout : kRecordLayouts) {
    HKEY key = nullptr;
    ASSERT_EQ(
        ERROR_SUCCESS,
        RegCreateKeyA(HKEY_LOCAL_MACHINE,
                      (std::string("SYSTEM\\OrvaneServer\\Rack\\") + layout.word).c_str(), &key));
    RegCloseKey(key);
  }
  Put(kFuses, "CommonEnclosureFuse000", Fuse(0));
  Put("SYSTEM\\OrvaneServer\\Rack\\PowerSupply", "Other", {1});
  ASSERT_TRUE(rackplat::FailPointsSet("RegEnumValue:SYSTEM\\OrvaneServer\\Rack\\PowerSupply=" +
                                      std::to_string(ERROR_REGISTRY_IO_FAILED)));
  rackinv::Inventory inventory;
  std::string error;
  ASSERT_EQ(ERROR_SUCCESS, rackinv::ReadInventory(&inventory, &error)) << error;
  EXPECT_EQ(LSTATUS(ERROR_REGISTRY_IO_FAILED), inventory.areaStatus);
  EXPECT_EQ(1u, inventory.tables["CommonEnclosureFuse"].size());
  bool named = false;
  for (const rackinv::Json& p : inventory.problems)
    named = named || p["message"] == "cannot read the data area: status " +
                                         std::to_string(ERROR_REGISTRY_IO_FAILED);
  EXPECT_TRUE(named) << inventory.problems.dump();

  racksnmp::Snapshot snapshot;
  EXPECT_EQ(long(ERROR_REGISTRY_IO_FAILED), racksnmp::ReadSnapshot(&snapshot));
  EXPECT_FALSE(snapshot.published);
  EXPECT_TRUE(snapshot.records.empty());
  rackplat::FailPointsClear();
}

// A record named by its area's number (an event-log trap record carries one) decodes
// under the area's word only at the area's own record size; numbers and sizes from the
// published form, not from the list of the areas.
TEST(DecodeAreaRecord, NamesTheAreaOfEachNumberAtItsRecordSizeOnly) {
  const struct {
    DWORD area;
    const char* word;
    size_t size;
  } kCases[] = {
      {25, "Asset", 117},
      {26, "CommonEnclosure", 591},
      {27, "CommonEnclosureTemp", 256},
      {28, "CommonEnclosureFan", 320},
      {29, "CommonEnclosureFuse", 248},
      {36, "ServerEnclosure", 152},
      {37, "PowerEnclosure", 252},
      {41, "ServerBlade", 369},
      {42, "PowerSupply", 316},
      {43, "NetConnector", 412},
      {131, "CommonEnclosureFru", 284},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.word);
    std::string table;
    rackinv::Json fields;
    EXPECT_TRUE(
        rackinv::DecodeAreaRecord(c.area, std::vector<uint8_t>(c.size, 0), &table, &fields));
    EXPECT_EQ(c.word, table);
    EXPECT_TRUE(fields.is_object());
    EXPECT_FALSE(
        rackinv::DecodeAreaRecord(c.area, std::vector<uint8_t>(c.size - 1, 0), &table, &fields));
    EXPECT_FALSE(
        rackinv::DecodeAreaRecord(c.area, std::vector<uint8_t>(c.size + 1, 0), &table, &fields));
  }
  std::string table;
  rackinv::Json fields;
  for (DWORD notAnArea : {0u, 24u, 30u, 132u})
    EXPECT_FALSE(
        rackinv::DecodeAreaRecord(notAnArea, std::vector<uint8_t>(117, 0), &table, &fields))
        << notAnArea;
}

}  // namespace
