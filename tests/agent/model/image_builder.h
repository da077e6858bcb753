// Poll-image fixtures built from readable values, for the model and writer tests, the
// fuzz target and the benchmark. Text reads are laid out for the fake bus library's
// extract_strings, which splits the text area into consecutive NUL-terminated strings;
// the offset word of a DK_TEXT5 read is set separately.
#ifndef RACK_TEST_IMAGE_BUILDER_H
#define RACK_TEST_IMAGE_BUILDER_H

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "core/poll_image.h"
#include "model/field_helpers.h"

namespace modeltest {

inline void Put16(BYTE* p, WORD v) {
  p[0] = (BYTE)v;
  p[1] = (BYTE)(v >> 8);
}

inline void Put24(BYTE* p, DWORD v) {
  p[0] = (BYTE)v;
  p[1] = (BYTE)(v >> 8);
  p[2] = (BYTE)(v >> 16);
}

template <typename Read>
void MarkUsable(Read* read) {
  read->status = READ_VALID;
}

template <typename Read>
void MarkFailed(Read* read) {
  read->status = READ_FAILED;
}

// A name field of the poll image; a text of 17 characters leaves no NUL.
inline void SetName(char (&field)[POLL_NAME_SIZE], const std::string& name) {
  std::memset(field, 0, sizeof(field));
  std::memcpy(field, name.data(), name.size() < sizeof(field) ? name.size() : sizeof(field));
}

struct ListEntry {
  WORD address;
  WORD typeCode;
  std::string name;
  BYTE revisionMajor = 0;
  BYTE revisionMinor = 0;
  BYTE group = 0;
  WORD link1 = 0;
  WORD link2 = 0;
};

// Fills the list with the entries and a count of their number (or the given count).
inline void SetList(PollImage* image, std::initializer_list<ListEntry> entries,
                    int32_t count = -1000) {
  std::memset(&image->list, 0, sizeof(image->list));
  int i = 0;
  for (const ListEntry& e : entries) {
    EnclosureListEntry* entry = &image->list.entries[i++];
    Put16(entry->typeCode, e.typeCode);
    Put16(entry->address, e.address);
    Put16(entry->link1, e.link1);
    Put16(entry->link2, e.link2);
    entry->revisionMajor = e.revisionMajor;
    entry->revisionMinor = e.revisionMinor;
    entry->group = e.group;
    std::memcpy(entry->name, e.name.data(), e.name.size() < 16 ? e.name.size() : 16);
  }
  BusPutDword32(image->list.count, (DWORD)(count == -1000 ? i : count));
  image->listStatus = READ_VALID;
}

// An attribute read holding a text (attributes 2 to 5) and marked usable.
inline void SetAttribute(AttributeRead* read, const std::string& text) {
  std::memset(read->data, 0, sizeof(read->data));
  std::memcpy(&read->data[ATTRIBUTE_TEXT_OFFSET], text.data(),
              text.size() < ATTRIBUTE_TEXT_SIZE ? text.size() : ATTRIBUTE_TEXT_SIZE);
  read->status = READ_VALID;
}

// Attribute 6: byte 12 non-zero is on.
inline void SetSwitch(AttributeRead* read, bool on) {
  std::memset(read->data, 0, sizeof(read->data));
  read->data[ATTRIBUTE_TEXT_OFFSET] = on ? 1 : 0;
  read->status = READ_VALID;
}

// Writes strings 0, 1, ... consecutively into the text area at textOffset.
inline void PutStrings(BYTE* data, size_t textOffset, const std::vector<std::string>& strings) {
  std::memset(&data[textOffset], 0, TEXT_AREA_SIZE);
  size_t at = 0;
  for (const std::string& s : strings) {
    if (at + s.size() + 1 > TEXT_AREA_SIZE) break;
    std::memcpy(&data[textOffset + at], s.data(), s.size());
    at += s.size() + 1;
  }
}

inline void SetText7(Text7Read* read, const std::vector<std::string>& strings) {
  std::memset(read->data, 0, sizeof(read->data));
  PutStrings(read->data, TEXT_AREA_OFFSET, strings);
  read->status = READ_VALID;
}

inline void SetText5(Text5Read* read, const std::vector<std::string>& strings) {
  std::memset(read->data, 0, sizeof(read->data));
  PutStrings(read->data, TEXT_AREA_OFFSET, strings);
  read->status = READ_VALID;
}

inline void SetFru(FruRead* read, const std::vector<std::string>& strings) {
  std::memset(read->data, 0, sizeof(read->data));
  PutStrings(read->data, FRU_TEXT_AREA_OFFSET, strings);
  read->status = READ_VALID;
}

// The offset word of a DK_TEXT5 read, as the bus library writes it.
inline void SetOffsetWord(Text5Read* read, DWORD word) {
  BusPutDword32(&read->data[TEXT5_OFFSET_WORD_POSITION], word);
}

// Three chassis numbers at data position + 1, + 3, + 5, and the word that names the
// position.
inline void SetChassisValues(Text5Read* read, int position, WORD v1, WORD v2, WORD v3) {
  SetOffsetWord(read, TEXT5_OFFSET_BIAS + (DWORD)(position - TEXT5_OFFSET_BASE));
  Put16(&read->data[position + 1], v1);
  Put16(&read->data[position + 3], v2);
  Put16(&read->data[position + 5], v3);
}

// The first two bytes of bay b's summary entry; non-zero is occupied.
inline void SetBay(SummaryRead* read, int bay, WORD value) {
  Put16(&read->data[SUMMARY_BAY_OFFSET(bay)], value);
}

// The bytes of a supply status that the power builder reads.
struct SupplyBytes {
  DWORD valueA = 0;  // bytes 16 to 18
  DWORD valueB = 0;  // bytes 13 to 15
  WORD factorR = 0;  // bytes 22, 23
  BYTE levelA = 0, levelADegraded = 0xFF, levelAFailed = 0xFF;
  BYTE levelB = 0, levelBDegraded = 0xFF, levelBFailed = 0xFF;
  BYTE flags = 0;
  BYTE revisionMajor = 0, revisionMinor = 0;
};

inline void SetSupplyStatus(SupplyStatusRead* read, const SupplyBytes& s) {
  std::memset(read->data, 0, sizeof(read->data));
  Put24(&read->data[13], s.valueB);
  Put24(&read->data[16], s.valueA);
  Put16(&read->data[22], s.factorR);
  read->data[24] = s.levelA;
  read->data[25] = s.levelADegraded;
  read->data[26] = s.levelAFailed;
  read->data[27] = s.levelB;
  read->data[28] = s.levelBDegraded;
  read->data[29] = s.levelBFailed;
  read->data[30] = s.flags;
  read->data[31] = s.revisionMajor;
  read->data[32] = s.revisionMinor;
  read->status = READ_VALID;
}

// Addresses of the standard fixture rack.
constexpr WORD kOwnAddress = 0x0020;
constexpr BYTE kOwnBusAddress = 0xB2;  // bay 2
constexpr WORD kLink1Address = 0x0022;
constexpr WORD kLink2Address = 0x0024;
constexpr WORD kPowerAddress[2] = {0x0030, 0x0032};

// A power enclosure in slot k with six occupied bays, every read usable and healthy.
inline void FillPowerSlot(PollImage* image, int k) {
  PowerEnclosureSlot* slot = &image->powerEnclosures[k];
  std::string n = std::to_string(k + 1);
  slot->address = kPowerAddress[k];
  slot->typeCode = 0x0010;
  slot->group = 5;
  SetName(slot->name, "POWER" + n);
  slot->status.status = READ_VALID;
  std::memset(slot->status.data, 0, sizeof(slot->status.data));
  SetAttribute(&slot->attribute3, "Power enclosure " + n);
  SetSwitch(&slot->attribute6, true);
  slot->link1.address = kLink1Address;
  slot->link1.typeCode = 0x0011;
  SetName(slot->link1.name, "LINK1");
  SetAttribute(&slot->link1.attribute3, "Link one");
  slot->link2.address = kLink2Address;
  slot->link2.typeCode = 0x0012;
  SetName(slot->link2.name, "LINK2");
  SetAttribute(&slot->link2.attribute3, "Link two");
  SetFru(&slot->managementFru, {"", "PMP product", "PMP-SN" + n, "PMP-PN", "", "0x4D50", "XXmpb"});
  SetText5(&slot->backplaneText5, {"PBP-PN" + n, "PBP-SN"});
  SetChassisValues(&slot->backplaneText5, 255, 1, 2, 3);
  SetFru(&slot->backplaneFru,
         {"", "Backplane FRU", "PBF-SN", "PBF-PN", "Board " + n, "0x5042", "XXpbf"});
  SetText7(&slot->backplaneText7, {"", "Power backplane " + n, "", "", ""});
  slot->summary.status = READ_VALID;
  std::memset(slot->summary.data, 0, sizeof(slot->summary.data));
  slot->bayCount = 6;
  for (int b = 1; b <= 6; ++b) {
    SetBay(&slot->summary, b, 1);
    SupplyBytes bytes;
    bytes.valueA = 200000 + 1000 * (DWORD)b;
    bytes.valueB = 12000;
    bytes.factorR = 1500;
    bytes.levelA = 40;
    bytes.levelADegraded = 50;
    bytes.levelAFailed = 60;
    bytes.levelB = 30;
    bytes.levelBDegraded = 45;
    bytes.levelBFailed = 55;
    bytes.revisionMajor = 0x82;
    bytes.revisionMinor = 0x13;
    SetSupplyStatus(&slot->supplies[b - 1].supplyStatus, bytes);
    SetText7(&slot->supplies[b - 1].supplyText,
             {"", "Supply", "PS-PN" + std::to_string(b), "", "PS-SN" + n + std::to_string(b)});
  }
}

// The standard fixture rack: the own enclosure with two links and every unit read
// usable, and `powerEnclosures` (0 to 2) power enclosures in the list and the slots.
inline void FillRack(PollImage* image, int powerEnclosures) {
  std::memset(image, 0, sizeof(*image));
  image->ownEnclosureAddress = kOwnAddress;
  image->ownBusAddress = kOwnBusAddress;
  switch (powerEnclosures) {
    case 0:
      SetList(image, {{kOwnAddress, 0x000C, "ENC1", 0x81, 0x25, 5, kLink1Address, kLink2Address},
                      {kLink1Address, 0x0011, "LINK1"},
                      {kLink2Address, 0x0012, "LINK2"}});
      break;
    case 1:
      SetList(image, {{kOwnAddress, 0x000C, "ENC1", 0x81, 0x25, 5, kLink1Address, kLink2Address},
                      {kLink1Address, 0x0011, "LINK1"},
                      {kLink2Address, 0x0012, "LINK2"},
                      {kPowerAddress[0], 0x0010, "POWER1", 0x02, 0x10, 5}});
      break;
    default:
      SetList(image, {{kOwnAddress, 0x000C, "ENC1", 0x81, 0x25, 5, kLink1Address, kLink2Address},
                      {kLink1Address, 0x0011, "LINK1"},
                      {kLink2Address, 0x0012, "LINK2"},
                      {kPowerAddress[0], 0x0010, "POWER1", 0x02, 0x10, 5},
                      {kPowerAddress[1], 0x0010, "POWER2", 0x03, 0x45, 5}});
      break;
  }
  for (int b = 1; b <= 8; ++b) SetBay(&image->ownSummary, b, 1);
  image->ownSummary.status = READ_VALID;

  EnclosureArea* area = &image->enclosure;
  area->address = kOwnAddress;
  area->typeCode = 0x000C;
  SetName(area->name, "ENC1");
  area->status.status = READ_VALID;
  SetAttribute(&area->attribute2, "Rack R1");
  SetAttribute(&area->attribute3, "Enclosure one");
  SetAttribute(&area->attribute4, "Blade two");
  SetAttribute(&area->attribute5, "Row 5 Lab");
  SetSwitch(&area->attribute6, true);
  area->link1.address = kLink1Address;
  area->link1.typeCode = 0x0011;
  SetName(area->link1.name, "LINK1");
  SetAttribute(&area->link1.attribute3, "Link one");
  area->link2.address = kLink2Address;
  area->link2.typeCode = 0x0012;
  SetName(area->link2.name, "LINK2");
  SetAttribute(&area->link2.attribute3, "Link two");

  SetText5(&area->bladeText5, {"BLADE-PN", "BLADE-SN"});
  SetChassisValues(&area->bladeText5, 250, 7, 8, 9);
  SetText7(&area->bladeText7, {"", "Blade", "BLADE-PPN", "", ""});
  SetText5(&area->signalText5, {"SIG5-PN", "SIG5-SN"});
  SetChassisValues(&area->signalText5, 260, 0x0102, 0x0304, 0x0506);
  SetFru(&area->signalFru, {"", "Signal FRU", "SIG-SN", "SIG-PN", "", "0x4131", "XXabcb"});
  SetText7(&area->signalText7, {"", "Enclosure product", "ENC-PPN", "", ""});
  struct Unit {
    FruRead* read;
    const char* tag;
  };
  const Unit units[] = {{&area->powerBackplaneAFru, "PBA"},
                        {&area->powerBackplaneBFru, "PBB"},
                        {&area->managementFru, "MP"},
                        {&area->networkBFru, "NB"},
                        {&area->networkAFru, "NA"},
                        {&area->upperBFru, "UB"},
                        {&area->upperAFru, "UA"},
                        {&area->lowerBFru, "LB"},
                        {&area->lowerAFru, "LA"}};
  for (const Unit& u : units) {
    std::string t = u.tag;
    SetFru(u.read, {"", t + " product", t + "-SN", t + "-PN", "", "0x4142", "XX" + t});
  }
  SetText5(&area->networkBText5, {"NETB-PN", "NETB-SN5"});
  SetText7(&area->networkBText7, {"", "Switch B", "NETB-PPN", "", "NETB-SN"});
  SetText5(&area->networkAText5, {"NETA-PN", "NETA-SN5"});
  SetText7(&area->networkAText7, {"", "Switch A", "NETA-PPN", "", "NETA-SN"});

  image->powerEnclosureCount = (DWORD)powerEnclosures;
  for (int k = 0; k < powerEnclosures && k < 2; ++k) FillPowerSlot(image, k);
}

}  // namespace modeltest

#endif
