// The lookups in the enclosure list. The list is bus data: its count is clamped to the
// entries that fit in the 400 bytes, and a name that fills its 16 bytes carries no NUL,
// so no copy ever relies on a terminator inside the entry.
#include "core/poll_image.h"

#include <cstring>

DWORD ListEntryCount(const EnclosureList* list) {
  int32_t count = BusInt32(list->count);
  if (count <= 0) return 0;
  if (count > MAX_LIST_ENTRIES) return MAX_LIST_ENTRIES;
  return (DWORD)count;
}

static const EnclosureListEntry* FindEntry(const EnclosureList* list, WORD address) {
  DWORD count = ListEntryCount(list);
  for (DWORD i = 0; i < count; ++i) {
    if (BusWord16(list->entries[i].address) == address) return &list->entries[i];
  }
  return nullptr;
}

DWORD ListCopyName(const EnclosureList* list, WORD address, char* dest, DWORD destSize) {
  if (dest == nullptr || destSize == 0) return 1;
  dest[0] = '\0';
  if (address == 0) return 1;
  const EnclosureListEntry* entry = FindEntry(list, address);
  if (entry == nullptr) return 1;
  size_t length = 0;
  while (length < LIST_NAME_SIZE && entry->name[length] != '\0') ++length;
  // A destination shorter than a full name keeps room for its terminator.
  if (length > destSize - 1) length = destSize - 1;
  memcpy(dest, entry->name, length);
  memset(dest + length, 0, destSize - length);
  return 0;
}

DWORD ListGetLinks(const EnclosureList* list, WORD address, WORD* link1, WORD* link2) {
  *link1 = 0;
  *link2 = 0;
  const EnclosureListEntry* entry = FindEntry(list, address);
  if (entry == nullptr) return 1;
  *link1 = BusWord16(entry->link1);
  *link2 = BusWord16(entry->link2);
  return 0;
}

DWORD ListGetGroup(const EnclosureList* list, WORD address, BYTE* group) {
  *group = 0;
  const EnclosureListEntry* entry = FindEntry(list, address);
  if (entry == nullptr) return 1;
  *group = entry->group;
  return 0;
}

WORD ListGetTypeCode(const EnclosureList* list, WORD address) {
  const EnclosureListEntry* entry = FindEntry(list, address);
  return entry == nullptr ? 0 : BusWord16(entry->typeCode);
}
