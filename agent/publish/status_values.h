// The agent's two status values under its top data-area key "OrvaneServer\Rack":
// "SoftwareRevisions" (3973 bytes, written once per start) and "MibStats" (6 bytes:
// 22, the overall condition, the configured "Timeout" in seconds), and the fold of every
// record condition of the model into that overall condition.
#ifndef RACK_STATUS_VALUES_H
#define RACK_STATUS_VALUES_H

#include "core/agent_context.h"
#include "rack_platform.h"
#include "rackagent.h"

// The start values: "MibStats" 22, 1 (the overall condition not computed yet), Timeout /
// 1000; "SoftwareRevisions" 1, 3, 0. Always 0.
DWORD InitStatusValues(AgentContext* context);

// Each opens "SYSTEM" and "OrvaneServer\Rack" (never creating them) and writes its value
// as REG_BINARY. 0, or the status of the open that failed (reported as 0x84351601 or
// 0x84351603), or the status of the write when the keys opened but the value could not
// be written.
DWORD PublishSoftwareRevisions(const BYTE* softwareRevisions);
DWORD PublishMibStats(const BYTE* mibStats);

// Folds degradedSeen, failedSeen and the record conditions into byte 1 of mibStats and
// publishes "MibStats"; with withRevisions set it publishes "SoftwareRevisions" first and,
// when that fails, returns its status without touching "MibStats".
DWORD UpdateOverallCondition(AgentContext* context, DWORD withRevisions);

#endif
