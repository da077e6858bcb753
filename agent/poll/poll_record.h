// What the polls did, kept for the host's own status (rack-host, `rackctl status`): when
// the last poll ran, how long it took, how many bus requests it sent and how many failed,
// and whether it published. This is ours, beside the records: nothing of it is published
// in a data area or a status value, and the agent's reports are unchanged.
//
// The worker writes it; any thread reads a consistent copy through RackAgentPollRecord
// (agent/frame/host_status.cpp; the layout is in rackagent.h).
#ifndef RACK_POLL_RECORD_H
#define RACK_POLL_RECORD_H

#include "rackagent.h"

#ifdef __cplusplus
extern "C" {
#endif
// The bus data request core counts every request it sends (and every failure).
void NotePollRequest(DWORD failed);
// The worker marks a poll's start and end, and the wait it begins.
void NotePollStart(void);
void NotePollEnd(DWORD outcome, DWORD publishStatus);
void NoteWorkerWait(DWORD timeoutMs, DWORD intervalMs);
// A consistent copy of the record (linkOpen is left to the caller).
void ReadPollRecord(RackPollRecord* out);
// Called (on the worker thread) after each poll; set by the host.
void SetPollObserver(void (*observer)(void));
#ifdef __cplusplus
}
#endif

#endif
