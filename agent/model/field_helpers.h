// Conversions that more than one table builder needs: the padded name that carries a
// type code, the two clean-ups of FRU strings, the revision printed from an enclosure
// list entry, the search for an occupied bay, and the resolution of the biased offset
// word of a DK_TEXT5 read. They keep no state and report nothing; each leaves its output
// untouched when its input is missing.
#ifndef RACK_FIELD_HELPERS_H
#define RACK_FIELD_HELPERS_H

#include "core/poll_image.h"
#include "rack_platform.h"

#define PADDED_NAME_SIZE 17
#define REVISION_TEXT_SIZE 32
#define CUT_PREFIX_TEXT_SIZE 9  // at most 8 characters and a NUL
#define HEX_PAIR_TEXT_SIZE 3    // at most 2 characters and a NUL

// The DK_TEXT5 word that ResolveTextOffset reads, and its bias.
#define TEXT5_OFFSET_WORD_POSITION 279
#define TEXT5_OFFSET_BIAS 0x10000000u
#define TEXT5_OFFSET_BASE 16

// dest (size bytes) becomes "%d.%d%d" of the three numbers, cut to size - 1 characters.
void WriteRevisionText(char* dest, size_t size, unsigned major, unsigned minorHigh,
                       unsigned minorLow);

// Fills all 17 bytes of dest: "%2.2x%-14.14s" of the type code and the name when bytes
// 10 and 11 of the name field are NUL, else "%-16.16s" of the name; the first 17
// characters are kept, so a type code of 0x100 or more leaves no NUL. name is a name
// field of the poll image (POLL_NAME_SIZE bytes); nothing past it is read.
DWORD FormatPaddedName(char* dest, const char* name, WORD typeCode);

// dest (CUT_PREFIX_TEXT_SIZE bytes) becomes the characters 2 to n - 1 of the first
// n <= 10 characters of source, each 'b' or 'B' replaced by '-'; empty for n <= 2 or no
// source.
DWORD CutPrefixText(const char* source, char* dest);

// dest (HEX_PAIR_TEXT_SIZE bytes) becomes the two characters whose codes are the
// base-16 values of source's characters 2-3 and 4-5, as strtol reads them; empty when
// the first is 0. With no source dest is left untouched.
DWORD DecodeHexPairText(const char* source, char* dest);

// dest (REVISION_TEXT_SIZE bytes) becomes "%d.%d%d" of the list entry of address.
// Returns 1 and leaves dest untouched when the list is not usable or the address is not
// in it.
DWORD FormatRevision(const PollImage* image, WORD address, char* dest);

// The first bay from bay down to 1 whose entry in the own summary is non-zero; bay
// itself when none is, or when it lies outside 1 to 15.
LONG FindOccupiedBay(const PollImage* image, LONG bay);

// The position inside the 312 bytes of a DK_TEXT5 read that its offset word names:
// 16 + (word - 0x10000000) as a signed offset. Returns 1 (no position) when the word is
// 0. The position itself may lie outside the data; ReadChassisValues checks it.
DWORD ResolveTextOffset(const BYTE* text5Data, LONG* position);

// The three unsigned 16-bit numbers at the resolved position plus 1, 3 and 5, when the
// word gives a position and all six bytes lie inside the data. Returns 1 and leaves the
// values untouched otherwise.
DWORD ReadChassisValues(const BYTE* text5Data, DWORD* value1, DWORD* value2, DWORD* value3);

#endif
