// The shared section "rckData": the set relay block and, beside it, the hand-over of set
// requests.
#include "frame/set_relay_block.h"

#include <atomic>

#include "core/worker_thread.h"

RACK_SHARED_SECTION(SetRelaySection, SetRelayMapping, SET_RELAY_SECTION)

SetRelayBlock* TheSetRelayBlock(void) {
  SetRelaySection* section = SetRelayMapping();
  return section != nullptr ? &section->block : nullptr;
}

SetRelayHandOver* TheSetHandOver(void) {
  SetRelaySection* section = SetRelayMapping();
  return section != nullptr ? &section->handOver : nullptr;
}

DWORD GetAgentState(void) {
  SetRelayBlock* block = TheSetRelayBlock();
  if (block == nullptr) return 0;
  return std::atomic_ref<DWORD>(block->agentState).load(std::memory_order_acquire);
}

namespace {
// The worker's own record of the state; the block's word is only its publication.
std::atomic<DWORD> g_workerState{0};
}  // namespace

DWORD WorkerAgentState(void) {
  return g_workerState.load(std::memory_order_relaxed);
}

bool RestoreAgentState(void) {
  SetRelayBlock* block = TheSetRelayBlock();
  if (block == nullptr) return false;
  DWORD state = WorkerAgentState();
  std::atomic_ref<DWORD> word(block->agentState);
  if (word.load(std::memory_order_acquire) == state) return false;
  word.store(state, std::memory_order_release);
  return true;
}

void SetAgentState(DWORD state) {
  ASSERT_WORKER_THREAD(TheAgentContext());
  g_workerState.store(state, std::memory_order_relaxed);
  SetRelayBlock* block = TheSetRelayBlock();
  if (block != nullptr)
    std::atomic_ref<DWORD>(block->agentState).store(state, std::memory_order_release);
}
