// The shared section "rckData" and the agent state word in it.
#include "frame/set_relay_block.h"

RACK_SHARED_SECTION(SetRelayBlock, SetRelaySection, SET_RELAY_SECTION)

SetRelayBlock* TheSetRelayBlock(void) {
  return SetRelaySection();
}

DWORD GetAgentState(void) {
  return __atomic_load_n(&TheSetRelayBlock()->agentState, __ATOMIC_ACQUIRE);
}

void SetAgentState(DWORD state) {
  __atomic_store_n(&TheSetRelayBlock()->agentState, state, __ATOMIC_RELEASE);
}
