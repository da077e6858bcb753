// The worker thread: one wait on the command, alert and set-request events with the
// poll schedule as its time-out; the commands, the alert drain and the poll run here.
#ifndef RACK_WORKER_H
#define RACK_WORKER_H

#include "buslink/alert_queue.h"
#include "core/agent_context.h"
#include "frame/set_relay.h"
#include "rack_platform.h"
#include "rackagent.h"

#define POLL_INTERVAL_FLOOR_MS 60000u
#define FIRST_POLL_STEPS 600   // the first poll comes after (rand % 600) x 100 ms
#define ALERT_PAUSE_STEPS 150  // an alert burst ends with (rand % 150) x 100 ms more
#define RANDOM_STEP_MS 100u
#define ALERT_SPACING_MS 1000u
#define ALERT_PAUSE_BASE_MS 1000u

// After a failed wait: 1 s, doubled after each failure in a row, up to the interval.
#define FAILED_WAIT_FIRST_PAUSE_MS 1000u
#define FAILED_WAIT_STEP_MS 1000u

#define WAIT_SLOT_COMMAND 0u
#define WAIT_SLOT_ALERT 1u
#define WAIT_SLOT_SET_REQUEST 2u

// The worker's own state for the life of the thread.
struct WorkerState {
  HANDLE waitHandles[3];    // controlEvent, alertEvent, the set-request event
  DWORD waitCount;          // 3, or 2 when the named events could not be created
  HANDLE setCompleteEvent;  // null when set requests are not served
  HANDLE setTurnEvent;      // passed on to the next requester when the slot is freed
  DWORD interval;           // timeoutMs raised to 60000
  DWORD waitTimeout;        // of the next wait
  DWORD firstPoll;          // 1 until the first poll is scheduled
  DWORD fullPoll;           // passed to the poll; set again when the poll reopened the link
  DWORD pauseBase;          // the fixed part of the pause after an alert burst
  DWORD alertsSeen;         // the last alert wake-up found at least one alert
  DWORD drainInterrupted;   // a pending command ended the last drain early
  AlertRecord alert;        // the alert being processed
  DWORD waitResult;
  DWORD failedWaitPause;  // the pause after the last failed wait; 0 after a wait that worked
};

// The thread procedure; its argument is the AgentContext. Ends with ExitThread(0).
DWORD WINAPI WorkerThreadProc(LPVOID parameter);

// The steps of the worker, for the thread procedure and its tests.
void InitWorkerState(AgentContext* context, WorkerState* worker);
// Carries out the command of a wait result 0 (commandResult is set).
void HandleCommand(AgentContext* context, WorkerState* worker, DWORD command);
// Works off the alert queue: one alert per second, then the pause; a pending command
// ends it early (drainInterrupted), leaving the rest queued and no poll to follow.
void DrainAlerts(AgentContext* context, WorkerState* worker);
// One poll; afterwards the wait time-out is the interval.
void RunPoll(AgentContext* context, WorkerState* worker);

#endif
