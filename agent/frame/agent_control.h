// The control entry of the agent: SubServiceControl and the start, stop and command
// hand-over behind it. The host issues one control call at a time; each blocks its
// thread until the worker has acknowledged (at most 10 s per command, 20 s for stop).
#ifndef RACK_AGENT_CONTROL_H
#define RACK_AGENT_CONTROL_H

#include "core/agent_context.h"
#include "rack_platform.h"
#include "rackagent.h"

#define COMMAND_ACK_TIMEOUT_MS 10000u
#define WORKER_EXIT_TIMEOUT_MS 10000u

// SubServiceControl (rackagent.h): code 1 is StartAgent; 2, 3, 5 are PostCommand of
// CMD_RUN, CMD_PAUSE, CMD_REFRESH; 4 is StopAgent; any other code returns 0 and does
// nothing.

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

// The worker's side of the hand-over. TakeCommand returns the posted command and its
// sequence number; AcknowledgeCommand publishes that number and sets ackEvent.
DWORD TakeCommand(AgentContext* context, DWORD* sequence);
void AcknowledgeCommand(AgentContext* context, DWORD sequence);

#endif
