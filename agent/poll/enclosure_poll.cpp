// Enclosure discovery and poll. Every read is attempted whatever the earlier ones
// returned; the result is the first failure in request order. Names, links, type codes,
// the power-enclosure selection and the bay counts are worked out anew from the stored
// list and summaries at every poll that gets past the list and the own summary.
#include "poll/enclosure_poll.h"

#include "buslink/bus_library.h"
#include "core/worker_thread.h"
#include "poll/bus_request.h"

// Text-read index of each power-supply bay, by bay number.
static const BYTE kSupplyTextIndex[MAX_POWER_SUPPLY_SLOTS + 1] = {0, 13, 14, 15, 16, 17, 18};

#define LINK_TYPE_FILLED_FOR_POWER 3  // a power enclosure's link named from the list

// The read stands in the argument, so it runs before this test and is made even after an earlier
// failure. Putting the test around the read instead would skip the later ones.
static inline void NoteFirst(DWORD* first, DWORD result) {
  if (*first == 0) *first = result;
}

static inline bool AttributeTextEmpty(const AttributeRead* read) {
  return read->data[ATTRIBUTE_TEXT_OFFSET] == 0;
}

// Points into the read's own buffer, so a name written through it is afterwards indistinguishable
// from a text that came over the bus.
static inline char* AttributeText(AttributeRead* read) {
  return (char*)&read->data[ATTRIBUTE_TEXT_OFFSET];
}

// Reads a linked enclosure's attribute 3 and, when it succeeded (or was not due) with an
// empty text, and fill is set, takes the text from the list name.
static DWORD PollLinkAttribute(LinkedEnclosure* link, const EnclosureList* list,
                               bool forPowerEnclosure, DWORD full, DWORD passThrough) {
  // The type code is taken from the list first because the fill decision below depends on it.
  link->typeCode = ListGetTypeCode(list, link->address);
  DWORD result = ReadAttribute(link->address, 3, &link->attribute3.data, &link->attribute3.status,
                               full, passThrough);
  bool fill = !forPowerEnclosure || link->typeCode == LINK_TYPE_FILLED_FOR_POWER;
  // A read that was not due also gives 0, so a stored empty text is filled on a partial poll too.
  // After a failed read the text is left alone.
  if (result == 0 && fill && AttributeTextEmpty(&link->attribute3)) {
    ListCopyName(list, link->address, AttributeText(&link->attribute3), ATTRIBUTE_TEXT_SIZE);
  }
  return result;
}

// The link addresses have to be fetched before the link names, which are looked up by them.
// Callers run this before polling the enclosure, because the poll follows link1 and link2 by
// address.
static void CopyNamesAndLinks(const EnclosureList* list, WORD address, char* name,
                              LinkedEnclosure* link1, LinkedEnclosure* link2) {
  ListCopyName(list, address, name, POLL_NAME_SIZE);
  ListGetLinks(list, address, &link1->address, &link2->address);
  ListCopyName(list, link1->address, link1->name, POLL_NAME_SIZE);
  ListCopyName(list, link2->address, link2->name, POLL_NAME_SIZE);
}

DWORD PollEnclosures(PollImage* image, DWORD full, DWORD passThrough) {
  ASSERT_WORKER_THREAD(TheAgentContext());
  // On other polls the stored addresses and list serve again. The own address must be known before
  // the summary read and the list lookups below.
  if (full || (image->listStatus & READ_REFRESH)) {
    IpmbWhoAmI(&image->ownEnclosureAddress, &image->ownBusAddress);
    DWORD result = ReadEnclosureList(&image->list, &image->listStatus, full, passThrough);
    // Leaving here or after the own summary keeps the power-enclosure slots and their count from
    // the previous poll.
    if (result != 0) return result;
  }

  WORD own = image->ownEnclosureAddress;
  DWORD result =
      ReadSummary(own, &image->ownSummary.data, &image->ownSummary.status, full, passThrough);
  if (result != 0) return result;

  EnclosureArea* area = &image->enclosure;
  CopyNamesAndLinks(&image->list, own, area->name, &area->link1, &area->link2);
  // The result of the own area is not taken into the return value; a failure there shows in the
  // status word of the read concerned.
  PollEnclosureArea(own, area, &image->list, full, passThrough);

  BYTE ownGroup = 0;
  // The own group selects the power enclosures, so without it the selection cannot start. By this
  // point the own area has been polled already, while the power-enclosure count is still the old
  // one.
  if (ListGetGroup(&image->list, own, &ownGroup) != 0) return 1;

  DWORD first = 0;
  image->powerEnclosureCount = 0;
  DWORD entries = ListEntryCount(&image->list);
  for (DWORD i = 0; i < entries && image->powerEnclosureCount < MAX_POWER_ENCLOSURE_SLOTS; ++i) {
    const EnclosureListEntry* entry = &image->list.entries[i];
    // A non-zero answer marks a server enclosure. What remains is taken as a power enclosure and
    // kept if it shares the own group.
    if (IpmbIsServerEnclosure(BusWord16(entry->typeCode)) != 0) continue;
    if (entry->group != ownGroup) continue;

    // Slots fill in list order without gaps. If entry 0 is a server enclosure, entry 1 a power
    // enclosure of another group and entry 2 one of the own group, entry 2 gets slot 0, which the
    // rack builder numbers as enclosure 2.
    PowerEnclosureSlot* slot = &image->powerEnclosures[image->powerEnclosureCount];
    slot->address = BusWord16(entry->address);
    slot->group = entry->group;
    CopyNamesAndLinks(&image->list, slot->address, slot->name, &slot->link1, &slot->link2);
    NoteFirst(&first, PollPowerEnclosure(slot->address, slot, &image->list, full, passThrough));
    // The slot counts even when reads in it failed, so the enclosure stays in the model and its
    // status words carry the failures.
    ++image->powerEnclosureCount;
  }
  return first;
}

// The caller must have set link1 and link2 from the current list. The order of the reads matters
// to callers, since the earliest failure is the one returned.
DWORD PollEnclosureArea(WORD address, EnclosureArea* area, const EnclosureList* list, DWORD full,
                        DWORD passThrough) {
  DWORD first = 0;
  area->address = address;
  area->typeCode = ListGetTypeCode(list, address);

  NoteFirst(&first, ReadEnclosureStatus(address, &area->status.data, &area->status.status, full,
                                        passThrough));
  NoteFirst(&first, ReadAttribute(address, 3, &area->attribute3.data, &area->attribute3.status,
                                  full, passThrough));
  LinkedEnclosure* links[2] = {&area->link1, &area->link2};
  for (LinkedEnclosure* link : links) {
    // Address 0 stands for no link. Nothing is read then, and the link's attribute and type code
    // keep what they held.
    if (link->address != 0) {
      NoteFirst(&first, PollLinkAttribute(link, list, false, full, passThrough));
    }
  }

// Uses the locals first, address, area, full and passThrough of this function. Passing the field's
// data by address lets the compiler reject a field whose size does not fit the operation.
#define AREA_READ(Op, Index, Field) \
  NoteFirst(&first, Op(address, Index, &area->Field.data, &area->Field.status, full, passThrough))

  AREA_READ(ReadText5, 147, bladeText5);
  AREA_READ(ReadText7, 147, bladeText7);
  AREA_READ(ReadText5, 2, signalText5);
  AREA_READ(ReadFru, 2, signalFru);
  AREA_READ(ReadText7, 2, signalText7);
  AREA_READ(ReadFru, 3, powerBackplaneAFru);
  AREA_READ(ReadFru, 4, powerBackplaneBFru);
  AREA_READ(ReadFru, 1, managementFru);

  AREA_READ(ReadAttribute, 2, attribute2);
  AREA_READ(ReadAttribute, 4, attribute4);
  AREA_READ(ReadAttribute, 5, attribute5);
  AREA_READ(ReadAttribute, 6, attribute6);

  AREA_READ(ReadText5, 5, networkBText5);
  AREA_READ(ReadFru, 5, networkBFru);
  AREA_READ(ReadText7, 5, networkBText7);
  AREA_READ(ReadText5, 6, networkAText5);
  AREA_READ(ReadFru, 6, networkAFru);
  AREA_READ(ReadText7, 6, networkAText7);

  AREA_READ(ReadFru, 7, upperBFru);
  AREA_READ(ReadFru, 8, upperAFru);
  AREA_READ(ReadFru, 9, lowerBFru);
  AREA_READ(ReadFru, 10, lowerAFru);
#undef AREA_READ
  return first;
}

DWORD PollPowerEnclosure(WORD address, PowerEnclosureSlot* slot, const EnclosureList* list,
                         DWORD full, DWORD passThrough) {
  DWORD first = 0;
  slot->address = address;
  slot->typeCode = ListGetTypeCode(list, address);

  // The result is held separately from first because the fill below depends on this read alone,
  // not on earlier failures.
  DWORD result = ReadAttribute(address, 3, &slot->attribute3.data, &slot->attribute3.status, full,
                               passThrough);
  // Unlike the links of a power enclosure, its own empty text is filled from the list whatever its
  // type code.
  if (result == 0 && AttributeTextEmpty(&slot->attribute3)) {
    ListCopyName(list, address, AttributeText(&slot->attribute3), ATTRIBUTE_TEXT_SIZE);
  }
  NoteFirst(&first, result);
  LinkedEnclosure* links[2] = {&slot->link1, &slot->link2};
  for (LinkedEnclosure* link : links) {
    if (link->address != 0) {
      NoteFirst(&first, PollLinkAttribute(link, list, true, full, passThrough));
    }
  }

// Serves the operations that take an index; the power status and summary reads have none and are
// written out.
#define SLOT_READ(Op, Index, Field) \
  NoteFirst(&first, Op(address, Index, &slot->Field.data, &slot->Field.status, full, passThrough))

  NoteFirst(&first,
            ReadPowerStatus(address, &slot->status.data, &slot->status.status, full, passThrough));
  SLOT_READ(ReadAttribute, 6, attribute6);
  SLOT_READ(ReadFru, 11, managementFru);
  SLOT_READ(ReadText5, 12, backplaneText5);
  SLOT_READ(ReadFru, 12, backplaneFru);
  SLOT_READ(ReadText7, 12, backplaneText7);
#undef SLOT_READ
  NoteFirst(&first,
            ReadSummary(address, &slot->summary.data, &slot->summary.status, full, passThrough));

  // Bay entries are read from the buffer even when the summary is not usable: a failed
  // summary keeps the occupancy of its last good read.
  const BYTE* summary = slot->summary.data;
  if (IsReadUsable(slot->summary.status)) {
    // The count is signed and comes from the bus, so it is limited at both ends: 8 becomes 6, and
    // -1 becomes 0. Without the lower limit, -1 would turn into a huge DWORD; the upper one keeps
    // the loop inside supplies.
    int32_t bays = BusInt32(summary + SUMMARY_BAY_COUNT_OFFSET);
    if (bays > MAX_POWER_SUPPLY_SLOTS) bays = MAX_POWER_SUPPLY_SLOTS;
    if (bays < 0) bays = 0;
    slot->bayCount = (DWORD)bays;
  } else {
    // With no usable count every bay position is examined, and the occupancy words alone decide
    // which are polled.
    slot->bayCount = MAX_POWER_SUPPLY_SLOTS;
  }
  for (DWORD bay = 1; bay <= slot->bayCount; ++bay) {
    // An occupancy word of 0 means an empty bay. Its slot is not touched, so it may still hold
    // data from an earlier poll.
    if (BusWord16(summary + SUMMARY_BAY_OFFSET(bay)) == 0) continue;
    NoteFirst(&first,
              PollPowerSupply(address, (BYTE)bay, &slot->supplies[bay - 1], full, passThrough));
  }
  return first;
}

DWORD PollPowerSupply(WORD address, BYTE bay, PowerSupplySlot* slot, DWORD full,
                      DWORD passThrough) {
  // Must come before the table lookup: kSupplyTextIndex has entries 0 to 6, and entry 0 is only a
  // filler that lets bays index it directly.
  if (bay == 0 || bay > MAX_POWER_SUPPLY_SLOTS) return POLL_BAD_BAY;
  DWORD text = ReadText7(address, kSupplyTextIndex[bay], &slot->supplyText.data,
                         &slot->supplyText.status, full, passThrough);
  DWORD status = ReadSupplyStatus(address, bay, &slot->supplyStatus.data,
                                  &slot->supplyStatus.status, full, passThrough);
  // Both reads have been made by now. Results 7 and 5 return 7; results 0 and 5 return 5.
  return text != 0 ? text : status;
}
