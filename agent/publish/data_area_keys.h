// The data-area keys: the suite-wide table of data-area paths below
// HKEY_LOCAL_MACHINE\SYSTEM, indexed by data-area number, and the creation of the rack
// agent's keys. Every key is volatile: it and its values vanish at a reboot, and the
// agent creates it again at each start. An existing key is opened and keeps its values.
#ifndef RACK_DATA_AREA_KEYS_H
#define RACK_DATA_AREA_KEYS_H

#include "rack_platform.h"
#include "rackagent.h"

// Rows of the table: one per data-area number, 0 to 131.
#define DATA_AREA_ROWS 132
// A row: an ASCII path of at most 128 characters, NUL-padded to the end of the row.
#define DATA_AREA_PATH_SIZE 129

// The data areas of the rack agent.
#define DATA_AREA_RACK 24u
#define DATA_AREA_ASSET 25u
#define DATA_AREA_COMMON_ENCLOSURE 26u
#define DATA_AREA_COMMON_ENCLOSURE_TEMP 27u
#define DATA_AREA_COMMON_ENCLOSURE_FAN 28u
#define DATA_AREA_COMMON_ENCLOSURE_FUSE 29u
#define DATA_AREA_SERVER_ENCLOSURE 36u
#define DATA_AREA_POWER_ENCLOSURE 37u
#define DATA_AREA_SERVER_BLADE 41u
#define DATA_AREA_POWER_SUPPLY 42u
#define DATA_AREA_NET_CONNECTOR 43u
#define DATA_AREA_COMMON_ENCLOSURE_FRU 131u

// Rows of numbers that belong to the suite's other agents are empty.
extern const char (&DataAreaPathTable)[DATA_AREA_ROWS][DATA_AREA_PATH_SIZE];

// The row of a data-area number, or null for a number outside the table or an empty row.
const char* DataAreaPath(DWORD dataArea);

// Creates (or opens) the volatile key of one data area below parent, the open "SYSTEM"
// key, and closes it again. 0, or the registry status, reported as 0x84351602 with the
// path. A number without a row fails with ERROR_INVALID_PARAMETER, reported without path.
DWORD CreateDataAreaKey(HKEY parent, DWORD dataArea);

// Opens "SYSTEM" (0x84351601 when it cannot be) and creates the rack agent's twelve keys
// in a fixed order, stopping at the first failure. 0, or the status of the failed step.
DWORD CreateRackDataAreaKeys(void);

#endif
