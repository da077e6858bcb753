// The bus link: OpenBusLink and CloseBusLink start and stop the library's dispatch
// client together with the alert intake (alert_queue.h); OnDispatchStopped is the
// library's way of closing the link from its own thread.
//
// The link's state (linkOpen, alertHandler, the queue mutex, the alert signal) is
// changed by the worker and by the stop callback. A link guard, one unnamed mutex made
// when the module loads and never closed, keeps them apart; it is never held across a
// call into the bus library by the worker, so a library that waits for its own thread
// inside stop_dispatch_client cannot deadlock against the callback.
#ifndef RACK_BUSLINK_BUS_LINK_H
#define RACK_BUSLINK_BUS_LINK_H

#include "buslink/alert_queue.h"
#include "core/agent_context.h"
#include "rack_platform.h"

// Starts the dispatch client and opens the alert intake. Returns 0; the non-zero result
// of start_dispatch_client (the link stays closed); or -1 when the intake failed (the
// link is open without alerts).
DWORD OpenBusLink(AgentContext* ctx);
// Closes the intake (discarding queued alerts) and stops the dispatch client. Returns the
// result of stop_dispatch_client when the client ran, else that of remove_alert_handler
// when a handler was registered, else 0.
DWORD CloseBusLink(AgentContext* ctx);
// The stop callback given to start_dispatch_client; closes the link on the one context.
// When the worker is opening or closing the link at that moment, the close is left to
// the worker, which carries it out before its own call returns, and 0 is returned.
uint32_t OnDispatchStopped(void);
// linkOpen of the context, read under the link guard: the stop callback may clear it on
// the library's thread at any time.
DWORD IsBusLinkOpen(AgentContext* ctx);

// Takes the oldest alert (TakeAlert) under the link guard, so that the stop callback
// never closes the queue under the worker's feet.
DWORD DequeueAlert(AlertRecord* record);
// Whether an alert is queued now, under the link guard (the worker's drain asks between
// alerts).
bool AlertsQueued(void);

#endif
