// The field formatting helpers of the table builders. Their inputs are bus data, so
// every length and position is bounded by the buffer it comes from: names by their
// field, strings by the characters the step uses, the text offset by the data size.
#include "model/field_helpers.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

void WriteRevisionText(char* dest, size_t size, unsigned major, unsigned minorHigh,
                       unsigned minorLow) {
  std::snprintf(dest, size, "%d.%d%d", (int)major, (int)minorHigh, (int)minorLow);
}

DWORD FormatPaddedName(char* dest, const char* name, WORD typeCode) {
  std::memset(dest, 0, PADDED_NAME_SIZE);
  // The precision bounds what is read of the name to its field; the widest text, four
  // hex digits and 14 characters, fits with room to spare.
  char text[40];
  int length = name[10] == '\0' && name[11] == '\0'
                   ? std::snprintf(text, sizeof(text), "%2.2x%-14.14s", typeCode, name)
                   : std::snprintf(text, sizeof(text), "%-16.16s", name);
  if (length < 0) return 0;
  std::memcpy(dest, text, length < PADDED_NAME_SIZE ? (size_t)length : PADDED_NAME_SIZE);
  return 0;
}

DWORD CutPrefixText(const char* source, char* dest) {
  size_t n = source ? strnlen(source, 10) : 0;
  if (n <= 2) {
    dest[0] = '\0';
    return 0;
  }
  size_t out = 0;
  for (size_t i = 2; i < n; ++i) {
    char c = source[i];
    dest[out++] = (c == 'b' || c == 'B') ? '-' : c;
  }
  dest[out] = '\0';
  return 0;
}

// The base-16 value of the pair at source[start], a position past the end counting as
// NUL, converted as strtol does.
static long HexPairValue(const char* source, size_t length, size_t start) {
  char pair[3] = {0, 0, 0};
  for (size_t i = 0; i < 2 && start + i < length; ++i) pair[i] = source[start + i];
  return std::strtol(pair, nullptr, 16);
}

DWORD DecodeHexPairText(const char* source, char* dest) {
  if (!source) return 1;
  size_t length = strnlen(source, 6);
  long first = HexPairValue(source, length, 2);
  long second = HexPairValue(source, length, 4);
  dest[0] = (char)(first & 0xFF);
  dest[1] = (char)(second & 0xFF);
  dest[2] = '\0';
  return 0;
}

DWORD FormatRevision(const PollImage* image, WORD address, char* dest) {
  if (!IsReadUsable(image->listStatus)) return 1;
  DWORD count = ListEntryCount(&image->list);
  for (DWORD i = 0; i < count; ++i) {
    const EnclosureListEntry* entry = &image->list.entries[i];
    if (BusWord16(entry->address) != address) continue;
    WriteRevisionText(dest, REVISION_TEXT_SIZE, entry->revisionMajor & 0x7F,
                      entry->revisionMinor >> 4, entry->revisionMinor & 0x0F);
    return 0;
  }
  return 1;
}

LONG FindOccupiedBay(const PollImage* image, LONG bay) {
  if (bay < 1 || bay > MAX_SUMMARY_BAYS) return bay;
  for (LONG b = bay; b >= 1; --b) {
    if (BusWord16(&image->ownSummary.data[SUMMARY_BAY_OFFSET(b)]) != 0) return b;
  }
  return bay;
}

DWORD ResolveTextOffset(const BYTE* text5Data, LONG* position) {
  DWORD word = BusDword32(&text5Data[TEXT5_OFFSET_WORD_POSITION]);
  if (word == 0) return 1;
  // The bias is removed modulo 2^32 and the sum taken as a signed offset; forming it
  // unsigned keeps the wrap defined, and a wrapped sum never lands inside the data.
  *position = (LONG)(TEXT5_OFFSET_BASE + (word - TEXT5_OFFSET_BIAS));
  return 0;
}

DWORD ReadChassisValues(const BYTE* text5Data, DWORD* value1, DWORD* value2, DWORD* value3) {
  LONG position = 0;
  if (ResolveTextOffset(text5Data, &position) != 0) return 1;
  // The six bytes at position + 1 to position + 6 must lie inside the data; the sums
  // are formed in 64 bits because the position can be anywhere in the signed range.
  int64_t first = (int64_t)position + 1;
  int64_t last = (int64_t)position + 6;
  if (first < 0 || last >= DK_TEXT5_SIZE) return 1;
  const BYTE* at = &text5Data[first];
  *value1 = BusWord16(at);
  *value2 = BusWord16(at + 2);
  *value3 = BusWord16(at + 4);
  return 0;
}
