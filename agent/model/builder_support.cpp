// Copy rules and string extraction shared by the table builders.
#include "model/builder_support.h"

#include <cstdio>
#include <cstring>

#include "buslink/bus_library.h"
#include "model/field_helpers.h"

// Ten words of four bytes give 40 bytes, the size of the stack copy in ExtractFruStrings.
#define FRU_DESCRIPTOR_COPY_SIZE (FRU_DESCRIPTOR_WORDS * 4)

// Runs extract_strings and keeps only the string pointers that start inside the buffer.
static DWORD SplitStrings(DWORD count, void* descriptor, void* text, ReadStrings* out) {
  // Clearing the whole structure sets count to 0, so StringAt finds no string if the extraction
  // fails below.
  std::memset(out, 0, sizeof(*out));
  LONG result =
      (LONG)IpmbExtractStrings(count, descriptor, text, TEXT_AREA_SIZE, out->buffer, out->strings);
  // Only a negative result is a failure. The library may have set some pointers before it failed,
  // so they are cleared again.
  if (result < 0) {
    std::memset(out->strings, 0, sizeof(out->strings));
    return 1;
  }
  // The library was told TEXT_AREA_SIZE bytes and this is the one after them. It is written after
  // the call, so it ends even a text that fills the whole area.
  out->buffer[TEXT_AREA_SIZE] = '\0';
  // Compared as addresses: a pointer from the library may point anywhere.
  uintptr_t begin = (uintptr_t)out->buffer;
  uintptr_t end = begin + TEXT_AREA_SIZE;
  for (DWORD i = 0; i < count; ++i) {
    uintptr_t at = (uintptr_t)out->strings[i];
    // A null pointer lies below begin and so stays null. One that points at the guard byte equals
    // end and is dropped too.
    if (at < begin || at >= end) out->strings[i] = nullptr;
  }
  // Set last, and only on success. It is the number of strings asked for, not the library's
  // result, so entries below it can still be null.
  out->count = count;
  return 0;
}

DWORD ExtractText7Strings(Text7Read* read, ReadStrings* out) {
  if (!IsReadUsable(read->status)) {
    std::memset(out, 0, sizeof(*out));
    return 1;
  }
  return SplitStrings(TEXT7_STRING_COUNT, &read->data[TEXT_DESCRIPTOR_OFFSET],
                      &read->data[TEXT_AREA_OFFSET], out);
}

DWORD ExtractText5Strings(Text5Read* read, ReadStrings* out) {
  if (!IsReadUsable(read->status)) {
    std::memset(out, 0, sizeof(*out));
    return 1;
  }
  return SplitStrings(TEXT5_STRING_COUNT, &read->data[TEXT_DESCRIPTOR_OFFSET],
                      &read->data[TEXT_AREA_OFFSET], out);
}

DWORD ExtractFruStrings(FruRead* read, bool copyDescriptor, ReadStrings* out) {
  if (!IsReadUsable(read->status)) {
    std::memset(out, 0, sizeof(*out));
    return 1;
  }
  BYTE* descriptor = &read->data[FRU_DESCRIPTOR_OFFSET];
  BYTE copy[FRU_DESCRIPTOR_COPY_SIZE];
  // The copy needs to live only for the SplitStrings call, because the string pointers that are
  // kept lie in out->buffer and never in the descriptor.
  if (copyDescriptor) {
    std::memcpy(copy, descriptor, sizeof(copy));
    descriptor = copy;
  }
  return SplitStrings(FRU_STRING_COUNT, descriptor, &read->data[FRU_TEXT_AREA_OFFSET], out);
}

const char* StringAt(const ReadStrings* strings, DWORD n) {
  // After a failed extraction count is 0, so every n is refused. The second test keeps n inside
  // the array whatever count says.
  if (n >= strings->count || n >= MAX_READ_STRINGS) return nullptr;
  return strings->strings[n];
}

void CopyText(char* dest, size_t copyLength, const char* src, size_t sourceSize) {
  if (!src) return;
  // The smaller limit wins: a 16-byte field and a source with 5 bytes left read at most 5. No NUL
  // is written, so a text of copyLength characters fills the field to its last byte, and a shorter
  // one relies on dest having been zeroed.
  size_t limit = copyLength < sourceSize ? copyLength : sourceSize;
  size_t length = strnlen(src, limit);
  std::memcpy(dest, src, length);
}

void CopyString(char* dest, size_t copyLength, const ReadStrings* strings, DWORD n) {
  const char* s = StringAt(strings, n);
  // A missing string leaves dest as it was, which lets BuildNetConnectorTable test for an empty
  // serial number and try another source.
  if (!s) return;
  // The string ends inside the buffer, at its guard NUL at the latest.
  size_t room = (size_t)(strings->buffer + TEXT_AREA_SIZE + 1 - s);
  // A string that starts at the last byte the library may use has a room of 2: that byte and the
  // guard.
  CopyText(dest, copyLength, s, room);
}

void CopyAttributeText(char* dest, size_t copyLength, const AttributeRead* read, bool always) {
  if (!always && !IsReadUsable(read->status)) return;
  CopyText(dest, copyLength, (const char*)&read->data[ATTRIBUTE_TEXT_OFFSET], ATTRIBUTE_TEXT_SIZE);
}

void CopyListName(char* dest, size_t copyLength, const char* name) {
  CopyText(dest, copyLength, name, POLL_NAME_SIZE);
}

static_assert(sizeof(CommonEnclosureRecord::typeCodeText) == TYPE_CODE_TEXT_SIZE);

void FormatTypeCodeText(char* dest, WORD typeCode) {
  std::snprintf(dest, TYPE_CODE_TEXT_SIZE, "%4.4x", typeCode);
}

DWORD AppendFruRecord(FruRead* read, const char* label, DWORD rackIndex, DWORD enclosureIndex,
                      const AttributeRead* attribute3, CommonEnclosureFruRecord* frus,
                      DWORD* built) {
  ReadStrings strings;
  // The strings are split before the record is touched, so a failed unit leaves frus[*built] and
  // *built alone and the next unit takes that place.
  if (ExtractFruStrings(read, true, &strings) != 0) return 1;
  CommonEnclosureFruRecord* fru = &frus[*built];
  std::memset(fru, 0, sizeof(*fru));
  fru->rackIndex = rackIndex;
  fru->enclosureIndex = enclosureIndex;
  // Indexes start at 1 and have no gaps: when the second of three units fails, the third gets
  // index 2.
  fru->fruIndex = *built + 1;
  CopyAttributeText(fru->enclosureAttribute3, sizeof(fru->enclosureAttribute3), attribute3, false);
  CopyString(fru->productName, sizeof(fru->productName), &strings, 1);
  CopyText(fru->label, sizeof(fru->label), label, sizeof(fru->label));
  // Both clean-ups use one scratch buffer, custom2Text first: a missing string 5 leaves
  // the scratch as CutPrefixText made it.
  char scratch[16] = {0};
  CutPrefixText(StringAt(&strings, 6), scratch);
  CopyText(fru->custom2Text, sizeof(fru->custom2Text), scratch, sizeof(scratch));
  DecodeHexPairText(StringAt(&strings, 5), scratch);
  CopyText(fru->custom1Text, sizeof(fru->custom1Text), scratch, sizeof(scratch));
  CopyString(fru->partNumber, sizeof(fru->partNumber), &strings, 3);
  CopyString(fru->serialNumber, sizeof(fru->serialNumber), &strings, 2);
  ++*built;
  return 0;
}

// The copies do not clear their fields, so the record must have been through StartCommonEnclosure
// first.
void FillEnclosureNames(CommonEnclosureRecord* common, const char* name, WORD typeCode,
                        const LinkedEnclosure* link1, const LinkedEnclosure* link2) {
  CopyListName(common->listName, sizeof(common->listName), name);
  CopyListName(common->link1ListName, sizeof(common->link1ListName), link1->name);
  CopyListName(common->link2ListName, sizeof(common->link2ListName), link2->name);
  FormatTypeCodeText(common->typeCodeText, typeCode);
  FormatTypeCodeText(common->link1TypeCodeText, link1->typeCode);
  FormatTypeCodeText(common->link2TypeCodeText, link2->typeCode);
  FormatPaddedName(common->paddedName, name, typeCode);
  FormatPaddedName(common->link1PaddedName, link1->name, link1->typeCode);
  FormatPaddedName(common->link2PaddedName, link2->name, link2->typeCode);
}

void StartCommonEnclosure(CommonEnclosureRecord* common, DWORD rackIndex, DWORD enclosureIndex) {
  std::memset(common, 0, sizeof(*common));
  common->rackIndex = rackIndex;
  common->enclosureIndex = enclosureIndex;
  // A provisional value: BuildServerEnclosureTables replaces it once the fuses have been read.
  common->condition = CONDITION_OTHER;
  common->presenceAlertNumber = FIELD_NO_VALUE;
  common->lastAlertNumber = FIELD_NO_VALUE;
  common->chassisValue1 = FIELD_NO_VALUE;
  common->chassisValue2 = FIELD_NO_VALUE;
  common->chassisValue3 = FIELD_NO_VALUE;
}

// Only the first text byte counts, and any non-zero value means on. The separate 0 keeps an
// unreadable switch apart from one that is off.
DWORD SwitchState(const AttributeRead* attribute6) {
  if (!IsReadUsable(attribute6->status)) return 0;
  return attribute6->data[ATTRIBUTE_TEXT_OFFSET] != 0 ? 3 : 4;
}
