// What the table builders share beyond the field helpers: the copy rules of text fields
// and the splitting of text reads into strings. Text and string data come from the bus,
// so every copy is bounded by both the field's copy length and the end of its source:
// a name by its poll-image field, an attribute by its 100 bytes, a string by the
// extraction buffer. A string pointer that the bus library hands back outside that
// buffer is taken as no string.
#ifndef RACK_BUILDER_SUPPORT_H
#define RACK_BUILDER_SUPPORT_H

#include "core/poll_image.h"
#include "rack_platform.h"
#include "table_records.h"

#define MAX_READ_STRINGS 7

// The strings of one text read after extract_strings. The buffer has one byte more than
// the library is told, kept NUL, so every string that starts inside it ends inside it.
struct ReadStrings {
  char buffer[TEXT_AREA_SIZE + 1];
  char* strings[MAX_READ_STRINGS];
  DWORD count;
};

// Split a read into its strings. Returns 0 when the read is usable and the extraction
// returned a non-negative result; otherwise 1, and *out holds no string.
// The library gets the descriptor in place, except that the FRU tables hand it a copy of
// the ten descriptor words (copyDescriptor).
DWORD ExtractText7Strings(Text7Read* read, ReadStrings* out);
DWORD ExtractText5Strings(Text5Read* read, ReadStrings* out);
DWORD ExtractFruStrings(FruRead* read, bool copyDescriptor, ReadStrings* out);

// String n, or null when the extraction gave none there.
const char* StringAt(const ReadStrings* strings, DWORD n);

// Copies up to copyLength characters of src, stopping at a NUL or after sourceSize
// bytes; dest is zeroed already, so shorter texts stay NUL-padded. src may be null.
void CopyText(char* dest, size_t copyLength, const char* src, size_t sourceSize);
// String n of strings into dest, at most copyLength characters.
void CopyString(char* dest, size_t copyLength, const ReadStrings* strings, DWORD n);
// The text at data byte 12 of an attribute read, at most copyLength characters, when the
// read is usable or when always is set.
void CopyAttributeText(char* dest, size_t copyLength, const AttributeRead* read, bool always);
// A list name kept in the poll image (POLL_NAME_SIZE bytes, NUL-terminated unless the
// bus filled it), always copied.
void CopyListName(char* dest, size_t copyLength, const char* name);

// Appends the FRU record of one unit at frus[*built] when its read gives its strings,
// and counts it in *built; returns 1 and builds nothing otherwise. attribute3 is the
// enclosure's attribute 3 read.
DWORD AppendFruRecord(FruRead* read, const char* label, DWORD rackIndex, DWORD enclosureIndex,
                      const AttributeRead* attribute3, CommonEnclosureFruRecord* frus,
                      DWORD* built);

// "%4.4x" of a type code into a 16-byte field.
#define TYPE_CODE_TEXT_SIZE 16
void FormatTypeCodeText(char* dest, WORD typeCode);

// A CommonEnclosure record zeroed and given its start values: the indexes, condition
// other, and no value in the alert numbers and chassis values.
void StartCommonEnclosure(CommonEnclosureRecord* common, DWORD rackIndex, DWORD enclosureIndex);
// The switch state from attribute 6: 3 on, 4 off, 0 when the read is not usable.
DWORD SwitchState(const AttributeRead* attribute6);

// The list names, type-code texts and padded names of an enclosure and its two linked
// enclosures, the same for the agent's own enclosure and a power enclosure.
void FillEnclosureNames(CommonEnclosureRecord* common, const char* name, WORD typeCode,
                        const LinkedEnclosure* link1, const LinkedEnclosure* link2);

#endif
