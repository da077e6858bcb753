// The worker thread and its poll schedule.
//
// The worker sleeps in one wait on three auto-reset events (command, alerts, set request;
// the lowest signalled position wins) with a time-out that is the schedule: infinite
// until the first CMD_RUN and after a pause, a random 0 to 59.9 s before the first poll,
// the interval after every poll. When running, every wake-up that is not a command ends
// with a poll, and a command is acknowledged only after the poll it caused.
#include "frame/worker.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "alerts/alert_decoding.h"
#include "buslink/bus_link.h"
#include "core/worker_thread.h"
#include "frame/agent_control.h"
#include "frame/set_relay_block.h"
#include "healthdriver/health_driver.h"
#include "model/builders.h"
#include "ovsrvutl.h"
#include "poll/enclosure_poll.h"
#include "poll/poll_record.h"
#include "publish/status_values.h"
#include "publish/table_writers.h"

// linkOpen is read through the link's guard: the bus library's stop callback clears it
// on its own thread.
static bool LinkOpen(AgentContext* context) {
  return IsBusLinkOpen(context) != 0;
}

// A read marked so that the next poll requests it again, whether or not it is full.
static void MarkForRefresh(DWORD* status) {
  *status = (*status & ~READ_VALID) | READ_REFRESH;
}

// Without the named events no set request can be served: the worker then waits on the
// command and alert events only, and no set-request event is left for requesters to set
// (their open fails and they answer "failed" at once instead of after 3 s).
static void CreateSetEvents(WorkerState* worker) {
  const char* const names[3] = {SET_REQUEST_EVENT_NAME, SET_COMPLETE_EVENT_NAME,
                                SET_TURN_EVENT_NAME};
  HANDLE events[3] = {nullptr, nullptr, nullptr};
  DWORD error = 0;
  for (int i = 0; i < 3 && error == 0; ++i) {
    events[i] = CreateEventA(nullptr, FALSE, FALSE, names[i]);
    if (events[i] == nullptr) error = GetLastError();
  }
  if (error != 0) {
    OrvMgmtReportError(REPORT_EVENT_CREATE_FAILED, nullptr, error);
    for (HANDLE event : events) {
      if (event != nullptr) CloseHandle(event);
    }
    worker->waitCount = 2;
    worker->setCompleteEvent = nullptr;
    worker->setTurnEvent = nullptr;
    return;
  }
  worker->waitHandles[WAIT_SLOT_SET_REQUEST] = events[0];
  worker->waitCount = 3;
  worker->setCompleteEvent = events[1];
  worker->setTurnEvent = events[2];
}

// A command posted but not acknowledged yet; seen without the command event, so that a
// worker whose waits fail still takes its commands (CMD_EXIT above all).
static bool CommandPending(AgentContext* context) {
  DWORD sequence = 0;
  TakeCommand(context, &sequence);
  return sequence != 0 && sequence != __atomic_load_n(&context->ackSequence, __ATOMIC_ACQUIRE);
}

// After a failed wait the worker waits before it tries again, twice as long after each
// failure in a row, up to the interval, so that a fault of the platform costs a report
// and a poll now and then instead of a core. The pause is slept in steps of at most
// FAILED_WAIT_STEP_MS and ends early when a command is posted.
static void BackOffAfterFailedWait(AgentContext* context, WorkerState* worker) {
  if (worker->failedWaitPause == 0)
    worker->failedWaitPause = FAILED_WAIT_FIRST_PAUSE_MS;
  else if (worker->failedWaitPause < worker->interval / 2)
    worker->failedWaitPause *= 2;
  else
    worker->failedWaitPause = worker->interval;
  for (DWORD slept = 0; slept < worker->failedWaitPause && !CommandPending(context);) {
    DWORD step = worker->failedWaitPause - slept;
    if (step > FAILED_WAIT_STEP_MS) step = FAILED_WAIT_STEP_MS;
    Sleep(step);
    slept += step;
  }
}

void InitWorkerState(AgentContext* context, WorkerState* worker) {
  std::memset(worker, 0, sizeof(*worker));
  worker->interval =
      context->timeoutMs < POLL_INTERVAL_FLOOR_MS ? POLL_INTERVAL_FLOOR_MS : context->timeoutMs;
  worker->waitTimeout = INFINITE;
  worker->firstPoll = 1;
  worker->fullPoll = 1;
  worker->alertsSeen = 0;
  worker->waitHandles[WAIT_SLOT_COMMAND] = context->controlEvent;
  worker->waitHandles[WAIT_SLOT_ALERT] = context->alertEvent;
  worker->waitCount = 2;
}

void HandleCommand(AgentContext* context, WorkerState* worker, DWORD command) {
  ASSERT_WORKER_THREAD(context);
  switch (command) {
    case CMD_INIT:
      SetAgentState(AGENT_IDLE);
      break;
    case CMD_RUN:
      SetAgentState(AGENT_RUNNING);
      worker->waitTimeout = worker->interval;
      // An open link is kept: opening it again would register a second alert handler.
      if (!LinkOpen(context)) OpenBusLink(context);
      if (LinkOpen(context)) {
        const PollImage* image = &context->pollImage;
        std::srand((unsigned)std::time(nullptr) + image->ownBusAddress +
                   image->ownEnclosureAddress);
      }
      break;
    case CMD_PAUSE:
      SetAgentState(AGENT_IDLE);
      worker->waitTimeout = INFINITE;
      CloseBusLink(context);
      break;
    case CMD_EXIT:
      SetAgentState(AGENT_EXITING);
      worker->waitTimeout = 0;
      break;
    case CMD_REFRESH:
      break;
    default:
      context->commandResult = REPORT_BAD_COMMAND;
      OrvMgmtReportError(REPORT_BAD_COMMAND, nullptr, command);
      break;
  }
}

// Between two alerts a pending command (a poll now, a pause, the stop) is served first:
// the rest of the queue stays for the next wake-up, which the alert event is set again
// for, and neither the pause nor the poll of this burst runs now. The spacing, the pause
// and the decoders' own delays are waits that the command cuts short (AlertDelay), so
// neither a flood of alerts nor one slow alert holds a command for its whole length;
// a command that ends the pause is served in place of the poll after the burst.
void DrainAlerts(AgentContext* context, WorkerState* worker) {
  ASSERT_WORKER_THREAD(context);
  ResetEvent(context->alertEvent);
  worker->pauseBase = ALERT_PAUSE_BASE_MS;
  worker->alertsSeen = 0;
  worker->drainInterrupted = 0;
  if (DequeueAlert(&worker->alert) != 0) return;
  worker->alertsSeen = 1;
  do {
    ProcessAlert(&worker->alert, context, &worker->pauseBase);
    AlertDelay(context, ALERT_SPACING_MS);
    if (CommandPending(context) && AlertsQueued()) {
      worker->drainInterrupted = 1;
      SetEvent(context->alertEvent);
      break;
    }
  } while (DequeueAlert(&worker->alert) == 0);
  // Alerts the full queue refused since the last report, once per burst.
  DWORD dropped = TakeDroppedAlertCount();
  if (dropped != 0) OrvMgmtReportError(REPORT_ALERTS_DROPPED, nullptr, dropped);
  if (worker->drainInterrupted) return;
  DWORD pause = (DWORD)(std::rand() % ALERT_PAUSE_STEPS) * RANDOM_STEP_MS + worker->pauseBase;
  if (AlertDelay(context, pause)) worker->drainInterrupted = 1;
}

// The poll proper; returns early when there is nothing to poll or nothing to build from.
// The outcome and publication status go to the poll record only. A publication begins
// the unit *unit (left open for the status values that follow it).
static DWORD PollAndPublish(AgentContext* context, WorkerState* worker, DWORD* publishStatus,
                            HKEY* unit) {
  if (!LinkOpen(context)) {
    worker->fullPoll = 1;
    OpenBusLink(context);
    if (!LinkOpen(context)) return POLL_OUTCOME_NO_LINK;
  }
  PollImage* image = &context->pollImage;
  if (ListEntryCount(&image->list) >= 1) {
    MarkForRefresh(&image->enclosure.attribute6.status);
    for (DWORD slot = 0; slot < MAX_POWER_ENCLOSURE_SLOTS; ++slot) {
      MarkForRefresh(&image->powerEnclosures[slot].attribute6.status);
    }
  }
  PollEnclosures(image, worker->fullPoll, 0);
  worker->fullPoll = 0;
  if (ListEntryCount(&image->list) < 1) {
    image->listStatus = 0;
    return POLL_OUTCOME_NO_ENCLOSURE;
  }
  BuildRackTables(image, &context->enclosureCount, context->enclosures, &context->degradedSeen,
                  &context->failedSeen);
  BuildAssetRecord(image, &context->asset, &context->assetPresent);
  *unit = BeginPublicationUnit();
  *publishStatus = PublishAllTables(context);
  return *publishStatus == 0 ? POLL_OUTCOME_PUBLISHED : POLL_OUTCOME_PUBLISH_FAILED;
}

void RunPoll(AgentContext* context, WorkerState* worker) {
  ASSERT_WORKER_THREAD(context);
  context->degradedSeen = 0;
  context->failedSeen = 0;
  NotePollStart();
  DWORD publishStatus = 0;
  // The tables and the overall condition drawn from them land in the store as one unit:
  // a reader sees both of the same poll, and the poll costs one commit.
  HKEY unit = nullptr;
  DWORD outcome = PollAndPublish(context, worker, &publishStatus, &unit);
  UpdateOverallCondition(context, 0);
  EndPublicationUnit(unit);
  worker->waitTimeout = worker->interval;
  NotePollEnd(outcome, publishStatus);
}

DWORD WINAPI WorkerThreadProc(LPVOID parameter) {
  AgentContext* context = static_cast<AgentContext*>(parameter);
  WorkerState worker;
  InitWorkerState(context, &worker);
  // A block that outlived an earlier worker (the section persists with the instance
  // root) may still say "exiting"; this worker has handled no command yet.
  SetAgentState(0);
  CreateSetEvents(&worker);
  ResetSetHandOver();
  std::srand((unsigned)std::time(nullptr));
  InitSMBIOS();

  for (;;) {
    if (WorkerAgentState() == AGENT_EXITING) ExitThread(0);
    // The block is shared with every process of the root: a state word written there by
    // anyone else is put right before each wait.
    RestoreAgentState();
    NoteWorkerWait(worker.waitTimeout, worker.interval);
    worker.waitResult =
        WaitForMultipleObjects(worker.waitCount, worker.waitHandles, FALSE, worker.waitTimeout);
    DWORD sequence = 0;
    DWORD failedWait = 0;
    if (worker.waitResult > WAIT_OBJECT_0 + WAIT_SLOT_SET_REQUEST &&
        worker.waitResult != WAIT_TIMEOUT) {
      failedWait = worker.waitResult;
      BackOffAfterFailedWait(context, &worker);
      // A command that came meanwhile is served as if the wait had ended on it.
      if (CommandPending(context)) worker.waitResult = WAIT_OBJECT_0 + WAIT_SLOT_COMMAND;
    } else {
      worker.failedWaitPause = 0;
    }
    switch (worker.waitResult) {
      case WAIT_OBJECT_0 + WAIT_SLOT_COMMAND: {
        DWORD command = TakeCommand(context, &sequence);
        context->command = command;
        context->commandResult = 0;
        HandleCommand(context, &worker, command);
        break;
      }
      case WAIT_OBJECT_0 + WAIT_SLOT_ALERT:
        DrainAlerts(context, &worker);
        break;
      case WAIT_OBJECT_0 + WAIT_SLOT_SET_REQUEST:
        ServeSetRequest(context, worker.setCompleteEvent, worker.setTurnEvent);
        break;
      default:  // the time-out, or a failed wait (reported above)
        break;
    }
    if (WorkerAgentState() == AGENT_RUNNING) {
      if (worker.waitResult == WAIT_OBJECT_0 + WAIT_SLOT_COMMAND && worker.firstPoll != 0) {
        worker.firstPoll = 0;
        worker.waitTimeout = (DWORD)(std::rand() % FIRST_POLL_STEPS) * RANDOM_STEP_MS;
      } else if (worker.drainInterrupted == 0 ||
                 worker.waitResult != WAIT_OBJECT_0 + WAIT_SLOT_ALERT) {
        RunPoll(context, &worker);
      }
      if (worker.alertsSeen != 0) NotifyHealthDriver();
    }
    if (worker.waitResult == WAIT_OBJECT_0 + WAIT_SLOT_COMMAND)
      AcknowledgeCommand(context, sequence);
    // Reported after the acknowledgement: the report is a store write, which waits while
    // the poster holds its own unit of work open (at the start, the configuration key).
    if (failedWait != 0) OrvMgmtReportError(REPORT_WAIT_FAILED, nullptr, failedWait);
  }
}
