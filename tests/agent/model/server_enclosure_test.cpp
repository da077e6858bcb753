// The builder of the agent's own enclosure: fields from a readable poll image, the copy
// rules on bus texts that run long or lack their NUL, the fuse and FRU tables, SMBIOS,
// the blade's bay and the network connectors.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <memory>

#include "model_fixture.h"

namespace {

using namespace modeltest;

// Builds the agent's own enclosure from the poll image and an optional SMBIOS table, then checks
// the common record, fuses, FRUs, blade and connectors. A test prepares the image, and the table
// through UseSmbios(), before Build(), which makes a new record from both. A table stays loaded
// for the later builds of the same test, while SetUp() begins each test without one.
class ServerEnclosureTest : public ModelTest {
 protected:
  // The flag words start with bits that are not fuse or supply flags. This shows that the builder
  // adds its own bits and keeps those it was given, unlike the rack build, which clears both
  // words.
  void Build() {
    record = std::make_unique<EnclosureRecord>();
    std::memset(record.get(), 0xA5, sizeof(*record));  // a rebuilt record keeps nothing
    degraded = 0x1000;
    failed = 0x2000;
    ASSERT_EQ(BuildServerEnclosureTables(image.get(), 1, 1, record.get(), &degraded, &failed), 0u);
  }
  // The reference belongs to the current record, so it must be taken again after another Build().
  const CommonEnclosureRecord& Common() const { return record->commonEnclosure; }

  std::unique_ptr<EnclosureRecord> record;
  DWORD degraded = 0;
  DWORD failed = 0;
};

TEST_F(ServerEnclosureTest, CommonEnclosureFromTheEnclosureArea) {
  Build();
  const CommonEnclosureRecord& c = Common();
  EXPECT_EQ(c.rackIndex, 1u);
  EXPECT_EQ(c.enclosureIndex, 1u);
  EXPECT_EQ(c.condition, CONDITION_OK);
  EXPECT_EQ(c.presenceAlertNumber, FIELD_NO_VALUE);
  EXPECT_EQ(c.lastAlertNumber, FIELD_NO_VALUE);
  EXPECT_EQ(c.chassisValue1, 0x0102u);
  EXPECT_EQ(c.chassisValue2, 0x0304u);
  EXPECT_EQ(c.chassisValue3, 0x0506u);
  EXPECT_EQ(c.hasServerBlades, YESNO_YES);
  EXPECT_EQ(c.hasPowerSupplies, YESNO_NO);
  EXPECT_EQ(c.hasNetConnectors, YESNO_YES);
  EXPECT_EQ(c.hasTempSensors, YESNO_NO);
  EXPECT_EQ(c.hasFans, YESNO_NO);
  EXPECT_EQ(c.hasFuses, YESNO_YES);
  // 3 is the value for a switch that is on; off gives 4 and an unusable read 0.
  EXPECT_EQ(c.switchState, 3u);
  EXPECT_EQ(c.busAddress, kOwnAddress);
  EXPECT_EQ(c.nameUpdated, 0u);
  EXPECT_EQ(c.presenceEvent, 0u);
  EXPECT_EQ(c.alertFlag, 0u);
  EXPECT_EQ(FIELD_TEXT(c, productName), "Enclosure product");
  EXPECT_EQ(FIELD_TEXT(c, productPartNumber), "ENC-PPN");
  EXPECT_EQ(FIELD_TEXT(c, partNumber), "SIG-PN");
  EXPECT_EQ(FIELD_TEXT(c, listName), "ENC1");
  EXPECT_EQ(FIELD_TEXT(c, revision), "1.25");
  EXPECT_EQ(FIELD_TEXT(c, enclosureAttribute3), "Enclosure one");
  EXPECT_EQ(FIELD_TEXT(c, link1Attribute3), "Link one");
  EXPECT_EQ(FIELD_TEXT(c, link2Attribute3), "Link two");
  EXPECT_EQ(FIELD_TEXT(c, link1ListName), "LINK1");
  EXPECT_EQ(FIELD_TEXT(c, link2ListName), "LINK2");
  EXPECT_EQ(FIELD_TEXT(c, rackAttribute2), "Rack R1");
  EXPECT_EQ(FIELD_TEXT(c, rackAttribute5), "Row 5 Lab");
  EXPECT_EQ(FIELD_TEXT(c, typeCodeText), "000c");
  EXPECT_EQ(FIELD_TEXT(c, link1TypeCodeText), "0011");
  // Type code "0c", the name, then blanks up to 16 characters and a NUL: 2 + 4 + 10 + 1 = 17.
  EXPECT_EQ(std::string(c.paddedName, 17), std::string("0cENC1          ") + '\0');
  EXPECT_EQ(std::string(c.link2PaddedName, 17), std::string("12LINK2         ") + '\0');
  for (BYTE b : c.reserved104) ASSERT_EQ(b, 0);
}

// Goes through the ways a read can be unusable: failed, valid and failed together, status 0, and a
// refresh mark without the valid bit. The second link's text stays usable, to show that one bad
// read does not affect its neighbour.
TEST_F(ServerEnclosureTest, UnusableReadsLeaveStartValues) {
  MarkFailed(&image->enclosure.attribute2);
  image->enclosure.attribute3.status = READ_VALID | READ_FAILED;
  image->enclosure.attribute6.status = 0;
  image->enclosure.link1.attribute3.status = READ_REFRESH;
  MarkFailed(&image->enclosure.signalText7);
  MarkFailed(&image->enclosure.signalFru);
  // Even a failed list read does not hold back the names, as the listName check below shows.
  image->listStatus = READ_FAILED;
  Build();
  const CommonEnclosureRecord& c = Common();
  EXPECT_EQ(FIELD_TEXT(c, rackAttribute2), "");
  EXPECT_EQ(FIELD_TEXT(c, enclosureAttribute3), "");
  EXPECT_EQ(FIELD_TEXT(c, link1Attribute3), "");
  EXPECT_EQ(FIELD_TEXT(c, link2Attribute3), "Link two");
  // Zero means unread here and differs from both switch positions, 3 and 4.
  EXPECT_EQ(c.switchState, 0u);
  EXPECT_EQ(FIELD_TEXT(c, productName), "");
  EXPECT_EQ(FIELD_TEXT(c, partNumber), "");
  EXPECT_EQ(FIELD_TEXT(c, revision), "");
  // Names are always copied.
  EXPECT_EQ(FIELD_TEXT(c, listName), "ENC1");
  // Fuses and connectors copy the finished record's fields.
  EXPECT_EQ(FIELD_TEXT(record->fuses[0], enclosureAttribute3), "");
  // The builder has to complete the common record before the connectors, since they take this text
  // from it.
  EXPECT_EQ(FIELD_TEXT(record->netConnectors[0], enclosureAttribute3), "");
}

TEST_F(ServerEnclosureTest, SwitchStateFollowsAttributeSix) {
  SetSwitch(&image->enclosure.attribute6, false);
  Build();
  EXPECT_EQ(Common().switchState, 4u);
}

TEST_F(ServerEnclosureTest, LongTextsFillTheirFieldWithoutNul) {
  SetAttribute(&image->enclosure.attribute3, std::string(40, 'x'));
  SetAttribute(&image->enclosure.attribute2, "short");
  // A list name that the bus filled to the last byte of its field.
  SetName(image->enclosure.name, std::string(17, 'N'));
  // Non-NUL bytes right behind the name field, where an unbounded copy would go on.
  BYTE* area = reinterpret_cast<BYTE*>(&image->enclosure);
  for (size_t i = offsetof(EnclosureArea, name) + POLL_NAME_SIZE;
       i < offsetof(EnclosureArea, status); ++i) {
    area[i] = 'P';
  }
  Build();
  const CommonEnclosureRecord& c = Common();
  // The field has no NUL when full, so the string is built with an explicit length; reading it as
  // a C string would run into the next field.
  EXPECT_EQ(std::string(c.enclosureAttribute3, 32), std::string(32, 'x'));
  EXPECT_EQ(std::string(c.link1Attribute3, 8), "Link one");  // the next field is intact
  EXPECT_EQ(std::string(c.rackAttribute2, 32), std::string("short") + std::string(27, '\0'));
  // The name takes its 17 bytes and nothing that follows it in the poll image.
  EXPECT_EQ(std::string(c.listName, 32), std::string(17, 'N') + std::string(15, '\0'));
  EXPECT_EQ(std::string(record->serverBlade.listName, 32),
            std::string(17, 'N') + std::string(15, '\0'));
  // A short name gets the type code in front, but this 17-byte name leaves no room: the expected
  // text is its first 16 bytes and a NUL.
  EXPECT_EQ(std::string(c.paddedName, 17), std::string(16, 'N') + '\0');
}

// The values come from strings extracted at a position stored in the read. A failed read, a zero
// position and a position beyond the data must all leave FIELD_NO_VALUE and not numbers from
// unrelated bytes.
TEST_F(ServerEnclosureTest, ChassisValuesNeedAUsableExtraction) {
  struct Case {
    const char* what;
    void (*change)(PollImage*);
  };
  const Case cases[] = {
      {"read not usable", [](PollImage* p) { MarkFailed(&p->enclosure.signalText5); }},
      {"no position", [](PollImage* p) { SetOffsetWord(&p->enclosure.signalText5, 0); }},
      {"position past the data",
       [](PollImage* p) { SetOffsetWord(&p->enclosure.signalText5, TEXT5_OFFSET_BIAS + 300); }},
  };
  for (const Case& c : cases) {
    FillRack(image.get(), 2);
    c.change(image.get());
    Build();
    EXPECT_EQ(Common().chassisValue1, FIELD_NO_VALUE) << c.what;
    EXPECT_EQ(Common().chassisValue3, FIELD_NO_VALUE) << c.what;
  }
  // An extraction that fails counts like an unusable read, for every text field.
  FillRack(image.get(), 2);
  // Makes extract_strings of the fake bus library report failure while the reads themselves stay
  // usable. It comes after the loop, because the cases there need a working extraction.
  fakebus_set_extract_result(-1);
  Build();
  EXPECT_EQ(Common().chassisValue2, FIELD_NO_VALUE);
  EXPECT_EQ(FIELD_TEXT(Common(), productName), "");
  EXPECT_EQ(record->fruCount, 0u);
  EXPECT_EQ(record->netConnectors[0].present, PRESENCE_ABSENT);
  EXPECT_EQ(record->serverBlade.chassisValue1, FIELD_NO_VALUE);
}

TEST_F(ServerEnclosureTest, FuseTableWithoutEnclosureStatus) {
  MarkFailed(&image->enclosure.status);
  image->enclosure.status.data[15] = 0xFF;  // ignored: the read is not usable
  Build();
  // An unreadable status yields no fuse records at all, not twenty records with an unknown state,
  // and the enclosure stays OK.
  EXPECT_EQ(record->fuseCount, 0u);
  EXPECT_EQ(Common().condition, CONDITION_OK);
  // 1 says that the side is unknown; a usable status gives 2 or 3.
  EXPECT_EQ(record->netConnectors[0].sideStatus, 1u);
  EXPECT_EQ(record->netConnectors[1].sideStatus, 1u);
  EXPECT_EQ(failed, 0x2000u);
  EXPECT_EQ(degraded, 0x1000u);
}

TEST_F(ServerEnclosureTest, BlownFuseFailsTheEnclosure) {
  image->enclosure.status.data[16] = 0x04;  // mask byte 16, bit 2: B fuse of slot 3
  Build();
  ASSERT_EQ(record->fuseCount, 20u);
  // The eight A fuses come first, then the eight B fuses, so bit 2 of byte 16 is index 8 + 2 = 10,
  // the fuse numbered 11.
  for (DWORD i = 0; i < 20; ++i) {
    EXPECT_EQ(record->fuses[i].fuseIndex, i + 1);
    EXPECT_EQ(record->fuses[i].condition, i == 10 ? CONDITION_FAILED : CONDITION_OK) << i;
    EXPECT_EQ(record->fuses[i].present, PRESENCE_PRESENT);
    EXPECT_EQ(record->fuses[i].lastAlertNumber, FIELD_NO_VALUE);
  }
  EXPECT_EQ(FIELD_TEXT(record->fuses[10], label), "Server Blade Slot 3 - Fuse B");
  EXPECT_EQ(Common().condition, CONDITION_FAILED);
  // The fuse flag joins the bit that was already set, and the degraded word below is untouched.
  EXPECT_EQ(failed, 0x2000u | FAILED_FLAG_FUSE);
  EXPECT_EQ(degraded, 0x1000u);
}

TEST_F(ServerEnclosureTest, FuseLabelsAndMaskBits) {
  struct Case {
    int maskByte;
    BYTE bits;
    DWORD fuse;  // 1-based
    const char* label;
  };
  // Byte 15 holds fuses 1 to 8, byte 16 fuses 9 to 16, byte 17 fuses 17 and 18, and byte 18 fuses
  // 19 and 20. The lowest bit stands for the lowest number, and side B comes before side A.
  const Case cases[] = {
      {15, 0x01, 1, "Server Blade Slot 1 - Fuse A"}, {15, 0x80, 8, "Server Blade Slot 8 - Fuse A"},
      {16, 0x01, 9, "Server Blade Slot 1 - Fuse B"}, {17, 0x01, 17, "Network Side B - Fuse A"},
      {17, 0x02, 18, "Network Side B - Fuse B"},     {18, 0x01, 19, "Network Side A - Fuse A"},
      {18, 0x02, 20, "Network Side A - Fuse B"},
  };
  for (const Case& c : cases) {
    // Clears the bit of the previous case, which would otherwise leave a second fuse failed.
    FillRack(image.get(), 0);
    image->enclosure.status.data[c.maskByte] = c.bits;
    Build();
    const CommonEnclosureFuseRecord& fuse = record->fuses[c.fuse - 1];
    EXPECT_EQ(FIELD_TEXT(fuse, label), c.label);
    EXPECT_EQ(fuse.condition, CONDITION_FAILED) << c.label;
    EXPECT_EQ(FIELD_TEXT(fuse, listName), "ENC1");
    EXPECT_EQ(FIELD_TEXT(fuse, partNumber), "SIG-PN");
    EXPECT_EQ(FIELD_TEXT(fuse, rackAttribute5), "Row 5 Lab");
  }
  // Bits above those of a network side name no fuse.
  FillRack(image.get(), 0);
  // 0xFC sets bits 2 to 7 and leaves the two fuse bits clear.
  image->enclosure.status.data[17] = 0xFC;
  image->enclosure.status.data[18] = 0xFC;
  Build();
  EXPECT_EQ(Common().condition, CONDITION_OK);
  EXPECT_EQ(failed, 0x2000u);
}

TEST_F(ServerEnclosureTest, FruRecordsCountWithoutGaps) {
  EnclosureArea* a = &image->enclosure;
  // Marks eight of the ten units unusable, so that the two left are far apart in the visiting
  // order.
  for (FruRead* r : {&a->signalFru, &a->powerBackplaneAFru, &a->powerBackplaneBFru, &a->networkBFru,
                     &a->networkAFru, &a->upperAFru, &a->lowerBFru, &a->lowerAFru}) {
    MarkFailed(r);
  }
  // The sixth text is hex for characters: 0x41 is 'A' and 0x31 is '1', giving "A1". The seventh
  // loses its first two characters and shows each 'b' as '-', so "XXabcb" becomes "a-c-".
  SetFru(&a->managementFru, {"", "MP product", "MP-SN", "MP-PN", "", "0x4131", "XXabcb"});
  Build();
  ASSERT_EQ(record->fruCount, 2u);
  const CommonEnclosureFruRecord& mp = record->frus[0];
  EXPECT_EQ(mp.fruIndex, 1u);
  EXPECT_EQ(FIELD_TEXT(mp, label), "Management Processor");
  EXPECT_EQ(FIELD_TEXT(mp, productName), "MP product");
  EXPECT_EQ(FIELD_TEXT(mp, serialNumber), "MP-SN");
  EXPECT_EQ(FIELD_TEXT(mp, partNumber), "MP-PN");
  EXPECT_EQ(FIELD_TEXT(mp, custom1Text), "A1");
  EXPECT_EQ(FIELD_TEXT(mp, custom2Text), "a-c-");
  EXPECT_EQ(FIELD_TEXT(mp, enclosureAttribute3), "Enclosure one");
  // Numbered 2 although this unit is the seventh visited: a skipped unit uses up no index.
  EXPECT_EQ(record->frus[1].fruIndex, 2u);
  EXPECT_EQ(FIELD_TEXT(record->frus[1], label), "Upper Side B");
  // The signal backplane's FRU read is not usable: no part number either.
  EXPECT_EQ(FIELD_TEXT(Common(), partNumber), "");
}

// The order decides both the array position and fruIndex, so moving a unit in the builder
// renumbers those behind it.
TEST_F(ServerEnclosureTest, FruTableVisitsTenUnitsInOrder) {
  Build();
  const char* labels[] = {"Signal Backplane",     "Power Backplane A", "Power Backplane B",
                          "Management Processor", "Network Side B",    "Network Side A",
                          "Upper Side B",         "Upper Side A",      "Lower Side B",
                          "Lower Side A"};
  ASSERT_EQ(record->fruCount, 10u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(FIELD_TEXT(record->frus[i], label), labels[i]);
  EXPECT_EQ(FIELD_TEXT(record->frus[3], serialNumber), "MP-SN");
}

// Calls the table builder directly, because the capacity is its argument. It stops after three of
// the ten units, and a negative capacity yields none.
TEST_F(ServerEnclosureTest, FruCapacityLimitsTheUnits) {
  auto frus = std::make_unique<CommonEnclosureFruRecord[]>(MAX_FRU_RECORDS);
  DWORD count = 99;
  BuildFruTable(image.get(), 1, 1, frus.get(), 3, &count);
  EXPECT_EQ(count, 3u);
  BuildFruTable(image.get(), 1, 1, frus.get(), -1, &count);
  EXPECT_EQ(count, 0u);
}

// An empty text must not be decoded as hex, while the text after it is still converted: "bob"
// becomes "-o-".
TEST_F(ServerEnclosureTest, EmptyFruStringFiveGivesAnEmptyCustom1Text) {
  SetFru(&image->enclosure.signalFru, {"", "P", "S", "N", "", "", "XXbob"});
  Build();
  EXPECT_EQ(FIELD_TEXT(record->frus[0], custom2Text), "-o-");
  EXPECT_EQ(FIELD_TEXT(record->frus[0], custom1Text), "");
}

TEST_F(ServerEnclosureTest, ServerEnclosureBaysFromTypeCodeAndSmbios) {
  struct Case {
    const char* what;
    WORD typeCode;
    bool smbios;
    std::vector<BYTE> bays;  // type 204 from byte 4
    DWORD bayCount, rowCount, perRow;
  };
  // Byte 8 of the structure is the fifth value of the list, which starts at byte 4. Type 7 gives
  // 16 bays in 2 rows whatever the structure says; other codes give one row with the bay count of
  // byte 8, or 8 bays when that byte or the structure is missing.
  const Case cases[] = {
      {"no SMBIOS", 0x0C, false, {}, 8, 1, 8},
      {"no SMBIOS, type 7", 7, false, {}, 16, 2, 8},
      {"byte 8 of 10", 0x0C, true, {0, 0, 0, 0, 10}, 10, 1, 10},
      {"type 7 overrides byte 8", 7, true, {0, 0, 0, 0, 10}, 16, 2, 8},
      {"structure without byte 8", 0x0C, true, {0, 0, 0, 0}, 8, 1, 8},
  };
  for (const Case& c : cases) {
    // Nothing unloads a table between cases, so the cases without SMBIOS have to stay at the front
    // of the list.
    if (c.smbios) UseSmbios({BaysStructure(c.bays)});
    FillRack(image.get(), 0);
    image->enclosure.typeCode = c.typeCode;
    Build();
    const ServerEnclosureRecord& s = record->serverEnclosure;
    EXPECT_EQ(s.bladeBayCount, c.bayCount) << c.what;
    EXPECT_EQ(s.rowCount, c.rowCount) << c.what;
    EXPECT_EQ(s.baysPerRow, c.perRow) << c.what;
    EXPECT_EQ(s.noValue20, FIELD_NO_VALUE);
    EXPECT_EQ(FIELD_TEXT(s, listName), "ENC1");
    EXPECT_EQ(FIELD_TEXT(s, rackAttribute2), "Rack R1");
  }
}

TEST_F(ServerEnclosureTest, BladeBayUnitsFromSmbiosByteNine) {
  struct Case {
    BYTE byte9;
    WORD typeCode;  // 7 gives rowCount 2
    DWORD units, columns, rows;
  };
  // With the top bit clear, the value is a number of columns in one row: 2 gives 2 by 1. With it
  // set and 0 or 1 below it, the blade is one column wide and spans all rows, so 0x80 gives 2
  // units for type 7 but 1 for type 0x0C. For 0x00 and 0x83 all three are zero.
  const Case cases[] = {
      {0x02, 0x0C, 2, 2, 1}, {0x81, 7, 2, 1, 2},    {0x80, 7, 2, 1, 2},
      {0x80, 0x0C, 1, 1, 1}, {0x00, 0x0C, 0, 0, 0}, {0x83, 7, 0, 0, 0},
  };
  for (const Case& c : cases) {
    // The sixth value is byte 9. Each case installs its own table in place of the last one.
    UseSmbios({BaysStructure({0, 0, 0, 0, 8, c.byte9})});
    FillRack(image.get(), 0);
    image->enclosure.typeCode = c.typeCode;
    Build();
    const ServerBladeRecord& b = record->serverBlade;
    EXPECT_EQ(b.bayUnits, c.units) << std::hex << int(c.byte9);
    EXPECT_EQ(b.bayColumns, c.columns) << std::hex << int(c.byte9);
    EXPECT_EQ(b.bayRows, c.rows) << std::hex << int(c.byte9);
  }
}

TEST_F(ServerEnclosureTest, BladeBaySearchStartsAtTheOwnBay) {
  // The bay follows from the address as (address - 0xB0) / 2 + 1, here 6 / 2 + 1 = 4.
  image->ownBusAddress = 0xB6;  // bay 4
  std::memset(image->ownSummary.data, 0, sizeof(image->ownSummary.data));
  // Bay 3 is the sole occupied one, so the search has to leave the empty own bay. The blade then
  // reports bay 3, while ownBay keeps the computed 4.
  SetBay(&image->ownSummary, 3, 1);
  Build();
  EXPECT_EQ(DWORD{record->serverBlade.ownBay}, 4u);
  EXPECT_EQ(record->serverBlade.bayNumber, 3u);
  EXPECT_EQ(record->serverBlade.bladeIndex, 3u);

  struct Case {
    BYTE busAddress;
    DWORD ownBay;
  };
  // The odd address 0xB5 rounds down to bay 3. The address 0x10 lies below the base and shows that
  // the sum is signed: (16 - 176) / 2 + 1 = -79, stored as a DWORD.
  for (const Case& c : {Case{0xB0, 1}, Case{0xB2, 2}, Case{0xB5, 3}, Case{0x10, (DWORD)-79}}) {
    image->ownBusAddress = c.busAddress;
    Build();
    EXPECT_EQ(DWORD{record->serverBlade.ownBay}, c.ownBay) << std::hex << int(c.busAddress);
  }
}

TEST_F(ServerEnclosureTest, BladeFromSmbiosSystemAndOemStrings) {
  // The serial number has 34 characters, more than its 32-byte field. In the type-11 structure the
  // byte 2 is its string count, and the product ID stands in the second string, so the search must
  // go past the first.
  UseSmbios({SystemStructure("SERIAL-0123456789-ABCDEFGHIJKLMNOP", 0x10),
             {11, {2}, {"abc", "Product ID: 0123456789"}}});
  Build();
  const ServerBladeRecord& b = record->serverBlade;
  // Ten characters and six NULs fill the 16-byte field, so stale bytes behind the text would be
  // found.
  EXPECT_EQ(std::string(b.productId, 16), std::string("0123456789") + std::string(6, '\0'));
  EXPECT_EQ(std::string(b.systemSerialNumber, 32),
            std::string("SERIAL-0123456789-ABCDEFGHIJKLM") + '\0');  // copy length 31
  // SystemStructure() numbers the UUID bytes upward from 0x10, so a swapped or shifted copy would
  // fail.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(b.systemUuid[i], 0x10 + i);
  EXPECT_EQ(b.present, PRESENCE_PRESENT);
  EXPECT_EQ(b.condition, CONDITION_OK);
  EXPECT_EQ(b.chassisValue1, 7u);
  EXPECT_EQ(b.chassisValue3, 9u);
  EXPECT_EQ(FIELD_TEXT(b, partNumber), "BLADE-PN");
  EXPECT_EQ(FIELD_TEXT(b, productPartNumber), "BLADE-PPN");
  EXPECT_EQ(FIELD_TEXT(b, enclosureAttribute4), "Blade two");
  EXPECT_EQ(b.reserved364, 0);
}

TEST_F(ServerEnclosureTest, ProductIdSearchEdges) {
  struct Case {
    const char* what;
    std::vector<std::string> strings;
    BYTE count;
    std::string expected;  // 16 bytes
  };
  // The search covers the first 25 characters of a string, and the value starts at offset 12,
  // which leaves 25 - 12 = 13 characters. The offset is fixed: in "xProduct ID: AAAA" the tag sits
  // one place later, so the value begins with the blank. A later match replaces an earlier one,
  // and the search ends at the count byte or at the last real string, whichever comes first.
  const Case cases[] = {
      {"last string wins",
       {"Product ID: AAAA", "Product ID: BBBB"},
       2,
       std::string("BBBB") + std::string(12, '\0')},
      {"thirteen characters at most",
       {"Product ID: 0123456789ABCDEF"},
       1,
       std::string("0123456789ABC") + std::string(3, '\0')},
      {"tag beyond 25 characters", {"0123456789012345Product ID: X"}, 1, std::string(16, '\0')},
      {"count below the strings",
       {"Product ID: AAAA", "Product ID: BBBB"},
       1,
       std::string("AAAA") + std::string(12, '\0')},
      {"count above the strings",
       {"Product ID: AAAA"},
       5,
       std::string("AAAA") + std::string(12, '\0')},
      {"tag not at the start",
       {"xProduct ID: AAAA"},
       1,
       std::string(" AAAA") + std::string(11, '\0')},
  };
  for (const Case& c : cases) {
    // The one formatted byte is the string count, chosen apart from the number of strings that
    // really follow.
    UseSmbios({{11, {c.count}, c.strings}});
    Build();
    EXPECT_EQ(std::string(record->serverBlade.productId, 16), c.expected) << c.what;
  }
}

TEST_F(ServerEnclosureTest, ShortSmbiosStructuresLeaveTheirFieldsEmpty) {
  // A type-1 structure of the 2.0 length has a serial number but no UUID; a type-11
  // structure without its count byte has no strings to search.
  SmbiosStructure system{1, {0, 0, 0, 1}, {"SN20"}};
  // Four formatted bytes make a structure of length 8, which ends at byte 7, the serial number's
  // string index. The UUID would start at byte 8, so it must stay zero and not be read from the
  // strings behind the structure. The type-11 structure has just its header.
  UseSmbios({system, {11, {}, {"Product ID: 0123456789"}}});
  Build();
  const ServerBladeRecord& b = record->serverBlade;
  EXPECT_EQ(FIELD_TEXT(b, systemSerialNumber), "SN20");
  for (BYTE v : b.systemUuid) EXPECT_EQ(v, 0);
  EXPECT_EQ(FIELD_TEXT(b, productId), "");
}

// Relies on SetUp() having pointed SMBIOS at a file that does not exist. The fields are then zero
// or empty, not the 0xA5 fill.
TEST_F(ServerEnclosureTest, WithoutSmbios) {
  Build();
  const ServerBladeRecord& b = record->serverBlade;
  EXPECT_EQ(record->serverEnclosure.bladeBayCount, 8u);
  // Without byte 9 the blade is taken to span the rows of the enclosure, one for the fixture's
  // type code.
  EXPECT_EQ(b.bayUnits, record->serverEnclosure.rowCount);
  for (BYTE v : b.systemUuid) EXPECT_EQ(v, 0);
  EXPECT_EQ(std::string(b.productId, 16), std::string(16, '\0'));
  EXPECT_EQ(std::string(b.systemSerialNumber, 32), std::string(32, '\0'));
}

TEST_F(ServerEnclosureTest, NetConnectorsFromTheSideReads) {
  // Side B's bit stays clear in the same byte, so the sides must differ: 3 for the set bit and 2
  // for the clear one.
  image->enclosure.status.data[19] = 0x02;  // side A's bit
  Build();
  ASSERT_EQ(record->netConnectorCount, 2u);
  // Side B is the first connector and side A the second, the same order as in the fuse and FRU
  // tables.
  const NetConnectorRecord& b = record->netConnectors[0];
  const NetConnectorRecord& a = record->netConnectors[1];
  EXPECT_EQ(FIELD_TEXT(b, label), "Network Side B");
  EXPECT_EQ(FIELD_TEXT(a, label), "Network Side A");
  EXPECT_EQ(b.connectorIndex, 1u);
  EXPECT_EQ(a.connectorIndex, 2u);
  EXPECT_EQ(b.sideStatus, 2u);
  EXPECT_EQ(a.sideStatus, 3u);
  EXPECT_EQ(b.present, PRESENCE_PRESENT);
  EXPECT_EQ(b.condition, CONDITION_OK);
  EXPECT_EQ(FIELD_TEXT(b, productName), "Switch B");
  EXPECT_EQ(FIELD_TEXT(b, serialNumber), "NETB-SN");
  EXPECT_EQ(FIELD_TEXT(b, productPartNumber), "NETB-PPN");
  EXPECT_EQ(FIELD_TEXT(b, partNumber), "NETB-PN");
  EXPECT_EQ(FIELD_TEXT(a, serialNumber), "NETA-SN");
  EXPECT_EQ(FIELD_TEXT(a, listName), "ENC1");
  EXPECT_EQ(FIELD_TEXT(a, rackAttribute2), "Rack R1");
}

// The serial number has a second source for two cases: the first read is unusable, as for side B,
// or it is usable but its serial text is empty, as for side A. Presence follows the first read
// alone, so side B is absent and still shows a serial number.
TEST_F(ServerEnclosureTest, NetConnectorSerialFallsBackToTheText5Read) {
  MarkFailed(&image->enclosure.networkBText7);
  SetText7(&image->enclosure.networkAText7, {"", "Switch A", "PPN", "", ""});  // no serial
  Build();
  const NetConnectorRecord& b = record->netConnectors[0];
  EXPECT_EQ(b.present, PRESENCE_ABSENT);
  EXPECT_EQ(FIELD_TEXT(b, serialNumber), "NETB-SN5");
  // This text does not depend on the failed read, unlike the product name below.
  EXPECT_EQ(FIELD_TEXT(b, partNumber), "NETB-PN");
  EXPECT_EQ(FIELD_TEXT(b, productName), "");
  const NetConnectorRecord& a = record->netConnectors[1];
  EXPECT_EQ(a.present, PRESENCE_PRESENT);
  EXPECT_EQ(FIELD_TEXT(a, serialNumber), "NETA-SN5");
}

// Two copy rules meet here. Connector texts stop at 31 characters and keep a NUL, while FRU texts
// may fill their whole field, 64 or 32 bytes, without one; code that reads FRU fields must
// therefore limit the length itself.
TEST_F(ServerEnclosureTest, LongStringsAreCutToTheirCopyLength) {
  std::string long40(40, 's');
  SetText7(&image->enclosure.networkBText7, {"", long40, long40, "", long40});
  SetFru(&image->enclosure.signalFru, {"", std::string(70, 'p'), long40, long40, "", "", ""});
  Build();
  const NetConnectorRecord& b = record->netConnectors[0];
  EXPECT_EQ(std::string(b.productName, 32), std::string(31, 's') + '\0');
  EXPECT_EQ(std::string(b.serialNumber, 32), std::string(31, 's') + '\0');
  EXPECT_EQ(std::string(b.productPartNumber, 32), std::string(31, 's') + '\0');
  const CommonEnclosureFruRecord& f = record->frus[0];
  EXPECT_EQ(std::string(f.productName, 64), std::string(64, 'p'));
  EXPECT_EQ(std::string(f.partNumber, 32), std::string(32, 's'));
  EXPECT_EQ(std::string(f.custom1Text, 4), std::string(4, '\0'));  // follows partNumber
}

}  // namespace
