// The agent's single state block. One module-level AgentContext exists for the life of
// the loaded module: zero at load, never allocated or freed. Every operation receives a
// pointer to it. Field order: the frame's head fields, the status blocks, the MIB table
// model, the poll image, and last the sequence words of the command hand-over.
#ifndef RACK_AGENT_CONTEXT_H
#define RACK_AGENT_CONTEXT_H

#include <cstdint>

#include "core/poll_image.h"
#include "rack_platform.h"
#include "rackagent.h"
#include "table_records.h"

// Worker commands, numbered like the control codes.
#define CMD_INIT 1u
#define CMD_RUN 2u
#define CMD_PAUSE 3u
#define CMD_EXIT 4u
#define CMD_REFRESH 5u

struct AgentContext {
  HANDLE controlEvent;  // auto-reset; set when a command has been posted
  DWORD command;        // the worker command being handled (taken from postedCommand)
  HANDLE ackEvent;      // auto-reset; set by the worker when it has handled a command
  DWORD commandResult;  // 0, or 0x8435160C for a command outside 1 to 5
  HANDLE workerThread;
  DWORD timeoutMs;     // "Timeout" as configured; the worker raises it to 60000
  DWORD degradedSeen;  // the last poll found a degraded record
  DWORD failedSeen;    // the last poll found a failed record
  DWORD alertHandler;  // what setup_alert_handler returned; 0 when none is registered
  HANDLE alertEvent;   // auto-reset; set when alerts have been queued
  DWORD linkOpen;      // 1 while the dispatch client is started

  BYTE mibStats[MIB_STATS_SIZE];
  BYTE softwareRevisions[SOFTWARE_REVISIONS_SIZE];

  // The MIB table model.
  DWORD assetPresent;
  AssetRecord asset;
  DWORD enclosureCount;
  EnclosureRecord enclosures[MAX_ENCLOSURES];

  PollImage pollImage;

  // The hand-over of PostCommand. Each post carries a sequence number in the same word as
  // its command, and the worker acknowledges that number, so an acknowledgement that comes
  // after its poster gave up never satisfies the wait of a later post.
  uint64_t postedCommand;  // sequence << 32 | command; one atomic store per post
  DWORD postSequence;      // the last sequence handed out; host thread only
  DWORD ackSequence;       // the sequence of the command the worker acknowledged last
  DWORD workerThreadId;    // the worker's thread id, as CreateThread gave it
};

// The one context of this module.
AgentContext* TheAgentContext();

#endif
