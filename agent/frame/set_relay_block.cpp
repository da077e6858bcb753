// The shared section "rckData" and the agent state word in it.
#include "frame/set_relay_block.h"

#include <atomic>

#include "core/worker_thread.h"

RACK_SHARED_SECTION(SetRelayBlock, SetRelaySection, SET_RELAY_SECTION)

SetRelayBlock* TheSetRelayBlock(void) {
  return SetRelaySection();
}

DWORD GetAgentState(void) {
  return std::atomic_ref<DWORD>(TheSetRelayBlock()->agentState).load(std::memory_order_acquire);
}

void SetAgentState(DWORD state) {
  ASSERT_WORKER_THREAD(TheAgentContext());
  std::atomic_ref<DWORD>(TheSetRelayBlock()->agentState).store(state, std::memory_order_release);
}
