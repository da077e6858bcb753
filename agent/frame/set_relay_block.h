// The set relay block (SetRelayBlock, rackagent.h): six 32-bit words in the module's
// data section "rckData", which every process that loads the agent shares. The first
// five carry an SNMP set request and its answer between a requester in any process and
// the worker; the last is the agent state, written by the worker alone and read from
// any process.
//
// Beside the six words (which keep their layout, since other processes may read them)
// the section holds the hand-over that makes requests from several processes sound: one
// request slot and one answer word, each a single 64-bit word so that a request and its
// ticket are read and written whole. A requester owns the slot from the moment it puts
// its request there until it has read its answer or withdrawn it; requesters therefore
// follow one another, each completion names the ticket it answers, and the worker acts
// only on the words of the request it took out of the slot.
//
// Whatever the section holds may be left by a process that ended or damaged by one that
// wrote into it, so no word is trusted beyond what it can show: a slot word whose owner
// no longer exists, whose state bits make no sense, that the worker claims without
// serving it, or that is marked answered without its answer, is free for the next
// requester or the worker to clear; and the worker carries out only a request whose
// owner still exists.
#ifndef RACK_SET_RELAY_BLOCK_H
#define RACK_SET_RELAY_BLOCK_H

#include <cstddef>
#include <cstdint>

#include "rack_platform.h"
#include "rackagent.h"

// The slot and the answer. A slot word is 0 when free, else
//   owner process id << 32 | sequence << 16 | state bits | SET_SLOT_ON | target
// with the target saturated at SET_SLOT_TARGET_MASK (every target above 3 does nothing);
// its ticket is the word shifted right by 16 (owner and sequence). The states: published
// by its requester; CLAIMED by the worker (it can no longer be withdrawn); then ANSWERED
// (its requester frees the slot) or GAVE_UP (its requester left before the answer: the
// worker frees it). The answer word is ticket << 16 | result of the last request the
// worker answered; `serving` is the published word the worker takes (written before its
// claim), so that a claim the worker does not hold shows.
struct SetRelayHandOver {
  DWORD nextTicket;   // the last sequence handed out
  DWORD turnWaiters;  // requesters waiting for the slot; the turn event is set only for them
  uint64_t slot;
  uint64_t answer;
  uint64_t serving;
  DWORD workerProcess;  // the process whose worker serves the section; 0 before the first
};

#define SET_SLOT_CLAIMED 0x8000ull
#define SET_SLOT_ON 0x4000ull
#define SET_SLOT_ANSWERED 0x2000ull
#define SET_SLOT_GAVE_UP 0x1000ull
#define SET_SLOT_TARGET_MASK 0x0FFFull
#define SET_SLOT_TICKET_SHIFT 16

struct SetRelaySection {
  SetRelayBlock block;
  SetRelayHandOver handOver;
};
static_assert(offsetof(SetRelaySection, block) == 0, "the six words open the section");

// The block of this module, mapped at the first call (the shared library maps it when it
// loads). The instance root is read at that moment. Null while the section cannot be
// mapped: the agent does not start, and every set request fails.
SetRelayBlock* TheSetRelayBlock(void);
SetRelayHandOver* TheSetHandOver(void);

// The agent state, read and written as one word: the block is shared with other threads
// and processes without a lock. 0 without the section.
DWORD GetAgentState(void);
void SetAgentState(DWORD state);
// The state this process's worker last set (worker thread), and its restoration in the
// block when something else wrote there; true when it was restored.
DWORD WorkerAgentState(void);
bool RestoreAgentState(void);

#endif
