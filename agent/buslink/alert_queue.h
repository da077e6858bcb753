// The alert intake. Alerts arrive on the bus library's thread through OnAlert, are
// copied into heap nodes and appended to a FIFO under the queue mutex; the worker takes
// them out one by one with DequeueAlert (bus_link.h), which keeps the link from closing
// the queue meanwhile. The bus link (bus_link.h) opens and closes the intake together
// with the dispatch client.
#ifndef RACK_BUSLINK_ALERT_QUEUE_H
#define RACK_BUSLINK_ALERT_QUEUE_H

#include "rack_platform.h"

// Alert bytes kept per node; a longer alert is cut to this many bytes (its length is
// kept as the library gave it).
#define ALERT_NODE_DATA_SIZE 72
// Alert bytes handed to alert processing.
#define ALERT_RECORD_DATA_SIZE 69

// Alerts the queue holds at most. When it is full the oldest alert is dropped for the
// new one: each is decoded one second after the other, so beyond this many the oldest
// are minutes stale, and a flood must not grow the process without bound. Drops are
// counted and reported once per burst by the worker (REPORT_ALERTS_DROPPED).
#define ALERT_QUEUE_LIMIT 128u

// The alert signal's value while no event is to be set.
#define ALERT_SIGNAL_NONE INVALID_HANDLE_VALUE

// DequeueAlert's and TakeAlert's results.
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

// Creates the queue mutex and registers OnAlert. 0, or -1 (and *alertHandler is 0).
// An intake that is open already stays as it is and 0 is returned.
DWORD OpenAlertIntake(DWORD* alertHandler);
// Unregisters the handler, discards every queued alert and closes the queue mutex;
// *alertHandler becomes 0. Returns the result of remove_alert_handler. The caller holds
// the link.
DWORD CloseAlertIntake(DWORD* alertHandler);

// The event that OnAlert sets after queueing, or ALERT_SIGNAL_NONE.
void SetAlertSignal(HANDLE signal);

// The alert callback: queues a copy of the alert and sets the alert signal. Always 0.
uint32_t OnAlert(uint32_t length, const uint8_t* bytes);
// Takes the oldest alert and copies it into *record when record is not null. The caller
// keeps the queue mutex from being closed meanwhile (the link guard, or the link being
// busy on this thread). DEQUEUE_TAKEN, DEQUEUE_EMPTY, or DEQUEUE_LOCK_FAILED when the
// queue could not be locked (also when no intake is open).
DWORD TakeAlert(AlertRecord* record);
// Whether an alert is queued now; the caller keeps the queue mutex open as for TakeAlert.
bool QueueHoldsAlert(void);
// The alerts dropped for newer ones since the last call; the count starts again at 0.
DWORD TakeDroppedAlertCount(void);

#endif
