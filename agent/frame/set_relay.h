// The SNMP set relay: SubServiceSetData checks a request in the requester's process and
// hands it to the worker through the shared section and named events; ExecuteSet carries
// it out on the worker with one bus write of attribute 6.
#ifndef RACK_SET_RELAY_H
#define RACK_SET_RELAY_H

#include "core/agent_context.h"
#include "rack_platform.h"
#include "rackagent.h"

// Ours, beside the two named events: set by whoever frees the request slot, so that the
// next requester takes it.
#define SET_TURN_EVENT_NAME "OrvRackSnmpSetTurn4321"
#define SET_WAIT_MS 3000u

#define SET_ATTRIBUTE_INDEX 6u
#define SET_ATTRIBUTE_BYTE 12u

// A request as the worker took it out of the slot.
struct SetRequest {
  DWORD ticket;  // the sequence of its ticket
  DWORD target;  // saturated at 0xFFF: every target above 3 does nothing
  DWORD value;   // SET_VALUE_ON or SET_VALUE_OFF
};

// The worker's set step (wait result 2): takes the request waiting in the slot, if its
// requester has not withdrawn it, carries it out with ExecuteSet, answers it under its
// ticket and sets `complete` for its requester; `turn` is set whenever the worker frees
// the slot for the next requester. A wake-up that finds no request clears what nobody can
// free any more, and sets `complete` when it published the agent state again or the
// agent does not run (a requester that found the state word damaged asked to hear it).
void ServeSetRequest(AgentContext* context, HANDLE complete, HANDLE turn);
// Forgets a slot left by an earlier worker of this section, and names this process as
// the one whose worker serves it. Worker start only.
void ResetSetHandOver(void);

// The set itself: writes setResult (2, then 0 when the enclosure accepted the write) and
// returns it. Byte 12 of the attribute-6 read in the poll image keeps the new value
// whether or not the write succeeded.
DWORD ExecuteSet(AgentContext* context, const SetRequest* request);

#endif
