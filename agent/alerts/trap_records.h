// Event-log trap records: one record per trap of an enclosure alert, with the trap's
// message identifier as event identifier, fifteen insertion strings taken from the
// record concerned, and that record (area number, length, bytes) as raw data.
// "SetsEnabled" bit 0x4 of the suite's SNMP service key switches them off; each
// operation reads it once, at its own first call after the module was loaded.
//
// Worker thread only (inside the alert decoding): the once-only flags take no lock.
#ifndef RACK_TRAP_RECORDS_H
#define RACK_TRAP_RECORDS_H

#include "core/agent_context.h"
#include "rack_identifiers.h"
#include "rack_platform.h"

#define TRAP_EVENT_SOURCE "Zududi Didoza"
#define TRAP_SWITCH_KEY "SYSTEM\\CurrentControlSet\\Services\\VaVeVovo\\ZODIRIV"
#define TRAP_SWITCH_VALUE "SetsEnabled"
#define TRAP_SWITCH_RECORDS_OFF 0x4u

#define TRAP_STRING_COUNT 15
#define TRAP_STRING_SLOT_SIZE 128
#define TRAP_FIELD_COUNT 12
#define TRAP_SCRATCH_SIZE 512
#define TRAP_CATEGORY(id) (((id) >> 8) & 0xFFu)
#define TRAP_RAW_HEADER_SIZE 4

// Size words of a field list entry.
#define TRAP_FIELD_NONE 0xFFFFu
#define TRAP_FIELD_TEXT 0x8000u
#define TRAP_FIELD_TEXT32 0x8020u
#define TRAP_FIELD_INT 4u

// The trap identifiers (TRAP_BLADE_*, TRAP_ENCLOSURE_*) are the trap rows of
// rack_identifiers.h, from which the identifier table below is made.

struct TrapField {
  int16_t offset;  // into the record's published layout
  WORD size;       // TRAP_FIELD_NONE, TRAP_FIELD_TEXT | bytes, or TRAP_FIELD_INT
};

typedef TrapField TrapFieldList[TRAP_FIELD_COUNT];

extern const TrapFieldList BladeTrapFieldsShort;
extern const TrapFieldList BladeTrapFieldsLong;
extern const TrapFieldList EnclosureTrapFields;

// One row of the identifier table: string 0, the field list, and whether the record is
// a ServerBlade record (else a CommonEnclosure record). Null for any other identifier.
struct TrapIdentifier {
  DWORD id;
  const char* string0;
  const TrapFieldList* fields;
  DWORD bladeRecord;
};
const TrapIdentifier* FindTrapIdentifier(DWORD id);

// Writes the field's text into dest (TRAP_SCRATCH_SIZE bytes): "0" for no field, a
// text up to its first NUL and at most its width, an integer as "%d". A size word of
// any other form gives an empty string.
void FormatTrapValue(char* dest, const BYTE* field, WORD size);

// Record one trap. An identifier outside the table, or one given to the other
// operation, records nothing; a raw-data block that cannot be allocated loses this
// record only.
void ReportBladeTrapEvent(DWORD id, const ServerBladeRecord* record);
void ReportEnclosureTrapEvent(DWORD id, const CommonEnclosureRecord* record);

#endif
