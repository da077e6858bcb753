// SubServiceControl, the start and stop of the agent, and the command hand-over.
//
// A command travels in one 64-bit word together with a sequence number that PostCommand
// hands out; the worker acknowledges the number of the command it carried out. A poster
// that wakes on the acknowledgement of an earlier command (one that it had given up on)
// waits on for its own, so every PostCommand returns the result of its own command.
#include "frame/agent_control.h"

#include <atomic>
#include <cstring>

#include "core/worker_thread.h"
#include "frame/set_relay_block.h"
#include "frame/worker.h"
#include "ovsrvutl.h"
#include "publish/data_area_keys.h"
#include "publish/status_values.h"

static uint64_t LoadPosted(AgentContext* context) {
  return std::atomic_ref<uint64_t>(context->postedCommand).load(std::memory_order_acquire);
}

DWORD TakeCommand(AgentContext* context, DWORD* sequence) {
  uint64_t posted = LoadPosted(context);
  *sequence = (DWORD)(posted >> 32);
  return (DWORD)posted;
}

void AcknowledgeCommand(AgentContext* context, DWORD sequence) {
  std::atomic_ref<DWORD>(context->ackSequence).store(sequence, std::memory_order_release);
  SetEvent(context->ackEvent);
}

DWORD PostCommand(AgentContext* context, DWORD command) {
  DWORD sequence = context->postSequence + 1;
  if (sequence == 0) sequence = 1;  // 0 is the acknowledgement of nothing
  context->postSequence = sequence;
  std::atomic_ref<uint64_t>(context->postedCommand)
      .store(((uint64_t)sequence << 32) | command, std::memory_order_release);

  // The 10 s of this post start before the worker can see it.
  DWORD started = GetTickCount();
  if (!SetEvent(context->controlEvent)) {
    DWORD error = GetLastError();
    OrvMgmtReportError(REPORT_COMMAND_SIGNAL_FAILED, nullptr, error);
    return REPORT_COMMAND_SIGNAL_FAILED;
  }
  // Each earlier command is acknowledged at most once, so the stale wake-ups are few; the
  // waits after one share the 10 s of this post, so the host is never held longer.
  DWORD remaining = COMMAND_ACK_TIMEOUT_MS;
  for (;;) {
    DWORD wait = WaitForSingleObject(context->ackEvent, remaining);
    if (wait != WAIT_OBJECT_0) {
      OrvMgmtReportError(REPORT_COMMAND_NOT_ACKNOWLEDGED, nullptr, wait);
      return wait;
    }
    if (std::atomic_ref<DWORD>(context->ackSequence).load(std::memory_order_acquire) == sequence)
      return context->commandResult;
    DWORD elapsed = GetTickCount() - started;
    remaining = elapsed < COMMAND_ACK_TIMEOUT_MS ? COMMAND_ACK_TIMEOUT_MS - elapsed : 0;
  }
}

static bool WorkerRuns(const AgentContext* context) {
  DWORD exitCode = 0;
  return context->workerThread != nullptr && GetExitCodeThread(context->workerThread, &exitCode) &&
         exitCode == STILL_ACTIVE;
}

// Reads "Timeout" from the subkey "ORVRACK" of the configuration key into timeoutMs.
static DWORD ReadTimeout(AgentContext* context, PHKEY configKey) {
  HKEY subkey = nullptr;
  // A missing key pointer fails like a key that cannot be opened.
  LSTATUS status = configKey == nullptr ? (LSTATUS)ERROR_INVALID_HANDLE
                                        : RegOpenKeyA(*configKey, CONFIG_SUBKEY, &subkey);
  if (status != ERROR_SUCCESS) {
    OrvMgmtReportError(REPORT_KEY_OPEN_FAILED, CONFIG_SUBKEY, (DWORD)status);
    return (DWORD)status;
  }
  // Cleared first, so that a value shorter than four bytes does not leave bytes of an
  // earlier start behind.
  context->timeoutMs = 0;
  DWORD type = REG_NONE;
  DWORD size = sizeof(context->timeoutMs);
  status = RegQueryValueExA(subkey, CONFIG_TIMEOUT_VALUE, nullptr, &type,
                            (LPBYTE)&context->timeoutMs, &size);
  RegCloseKey(subkey);
  if (status != ERROR_SUCCESS) {
    OrvMgmtReportError(REPORT_TIMEOUT_READ_FAILED, CONFIG_TIMEOUT_VALUE, (DWORD)status);
    return (DWORD)status;
  }
  if (type != REG_DWORD) {
    OrvMgmtReportError(REPORT_TIMEOUT_NOT_DWORD, CONFIG_TIMEOUT_VALUE, type);
    return REPORT_TIMEOUT_NOT_DWORD;
  }
  return 0;
}

// Creates one of the three unnamed events, or, after an earlier start of this module,
// clears the one it made then: an open bus link still signals the old alert event.
static bool PrepareEvent(HANDLE* event) {
  if (*event != nullptr) {
    ResetEvent(*event);
    return true;
  }
  *event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  return *event != nullptr;
}

DWORD StartAgent(AgentContext* context, PHKEY configKey) {
  // One worker per context: a start while it runs would clear the poll image under it.
  if (WorkerRuns(context)) return 0;

  // Without the shared section no other process sees the agent's state or reaches its
  // set relay: the agent does not start.
  if (TheSetRelayBlock() == nullptr) {
    DWORD error = GetLastError();
    OrvMgmtReportError(REPORT_SECTION_UNMAPPED, nullptr, error);
    return REPORT_SECTION_UNMAPPED;
  }

  DWORD status = ReadTimeout(context, configKey);
  if (status != 0) return status;

  std::memset(context->softwareRevisions, 0, sizeof(context->softwareRevisions));
  std::memset(context->mibStats, 0, sizeof(context->mibStats));
  std::memset(&context->pollImage, 0, sizeof(context->pollImage));
  InitStatusValues(context);

  status = CreateRackDataAreaKeys();
  if (status != 0) return status;
  status = UpdateOverallCondition(context, 1);
  if (status != 0) return status;

  HANDLE* events[] = {&context->controlEvent, &context->ackEvent, &context->alertEvent};
  for (HANDLE* event : events) {
    if (!PrepareEvent(event)) {
      DWORD error = GetLastError();
      OrvMgmtReportError(REPORT_EVENT_CREATE_FAILED, nullptr, error);
      return REPORT_EVENT_CREATE_FAILED;
    }
  }

  // The id of an earlier worker, which has ended, names nobody from here on; the new one
  // is published after its handle (core/worker_thread.h).
  PublishWorkerThreadId(context, 0);
  DWORD threadId = 0;
  HANDLE thread = CreateThread(nullptr, 0, WorkerThreadProc, context, 0, &threadId);
  if (thread == nullptr) {
    DWORD error = GetLastError();
    OrvMgmtReportError(REPORT_THREAD_CREATE_FAILED, nullptr, error);
    return REPORT_THREAD_CREATE_FAILED;
  }
  // The handle of a worker of an earlier start, which has ended.
  if (context->workerThread != nullptr) CloseHandle(context->workerThread);
  context->workerThread = thread;
  PublishWorkerThreadId(context, threadId);

  status = PostCommand(context, CMD_INIT);
  if (status != 0) {
    StopAgent(context);
    return status;
  }
  return 0;
}

DWORD StopAgent(AgentContext* context) {
  DWORD status = PostCommand(context, CMD_EXIT);
  if (status != 0) OrvMgmtReportError(REPORT_EXIT_POST_FAILED, nullptr, status);
  if (WaitForSingleObject(context->workerThread, WORKER_EXIT_TIMEOUT_MS) == WAIT_TIMEOUT) {
    TerminateThread(context->workerThread, 0);
  }
  return status;
}

extern "C" DWORD WINAPI SubServiceControl(DWORD controlCode, PHKEY configKey) {
  AgentContext* context = TheAgentContext();
  switch (controlCode & 0xFFFFu) {
    case CONTROL_START:
      return StartAgent(context, configKey);
    case CONTROL_RUN:
      return PostCommand(context, CMD_RUN);
    case CONTROL_PAUSE:
      return PostCommand(context, CMD_PAUSE);
    case CONTROL_STOP:
      return StopAgent(context);
    case CONTROL_REFRESH:
      return PostCommand(context, CMD_REFRESH);
    default:
      return 0;
  }
}
