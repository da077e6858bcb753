// The control entry of the agent: SubServiceControl and the start, stop and command
// hand-over behind it. The host issues one control call at a time; each blocks its
// thread until the worker has acknowledged (at most 10 s per command, 20 s for stop).
#ifndef RACK_AGENT_CONTROL_H
#define RACK_AGENT_CONTROL_H

#include "frame/agent_context.h"
#include "rack_platform.h"

// Control codes (low 16 bits of the first argument of SubServiceControl).
#define CONTROL_START 1u
#define CONTROL_RUN 2u
#define CONTROL_PAUSE 3u
#define CONTROL_STOP 4u
#define CONTROL_REFRESH 5u

#define COMMAND_ACK_TIMEOUT_MS 10000u
#define WORKER_EXIT_TIMEOUT_MS 10000u

#define REPORT_CONFIG_KEY_OPEN_FAILED 0x84351603u
#define REPORT_TIMEOUT_READ_FAILED 0x84351604u
#define REPORT_TIMEOUT_NOT_DWORD 0x84351605u
#define REPORT_EVENT_CREATE_FAILED 0x84351606u
#define REPORT_COMMAND_SIGNAL_FAILED 0x84351607u
#define REPORT_THREAD_CREATE_FAILED 0x84351608u
#define REPORT_EXIT_POST_FAILED 0x84351609u
#define REPORT_COMMAND_NOT_ACKNOWLEDGED 0x8435160Bu

#define CONFIG_SUBKEY "ORVRACK"
#define CONFIG_TIMEOUT_VALUE "Timeout"

extern "C" {
// The host's entry. configKey points to the open configuration key; only code 1 uses it.
// Code 1: StartAgent; 2, 3, 5: PostCommand of CMD_RUN, CMD_PAUSE, CMD_REFRESH; 4:
// StopAgent; any other code returns 0 and does nothing.
RACK_EXPORT DWORD WINAPI SubServiceControl(DWORD controlCode, PHKEY configKey);
}

// Reads "Timeout", sets the status blocks, creates the data-area keys, publishes the
// status values, creates the events and the worker and posts CMD_INIT. 0, or the status
// of the first step that failed. While a worker of this context runs, a repeated start
// changes nothing and returns 0. Host thread only.
DWORD StartAgent(AgentContext* context, PHKEY configKey);

// Posts CMD_EXIT, waits up to 10 s for the worker and terminates it after that. Returns
// the status of the post.
DWORD StopAgent(AgentContext* context);

// Hands a command to the worker and waits up to 10 s for its acknowledgement. Returns
// commandResult, 0x84351607 when the command event cannot be set, or the result of the
// wait (258, 0xFFFFFFFF) when no acknowledgement of this command came.
DWORD PostCommand(AgentContext* context, DWORD command);

// The start values: "MibStats" 22, 1, Timeout / 1000; "SoftwareRevisions" 1, 3, 0.
DWORD InitStatusValues(AgentContext* context);

// The worker's side of the hand-over. TakeCommand returns the posted command and its
// sequence number; AcknowledgeCommand publishes that number and sets ackEvent.
DWORD TakeCommand(AgentContext* context, DWORD* sequence);
void AcknowledgeCommand(AgentContext* context, DWORD sequence);

#endif
