// The set relay block (SetRelayBlock, rackagent.h): six 32-bit words in the module's
// data section "rckData", which every process that loads the agent shares. The first
// five carry an SNMP set request and its answer between a requester in any process and
// the worker; the last is the agent state, written by the worker alone and read from
// any process.
#ifndef RACK_SET_RELAY_BLOCK_H
#define RACK_SET_RELAY_BLOCK_H

#include "rack_platform.h"
#include "rackagent.h"

// The block of this module, mapped at the first call (the shared library maps it when it
// loads). The instance root is read at that moment.
SetRelayBlock* TheSetRelayBlock(void);

// The agent state, read and written as one word: the block is shared with other threads
// and processes without a lock.
DWORD GetAgentState(void);
void SetAgentState(DWORD state);

#endif
