// Builds enclosure lists and bus data in the byte layouts of the poll image, for tests.
#ifndef RACK_TEST_LIST_BUILDER_H
#define RACK_TEST_LIST_BUILDER_H

#include <cstring>
#include <string>

#include "core/poll_image.h"

namespace polltest {

struct EntrySpec {
  WORD address;
  WORD typeCode;
  BYTE group;
  std::string name;  // up to 16 characters; 16 leaves no NUL
  WORD link1 = 0;
  WORD link2 = 0;
};

inline void Put16(BYTE* p, WORD v) {
  p[0] = (BYTE)v;
  p[1] = (BYTE)(v >> 8);
}

inline void SetCount(EnclosureList* list, int32_t count) {
  BusPutDword32(list->count, (DWORD)count);
}

inline void SetEntry(EnclosureList* list, int i, const EntrySpec& e) {
  EnclosureListEntry* entry = &list->entries[i];
  memset(entry, 0, sizeof(*entry));
  Put16(entry->typeCode, e.typeCode);
  Put16(entry->address, e.address);
  Put16(entry->link1, e.link1);
  Put16(entry->link2, e.link2);
  entry->group = e.group;
  memcpy(entry->name, e.name.data(), e.name.size() < 16 ? e.name.size() : 16);
}

inline EnclosureList MakeList(std::initializer_list<EntrySpec> entries) {
  EnclosureList list;
  memset(&list, 0, sizeof(list));
  int i = 0;
  for (const EntrySpec& e : entries) SetEntry(&list, i++, e);
  SetCount(&list, i);
  return list;
}

}  // namespace polltest

#endif
