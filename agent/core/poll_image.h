// The poll image: the agent's raw copy of what it reads over the enclosure management
// bus. Every read is a BusRead, a status word and the buffer that ipmb_get_data_ex
// fills; the library is given no size, so each buffer has exactly the size of its data
// kind. The layouts below name only the bytes that the agent interprets itself; the
// rest belongs to the bus library. All multi-byte values in bus data are little-endian
// and sit at odd offsets, so they are byte arrays read through BusWord16/BusInt32.
//
// Only the worker thread touches the poll image (apart from the clearing at start).
#ifndef RACK_POLL_IMAGE_H
#define RACK_POLL_IMAGE_H

#include <cstddef>
#include <cstdint>

#include "orvipmb.h"
#include "rack_platform.h"

// ---- status word -------------------------------------------------------------------
#define READ_FAILED 0x1u   // the last request failed; the data must not be used
#define READ_VALID 0x2u    // the data holds a complete answer
#define READ_REFRESH 0x4u  // request at the next poll even when it is not full
#define READ_HOLD 0x8u     // when next due, send nothing and take the data as valid
#define READ_FAIL_MARK_SHIFT 24
#define READ_FAIL_MARK_MASK 0xFF000000u
#define READ_FAIL_MARK_ONE (1u << READ_FAIL_MARK_SHIFT)

// Data is usable when READ_VALID is set and READ_FAILED is clear.
static inline bool IsReadUsable(DWORD status) {
  return (status & (READ_VALID | READ_FAILED)) == READ_VALID;
}

static inline DWORD ReadFailMark(DWORD status) {
  return (status & READ_FAIL_MARK_MASK) >> READ_FAIL_MARK_SHIFT;
}

// Data kinds and their sizes: orvipmb.h.

// Text records (DK_TEXT7, DK_TEXT5): a 256-byte text area from byte 15, the bytes from
// 271 on describe its strings. FRU records: the text area from byte 18, a descriptor of
// ten 32-bit words from byte 274, of which words 4, 5 and 6 are repaired after a read.
#define TEXT_AREA_SIZE 256
#define TEXT_AREA_OFFSET 15
#define TEXT_DESCRIPTOR_OFFSET 271
#define FRU_TEXT_AREA_OFFSET 18
#define FRU_DESCRIPTOR_OFFSET 274
#define FRU_DESCRIPTOR_WORDS 10
#define FRU_DESCRIPTOR_WORD4_OFFSET 290
#define FRU_DESCRIPTOR_WORD5_OFFSET 294
#define FRU_DESCRIPTOR_WORD6_OFFSET 298
#define TEXT7_STRING_COUNT 7
#define TEXT5_STRING_COUNT 5
#define FRU_STRING_COUNT 7

// ---- limits ---------------------------------------------------------------------------
#define MAX_LIST_ENTRIES 12
#define MAX_POWER_ENCLOSURE_SLOTS 2
#define MAX_POWER_SUPPLY_SLOTS 6
#define MAX_SUMMARY_BAYS 15
#define LIST_NAME_SIZE 16  // name bytes in a list entry, NUL only when shorter
#define POLL_NAME_SIZE 17  // a list name kept in the poll image, NUL-terminated
#define ATTRIBUTE_TEXT_OFFSET 12
#define ATTRIBUTE_TEXT_SIZE 100

// ---- little-endian readers for bus data -----------------------------------------------
static inline WORD BusWord16(const BYTE* p) {
  return (WORD)(p[0] | (p[1] << 8));
}
static inline DWORD BusDword32(const BYTE* p) {
  return (DWORD)p[0] | ((DWORD)p[1] << 8) | ((DWORD)p[2] << 16) | ((DWORD)p[3] << 24);
}
static inline int32_t BusInt32(const BYTE* p) {
  return (int32_t)BusDword32(p);
}
static inline void BusPutDword32(BYTE* p, DWORD v) {
  p[0] = (BYTE)v;
  p[1] = (BYTE)(v >> 8);
  p[2] = (BYTE)(v >> 16);
  p[3] = (BYTE)(v >> 24);
}

// ---- reads ----------------------------------------------------------------------------
// One struct per data kind, so that a buffer cannot be handed to a read of another size.
#define RACK_BUS_READ(Name, Size) \
  struct Name {                   \
    DWORD status;                 \
    BYTE data[Size];              \
  }

RACK_BUS_READ(SummaryRead, DK_SUMMARY_SIZE);
RACK_BUS_READ(SupplyStatusRead, DK_SUPPLY_STATUS_SIZE);
RACK_BUS_READ(PowerStatusRead, DK_POWER_STATUS_SIZE);
RACK_BUS_READ(EnclosureStatusRead, DK_ENCLOSURE_STATUS_SIZE);
RACK_BUS_READ(Text7Read, DK_TEXT7_SIZE);
RACK_BUS_READ(Text5Read, DK_TEXT5_SIZE);
RACK_BUS_READ(FruRead, DK_FRU_SIZE);
RACK_BUS_READ(AttributeRead, DK_ATTRIBUTE_SIZE);

#undef RACK_BUS_READ

// ---- byte layouts of the data the agent interprets -------------------------------------
// Overlay views for documentation and offset checks; code reads the bytes at these
// offsets with the helpers above.
struct EnclosureListEntry {
  BYTE reserved[5];
  BYTE typeCode[2];
  BYTE address[2];     // the key of every lookup
  BYTE link2[2];       // second linked enclosure; 0: none
  BYTE link1[2];       // first linked enclosure; 0: none
  BYTE revisionMajor;  // bits 0 to 6
  BYTE revisionMinor;  // two decimal digits, one per half-byte, high half first
  BYTE group;
  char name[LIST_NAME_SIZE];  // NUL-terminated unless it fills all 16 bytes
};

struct EnclosureList {
  BYTE reserved[12];
  BYTE count[4];  // signed; above 12 taken as 12, 0 or less: empty
  EnclosureListEntry entries[MAX_LIST_ENTRIES];
};

struct EnclosureBayEntry {
  BYTE occupied[2];  // non-zero when the bay is occupied
  BYTE other[3];
};

struct EnclosureSummary {
  BYTE reserved[12];
  BYTE bayCount[4];  // signed
  BYTE reserved2[3];
  EnclosureBayEntry bays[MAX_SUMMARY_BAYS];  // bay b at 19 + 5 * (b - 1)
  BYTE tail[2];
};

struct AttributeData {
  BYTE header[ATTRIBUTE_TEXT_OFFSET];  // written back unchanged by the set relay
  char value[ATTRIBUTE_TEXT_SIZE];     // attributes 2 to 5: a text; 6: non-zero is on
};

static_assert(sizeof(EnclosureListEntry) == 32);
static_assert(offsetof(EnclosureListEntry, typeCode) == 5);
static_assert(offsetof(EnclosureListEntry, address) == 7);
static_assert(offsetof(EnclosureListEntry, link2) == 9);
static_assert(offsetof(EnclosureListEntry, link1) == 11);
static_assert(offsetof(EnclosureListEntry, revisionMajor) == 13);
static_assert(offsetof(EnclosureListEntry, revisionMinor) == 14);
static_assert(offsetof(EnclosureListEntry, group) == 15);
static_assert(offsetof(EnclosureListEntry, name) == 16);
static_assert(sizeof(EnclosureList) == DK_ENCLOSURE_LIST_SIZE);
static_assert(offsetof(EnclosureList, count) == 12);
static_assert(offsetof(EnclosureList, entries) == 16);
static_assert(sizeof(EnclosureSummary) == DK_SUMMARY_SIZE);
static_assert(offsetof(EnclosureSummary, bayCount) == 12);
static_assert(offsetof(EnclosureSummary, bays) == 19);
static_assert(sizeof(AttributeData) == DK_ATTRIBUTE_SIZE);
static_assert(offsetof(AttributeData, value) == ATTRIBUTE_TEXT_OFFSET);

#define SUMMARY_BAY_COUNT_OFFSET 12
#define SUMMARY_BAY_OFFSET(b) (19 + 5 * ((b)-1))

// ---- the poll image ---------------------------------------------------------------------
struct LinkedEnclosure {
  WORD address;  // 0: no linked enclosure
  WORD typeCode;
  AttributeRead attribute3;  // 11/3, asked from the linked enclosure's own address
  char name[POLL_NAME_SIZE];
};

// The reads of the enclosure in which the agent's server sits.
struct EnclosureArea {
  WORD address;
  WORD typeCode;  // 0 when the own enclosure is not in the list
  char name[POLL_NAME_SIZE];
  EnclosureStatusRead status;  // 5/0
  AttributeRead attribute2;    // 11/2
  AttributeRead attribute3;    // 11/3
  AttributeRead attribute4;    // 11/4
  AttributeRead attribute5;    // 11/5
  AttributeRead attribute6;    // 11/6
  LinkedEnclosure link1;
  LinkedEnclosure link2;
  // Unit reads, in this order.
  Text5Read bladeText5;        // 8/147  the server blade of the agent
  Text7Read bladeText7;        // 7/147
  Text5Read signalText5;       // 8/2    signal backplane
  FruRead signalFru;           // 9/2
  Text7Read signalText7;       // 7/2
  FruRead powerBackplaneAFru;  // 9/3
  FruRead powerBackplaneBFru;  // 9/4
  FruRead managementFru;       // 9/1    management processor
  Text5Read networkBText5;     // 8/5    network side B
  FruRead networkBFru;         // 9/5
  Text7Read networkBText7;     // 7/5
  Text5Read networkAText5;     // 8/6    network side A
  FruRead networkAFru;         // 9/6
  Text7Read networkAText7;     // 7/6
  FruRead upperBFru;           // 9/7    upper side B
  FruRead upperAFru;           // 9/8    upper side A
  FruRead lowerBFru;           // 9/9    lower side B
  FruRead lowerAFru;           // 9/10   lower side A
};

struct PowerSupplySlot {
  SupplyStatusRead supplyStatus;  // 3/b
  Text7Read supplyText;           // 7/(12 + b)
};

struct PowerEnclosureSlot {
  WORD address;
  WORD typeCode;
  BYTE group;
  char name[POLL_NAME_SIZE];
  PowerStatusRead status;    // 4/0
  AttributeRead attribute3;  // 11/3
  AttributeRead attribute6;  // 11/6
  LinkedEnclosure link1;
  LinkedEnclosure link2;
  FruRead managementFru;                             // 9/11  its management processor
  Text5Read backplaneText5;                          // 8/12  its power backplane
  FruRead backplaneFru;                              // 9/12
  Text7Read backplaneText7;                          // 7/12
  SummaryRead summary;                               // 2/0
  DWORD bayCount;                                    // bays the poll visits, 0 to 6
  PowerSupplySlot supplies[MAX_POWER_SUPPLY_SLOTS];  // slot j for bay j + 1
};

struct PollImage {
  DWORD listStatus;  // of the 1/0 read, whose data is list
  WORD ownEnclosureAddress;
  BYTE ownBusAddress;
  EnclosureList list;
  SummaryRead ownSummary;  // 2/0 of the own enclosure
  EnclosureArea enclosure;
  DWORD powerEnclosureCount;  // 0 to 2
  PowerEnclosureSlot powerEnclosures[MAX_POWER_ENCLOSURE_SLOTS];
};

// ---- list lookups -----------------------------------------------------------------------
// Each looks through entries 0 to count - 1 (count limited to 0..12) and uses the first
// entry whose address matches. They read the list whatever listStatus says.

// Empties dest, then copies the entry's name (at most 16 characters) and fills the rest
// of dest up to destSize with NUL; returns 0. Returns 1, dest empty, for address 0 or an
// address not in the list. A destSize below 17 shortens the name so that dest stays
// NUL-terminated; destSize 0 writes nothing and returns 1.
DWORD ListCopyName(const EnclosureList* list, WORD address, char* dest, DWORD destSize);
// First link from bytes 11-12, second from bytes 9-10; both 0 and result 1 when absent.
DWORD ListGetLinks(const EnclosureList* list, WORD address, WORD* link1, WORD* link2);
// The group byte; 0 and result 1 when absent.
DWORD ListGetGroup(const EnclosureList* list, WORD address, BYTE* group);
// The entry's type code, 0 when absent.
WORD ListGetTypeCode(const EnclosureList* list, WORD address);
// Number of entries that the lookups search: the list's count limited to 0..12.
DWORD ListEntryCount(const EnclosureList* list);

#endif
