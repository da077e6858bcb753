// The data areas: the suite-wide table of data-area paths below
// HKEY_LOCAL_MACHINE\SYSTEM, indexed by data-area number, and the numbers of the rack
// agent's areas. The agent writes them; rackctl, rack-exporter and rack-snmp read them.
#ifndef RACK_DATA_AREAS_H
#define RACK_DATA_AREAS_H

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

#endif
