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
#ifndef RACK_SET_RELAY_BLOCK_H
#define RACK_SET_RELAY_BLOCK_H

#include <cstddef>
#include <cstdint>

#include "rack_platform.h"
#include "rackagent.h"

// The slot and the answer. A slot word is 0 when free, else
//   ticket << 32 | state bits | SET_SLOT_ON | target
// with the target saturated at SET_SLOT_TARGET_MASK (every target above 3 does nothing).
// The states: published by its requester; CLAIMED by the worker (it can no longer be
// withdrawn); then ANSWERED (its requester frees the slot) or GAVE_UP (its requester left
// before the answer: the worker frees it). The answer word is ticket << 32 | result of
// the last request the worker answered.
struct SetRelayHandOver {
  DWORD nextTicket;   // the last ticket handed out; 0 is never a ticket
  DWORD turnWaiters;  // requesters waiting for the slot; the turn event is set only for them
  uint64_t slot;
  uint64_t answer;
};

#define SET_SLOT_CLAIMED 0x80000000ull
#define SET_SLOT_ON 0x40000000ull
#define SET_SLOT_ANSWERED 0x20000000ull
#define SET_SLOT_GAVE_UP 0x10000000ull
#define SET_SLOT_TARGET_MASK 0xFFFFull

struct SetRelaySection {
  SetRelayBlock block;
  SetRelayHandOver handOver;
};
static_assert(offsetof(SetRelaySection, block) == 0, "the six words open the section");

// The block of this module, mapped at the first call (the shared library maps it when it
// loads). The instance root is read at that moment.
SetRelayBlock* TheSetRelayBlock(void);
SetRelayHandOver* TheSetHandOver(void);

// The agent state, read and written as one word: the block is shared with other threads
// and processes without a lock.
DWORD GetAgentState(void);
void SetAgentState(DWORD state);

#endif
