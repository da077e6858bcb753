// The alert intake and the bus link. Alerts arrive on the bus library's thread through
// OnAlert, are copied into heap nodes and appended to a FIFO under the queue mutex; the
// worker takes them out with DequeueAlert. OpenBusLink and CloseBusLink start and stop
// the library's dispatch client together with the alert handler; OnDispatchStopped is
// the library's way of closing the link from its own thread.
//
// The link's state (linkOpen, alertHandler, the queue mutex, the alert signal) is
// changed by the worker and by the stop callback. A link guard, one unnamed mutex made
// when the module loads and never closed, keeps them apart; it is never held across a
// call into the bus library by the worker, so a library that waits for its own thread
// inside stop_dispatch_client cannot deadlock against the callback.
#ifndef RACK_BUSLINK_ALERT_QUEUE_H
#define RACK_BUSLINK_ALERT_QUEUE_H

#include "frame/agent_context.h"
#include "rack_platform.h"

// Alert bytes kept per node; a longer alert is cut to this many bytes (its length is
// kept as the library gave it).
#define ALERT_NODE_DATA_SIZE 72
// Alert bytes handed to alert processing.
#define ALERT_RECORD_DATA_SIZE 69

// The alert signal's value while no event is to be set.
#define ALERT_SIGNAL_NONE INVALID_HANDLE_VALUE

// DequeueAlert's results.
#define DEQUEUE_TAKEN 0u
#define DEQUEUE_EMPTY 1u
#define DEQUEUE_LOCK_FAILED 0xFFFFFFFFu

struct AlertNode {
  AlertNode* next;  // the next newer alert; null for the newest
  DWORD length;     // the length the library gave
  BYTE data[ALERT_NODE_DATA_SIZE];
};

struct AlertRecord {
  DWORD length;  // the length that came with the alert
  BYTE data[ALERT_RECORD_DATA_SIZE];
};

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
DWORD OnDispatchStopped(void);
// linkOpen of the context, read under the link guard: the stop callback may clear it on
// the library's thread at any time.
DWORD IsBusLinkOpen(AgentContext* ctx);

// Creates the queue mutex and registers OnAlert. 0, or -1 (and *alertHandler is 0).
// An intake that is open already stays as it is and 0 is returned.
DWORD OpenAlertIntake(DWORD* alertHandler);
// Unregisters the handler, discards every queued alert and closes the queue mutex;
// *alertHandler becomes 0. Returns the result of remove_alert_handler.
DWORD CloseAlertIntake(DWORD* alertHandler);

// The alert callback: queues a copy of the alert and sets the alert signal. Always 0.
DWORD OnAlert(DWORD length, const BYTE* bytes);
// Takes the oldest alert and copies it into *record when record is not null.
// DEQUEUE_TAKEN, DEQUEUE_EMPTY, or DEQUEUE_LOCK_FAILED when the queue could not be
// locked (also when no intake is open).
DWORD DequeueAlert(AlertRecord* record);

#endif
