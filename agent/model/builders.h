// The table builders: after each poll that found enclosures they rebuild the MIB table
// model from the poll image and SMBIOS. BuildRackTables rebuilds the enclosure records
// (the own enclosure first, then each power enclosure the poll found) and the two
// condition flags; BuildAssetRecord rebuilds the rack's Asset record.
//
// A build zeroes every record it writes and fills it again, so nothing of an earlier
// build or of the alert decoding survives in it. Unusable reads, failed extractions and
// missing SMBIOS leave fields at their start values; nothing is reported. Every step
// returns 0. The poll image is not const because text reads hand the bus library their
// descriptor in place. Worker thread only.
#ifndef RACK_BUILDERS_H
#define RACK_BUILDERS_H

#include "core/poll_image.h"
#include "rack_platform.h"
#include "table_records.h"

// Flags that the builders OR into the caller's degraded and failed flags.
#define FAILED_FLAG_FUSE 16u
#define CONDITION_FLAG_SUPPLY 0x100u

// The SMBIOS structures that the server builders read.
#define SMBIOS_TYPE_SYSTEM 1u
#define SMBIOS_TYPE_OEM_STRINGS 11u
#define SMBIOS_TYPE_ENCLOSURE_BAYS 204u

// ---- the agent's own enclosure --------------------------------------------------------
DWORD BuildServerEnclosureTables(PollImage* image, DWORD rackIndex, DWORD enclosureIndex,
                                 EnclosureRecord* record, DWORD* degraded, DWORD* failed);

DWORD BuildCommonEnclosure(PollImage* image, DWORD rackIndex, DWORD enclosureIndex,
                           CommonEnclosureRecord* common);
DWORD BuildFuseTable(PollImage* image, DWORD rackIndex, DWORD enclosureIndex,
                     const CommonEnclosureRecord* common, CommonEnclosureFuseRecord* fuses,
                     LONG capacity, DWORD* fuseCount, DWORD* failed);
DWORD BuildFruTable(PollImage* image, DWORD rackIndex, DWORD enclosureIndex,
                    CommonEnclosureFruRecord* frus, LONG capacity, DWORD* fruCount);
DWORD BuildServerEnclosure(PollImage* image, DWORD rackIndex, DWORD enclosureIndex,
                           ServerEnclosureRecord* serverEnclosure);
DWORD BuildServerBlade(PollImage* image, DWORD rackIndex, DWORD enclosureIndex,
                       const ServerEnclosureRecord* serverEnclosure, ServerBladeRecord* blade);
DWORD BuildNetConnectorTable(PollImage* image, DWORD rackIndex, DWORD enclosureIndex,
                             const CommonEnclosureRecord* common, NetConnectorRecord* connectors,
                             LONG capacity, DWORD* netConnectorCount);

// ---- a power enclosure, from poll-image slot `slot` (0 or 1) -----------------------------
// A slot outside the poll image's two builds nothing and returns ERROR_INVALID_PARAMETER.
DWORD BuildPowerEnclosureTables(PollImage* image, DWORD rackIndex, DWORD enclosureIndex, DWORD slot,
                                EnclosureRecord* record, DWORD* degraded, DWORD* failed);

DWORD BuildPowerCommonEnclosure(PollImage* image, DWORD rackIndex, DWORD enclosureIndex, DWORD slot,
                                CommonEnclosureRecord* common);
DWORD BuildPowerFruTable(PollImage* image, DWORD rackIndex, DWORD enclosureIndex, DWORD slot,
                         CommonEnclosureFruRecord* frus, LONG capacity, DWORD* fruCount);
DWORD BuildPowerEnclosure(PollImage* image, DWORD rackIndex, DWORD enclosureIndex, DWORD slot,
                          PowerEnclosureRecord* powerEnclosure);
// Builds bays 1 to the capacity, at most the six supply slots of the poll image.
DWORD BuildPowerSupplyTable(PollImage* image, DWORD rackIndex, DWORD enclosureIndex, DWORD slot,
                            const CommonEnclosureRecord* common,
                            PowerEnclosureRecord* powerEnclosure, LONG capacity,
                            DWORD* powerSupplyCount, PowerSupplyRecord* supplies, DWORD* degraded,
                            DWORD* failed);

// ---- the rack ------------------------------------------------------------------------------
// enclosures has MAX_ENCLOSURES entries: entry 0 the own enclosure, entry k + 1 the power
// enclosure of slot k. Sets *enclosureCount to 1 plus the power enclosures built.
DWORD BuildRackTables(PollImage* image, DWORD* enclosureCount, EnclosureRecord* enclosures,
                      DWORD* degradedSeen, DWORD* failedSeen);
DWORD BuildAssetRecord(const PollImage* image, AssetRecord* asset, DWORD* assetPresent);

#endif
