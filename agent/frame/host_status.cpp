// The poll-record exports of rackagent.h, beside SubServiceControl; they change nothing
// the agent publishes.
#include "buslink/bus_link.h"
#include "core/agent_context.h"
#include "poll/poll_record.h"
#include "rackagent.h"

extern "C" DWORD WINAPI RackAgentPollRecord(RackPollRecord* record) {
  if (record == nullptr || record->size < sizeof(RackPollRecord)) return ERROR_INVALID_PARAMETER;
  ReadPollRecord(record);
  record->linkOpen = IsBusLinkOpen(TheAgentContext()) != 0 ? 1 : 0;
  return 0;
}

extern "C" DWORD WINAPI RackAgentWatchPolls(void (*observer)(void)) {
  SetPollObserver(observer);
  return 0;
}
