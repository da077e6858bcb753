// The creation of the rack agent's data-area keys. Every key is volatile: it and its
// values vanish at a reboot, and the agent creates it again at each start. An existing
// key is opened and keeps its values.
#ifndef RACK_DATA_AREA_KEYS_H
#define RACK_DATA_AREA_KEYS_H

#include "data_areas.h"
#include "rack_platform.h"
#include "rackagent.h"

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
