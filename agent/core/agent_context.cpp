// The module's one AgentContext: static storage, so it is zero when the module loads and
// lives until it unloads.
#include "core/agent_context.h"

static AgentContext g_agentContext;

AgentContext* TheAgentContext() {
  return &g_agentContext;
}
