// The shared section "rckData": the set relay block and, beside it, the hand-over of set
// requests.
#include "frame/set_relay_block.h"

#include <atomic>

#include "core/worker_thread.h"

RACK_SHARED_SECTION(SetRelaySection, SetRelayMapping, SET_RELAY_SECTION)

SetRelayBlock* TheSetRelayBlock(void) {
  return &SetRelayMapping()->block;
}

SetRelayHandOver* TheSetHandOver(void) {
  return &SetRelayMapping()->handOver;
}

DWORD GetAgentState(void) {
  return std::atomic_ref<DWORD>(TheSetRelayBlock()->agentState).load(std::memory_order_acquire);
}

void SetAgentState(DWORD state) {
  ASSERT_WORKER_THREAD(TheAgentContext());
  std::atomic_ref<DWORD>(TheSetRelayBlock()->agentState).store(state, std::memory_order_release);
}
