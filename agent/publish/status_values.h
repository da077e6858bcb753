// The agent's two status values under its top data-area key "OrvaneServer\Rack":
// "SoftwareRevisions" (3973 bytes, written once per start) and "MibStats" (6 bytes:
// 22, the overall condition, the configured "Timeout" in seconds), and the fold of every
// record condition of the model into that overall condition.
#ifndef RACK_STATUS_VALUES_H
#define RACK_STATUS_VALUES_H

#include "frame/agent_context.h"
#include "rack_platform.h"

#define REPORT_RACK_KEY_OPEN_FAILED 0x84351603u

// Byte 1 of "MibStats": 1 until the first computation.
#define MIB_STATS_CONDITION_OFFSET 1
#define OVERALL_CONDITION_UNKNOWN 1
#define OVERALL_CONDITION_OK 2
#define OVERALL_CONDITION_DEGRADED 3
#define OVERALL_CONDITION_FAILED 4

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
