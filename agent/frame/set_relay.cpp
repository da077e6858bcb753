// The SNMP set relay across processes.
//
// A requester owns the request slot of the shared section from the moment its request
// is there until it has read its answer or withdrawn it, so the words of one request are
// never overwritten by another, and only the owner ever waits for the completion event.
// A requester that finds the slot taken waits for the turn event, which whoever frees the
// slot sets; all of it within the one 3000 ms that a request may take. Every request
// carries a ticket: the worker takes the request with one compare-and-swap (after which
// it can no longer be withdrawn), acts on the words of that slot word only, and publishes
// the ticket with its answer, so a completion that comes after its requester gave up
// never satisfies a later request, and a request that was withdrawn is never carried out.
// A requester that gives up after the worker took its request leaves the slot to the
// worker, which frees it once it has answered. A slot that nobody can free any more (its
// owner ended, or its words make no sense) is cleared by whoever finds it, at once; the
// worker carries out only the request of an owner that still exists.
#include "frame/set_relay.h"

#include <cstddef>
#include <memory>
#include <mutex>

#include "buslink/bus_library.h"
#include "core/poll_image.h"
#include "core/worker_thread.h"
#include "frame/set_relay_block.h"
#include "ovsrvutl.h"
#include "poll/bus_request.h"
#include "rackagent.h"

static_assert(offsetof(AsnAny, asnValue) == 4, "the value's integer is bytes 4 to 7");
static_assert(offsetof(AsnObjectIdentifier, idLength) == 0, "the count comes first");

namespace {

uint64_t LoadWord(const uint64_t* word) {
  return __atomic_load_n(word, __ATOMIC_ACQUIRE);
}

bool SwapWord(uint64_t* word, uint64_t expected, uint64_t desired) {
  return __atomic_compare_exchange_n(word, &expected, desired, false, __ATOMIC_SEQ_CST,
                                     __ATOMIC_SEQ_CST);
}

void StoreDword(DWORD* word, DWORD value) {
  __atomic_store_n(word, value, __ATOMIC_RELAXED);
}

DWORD NewSequence(SetRelayHandOver* handOver) {
  return __atomic_add_fetch(&handOver->nextTicket, 1u, __ATOMIC_RELAXED) & 0xFFFFu;
}

uint64_t SlotWord(DWORD sequence, DWORD target, DWORD value) {
  uint64_t saturated = target > SET_SLOT_TARGET_MASK ? SET_SLOT_TARGET_MASK : target;
  return (uint64_t)GetCurrentProcessId() << 32 | (uint64_t)sequence << SET_SLOT_TICKET_SHIFT |
         (value == (DWORD)SET_VALUE_ON ? SET_SLOT_ON : 0) | saturated;
}

uint64_t TicketOf(uint64_t word) {
  return word >> SET_SLOT_TICKET_SHIFT;
}

// A slot word that nobody will ever free, or that must not be acted on: its owner is
// gone, its state bits make no sense, the worker is not serving the claim it shows, or it
// says answered without its answer. Such a word is anyone's to clear. `workerIdle` is the
// worker's own view: it holds no claim between two requests.
bool Abandoned(const SetRelayHandOver* handOver, uint64_t word, bool workerIdle) {
  bool claimed = (word & SET_SLOT_CLAIMED) != 0;
  bool answered = (word & SET_SLOT_ANSWERED) != 0;
  bool gaveUp = (word & SET_SLOT_GAVE_UP) != 0;
  if ((answered || gaveUp) && !claimed) return true;
  if (answered && gaveUp) return true;
  if (claimed && !answered) {
    // The worker's to free, whoever asked, as long as it serves this very claim.
    if (workerIdle) return true;
    if (!PlatformProcessExists(__atomic_load_n(&handOver->workerProcess, __ATOMIC_ACQUIRE)))
      return true;
    return LoadWord(&handOver->serving) != (word & ~(SET_SLOT_CLAIMED | SET_SLOT_GAVE_UP));
  }
  // Published or answered: its owner's to free.
  if (!PlatformProcessExists((DWORD)(word >> 32))) return true;
  return answered && LoadWord(&handOver->answer) >> SET_SLOT_TICKET_SHIFT != TicketOf(word);
}

void WriteRequestWords(DWORD oid0, DWORD oid1, DWORD target, DWORD value) {
  SetRelayBlock* block = TheSetRelayBlock();
  StoreDword(&block->setOid0, oid0);
  StoreDword(&block->setOid1, oid1);
  StoreDword(&block->setTarget, target);
  StoreDword(&block->setValue, value);
}

// What is left of the request's 3000 ms (the clock's pace, as the waits use).
DWORD Remaining(DWORD start) {
  DWORD elapsed = GetTickCount() - start;
  return elapsed >= SET_WAIT_MS ? 0 : SET_WAIT_MS - elapsed;
}

// The three events, opened once per process and kept: opening a named event costs more
// than the whole hand-over, and a requester such as the SNMP side sets many times. They
// are dropped when a request goes unanswered, so that a worker of a root made anew is
// found by name again; the last request still using them closes them.
struct SetEvents {
  HANDLE request = nullptr;
  HANDLE complete = nullptr;
  HANDLE turn = nullptr;
  ~SetEvents() {
    for (HANDLE handle : {request, complete, turn}) {
      if (handle != nullptr) CloseHandle(handle);
    }
  }
};

std::mutex g_eventsMutex;
std::shared_ptr<SetEvents> g_events;

// The kept events, or freshly opened ones; null when the worker's events do not exist
// (no worker in any process).
std::shared_ptr<SetEvents> OpenEvents() {
  std::lock_guard<std::mutex> lock(g_eventsMutex);
  if (g_events == nullptr) {
    auto opened = std::make_shared<SetEvents>();
    opened->request = OpenEventA(EVENT_MODIFY_STATE, FALSE, SET_REQUEST_EVENT_NAME);
    opened->complete = OpenEventA(SYNCHRONIZE, FALSE, SET_COMPLETE_EVENT_NAME);
    opened->turn = OpenEventA(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, SET_TURN_EVENT_NAME);
    if (opened->request == nullptr || opened->complete == nullptr || opened->turn == nullptr)
      return nullptr;
    g_events = opened;
  }
  return g_events;
}

void ForgetEvents(const std::shared_ptr<SetEvents>& used) {
  std::lock_guard<std::mutex> lock(g_eventsMutex);
  if (g_events == used) g_events = nullptr;
}

// Frees the slot from the word it holds (an answered one, or an abandoned one) and passes
// it on. The turn event is set only when a requester waits: a waiter counts itself before
// its last look at the slot, and the slot is freed before the count is read, so either
// that look finds the slot free or the count shows it.
bool Clear(SetRelayHandOver* handOver, HANDLE turn, uint64_t word) {
  if (!SwapWord(&handOver->slot, word, 0)) return false;
  if (__atomic_load_n(&handOver->turnWaiters, __ATOMIC_SEQ_CST) != 0) SetEvent(turn);
  return true;
}

// How long a waiter for the slot waits before it looks again whether the owner still
// exists: an owner that ended passes nothing on.
constexpr DWORD kTurnLookMs = 100;

// Takes the slot for `mine`, waiting for the turn event while another request holds it,
// and clearing it when nobody can free it any more. WAIT_OBJECT_0 once it is taken, else
// what ended the wait.
DWORD TakeSlot(SetRelayHandOver* handOver, HANDLE turn, uint64_t mine, DWORD start) {
  bool counted = false;
  DWORD waited = WAIT_OBJECT_0;
  for (;;) {
    uint64_t held = LoadWord(&handOver->slot);
    if (held == 0) {
      if (SwapWord(&handOver->slot, 0, mine)) break;
      continue;
    }
    if (Abandoned(handOver, held, false)) {
      Clear(handOver, turn, held);
      continue;
    }
    if (!counted) {
      // Counted before the last look, so that a free after it sets the turn event.
      __atomic_add_fetch(&handOver->turnWaiters, 1u, __ATOMIC_SEQ_CST);
      counted = true;
      continue;
    }
    DWORD left = Remaining(start);
    waited = left == 0 ? (DWORD)WAIT_TIMEOUT
                       : WaitForSingleObject(turn, left < kTurnLookMs ? left : kTurnLookMs);
    if (waited == WAIT_TIMEOUT && left > kTurnLookMs) waited = WAIT_OBJECT_0;
    if (waited != WAIT_OBJECT_0) break;
  }
  if (counted) __atomic_sub_fetch(&handOver->turnWaiters, 1u, __ATOMIC_SEQ_CST);
  return waited;
}

// Hands one checked request to the worker and waits for its own answer; *gotAnswer tells
// whether the worker gave one.
DWORD HandOver(const SetEvents& events, DWORD start, DWORD oid0, DWORD oid1, DWORD target,
               DWORD value, bool* gotAnswer) {
  SetRelayHandOver* handOver = TheSetHandOver();
  uint64_t mine = SlotWord(NewSequence(handOver), target, value);

  if (TakeSlot(handOver, events.turn, mine, start) != WAIT_OBJECT_0) return SET_RESULT_FAILED;
  WriteRequestWords(oid0, oid1, target, value);

  // The answer is this requester's once the worker marked the slot answered: it
  // published the answer word before.
  const uint64_t answered = mine | SET_SLOT_CLAIMED | SET_SLOT_ANSWERED;
  if (SetEvent(events.request)) {
    for (;;) {
      DWORD left = Remaining(start);
      DWORD waited = WaitForSingleObject(events.complete, left);
      if (LoadWord(&handOver->slot) == answered) {
        DWORD result = (DWORD)(LoadWord(&handOver->answer) & 0xFFFFu);
        Clear(handOver, events.turn, answered);
        *gotAnswer = true;
        return result;
      }
      // A completion of an earlier request: wait on for this one.
      if (waited != WAIT_OBJECT_0 || left == 0) break;
    }
  }
  // Withdrawn when the worker has not taken it yet. When it has, the slot is left to the
  // worker, and the answer counts if it is there already.
  if (SwapWord(&handOver->slot, mine, 0)) {
    if (__atomic_load_n(&handOver->turnWaiters, __ATOMIC_SEQ_CST) != 0) SetEvent(events.turn);
    return SET_RESULT_FAILED;
  }
  if (SwapWord(&handOver->slot, mine | SET_SLOT_CLAIMED,
               mine | SET_SLOT_CLAIMED | SET_SLOT_GAVE_UP)) {
    uint64_t answer = LoadWord(&handOver->answer);
    *gotAnswer = TicketOf(answer) == TicketOf(mine);
    return *gotAnswer ? (DWORD)(answer & 0xFFFFu) : SET_RESULT_FAILED;
  }
  if (LoadWord(&handOver->slot) == answered) {
    DWORD result = (DWORD)(LoadWord(&handOver->answer) & 0xFFFFu);
    Clear(handOver, events.turn, answered);
    *gotAnswer = true;
    return result;
  }
  return SET_RESULT_FAILED;
}

// A state word that is none of the worker's (0 before its first command, or damage) may
// be stale: the worker, woken without a request, publishes its state again and sets the
// completion event. The state as it then reads, within the request's time.
DWORD AskedState(const SetEvents& events, DWORD start) {
  DWORD state = GetAgentState();
  if (state == AGENT_IDLE || state == AGENT_RUNNING || state == AGENT_EXITING) return state;
  if (!SetEvent(events.request)) return state;
  DWORD left = Remaining(start);
  if (left != 0) WaitForSingleObject(events.complete, left);
  return GetAgentState();
}

DWORD Relay(DWORD start, DWORD oid0, DWORD oid1, DWORD target, DWORD value) {
  std::shared_ptr<SetEvents> events = OpenEvents();
  if (events == nullptr) return SET_RESULT_FAILED;
  bool answered = false;
  DWORD result = HandOver(*events, start, oid0, oid1, target, value, &answered);
  if (!answered) ForgetEvents(events);
  return result;
}

DWORD RequestSet(DWORD requestCode, const AsnObjectIdentifier* objectId, const AsnAny* value) {
  // Without the section the agent's state is not known here: the set fails.
  DWORD start = GetTickCount();
  if (TheSetRelayBlock() == nullptr) return SET_RESULT_FAILED;
  if (GetAgentState() != AGENT_RUNNING) {
    // Only a state word that is none of the worker's is worth asking about, and only while
    // a worker exists to answer.
    DWORD state = GetAgentState();
    if (state == AGENT_IDLE || state == AGENT_EXITING) return SET_RESULT_NOT_RUNNING;
    DWORD worker = __atomic_load_n(&TheSetHandOver()->workerProcess, __ATOMIC_ACQUIRE);
    if (!PlatformProcessExists(worker)) return SET_RESULT_NOT_RUNNING;
    std::shared_ptr<SetEvents> events = OpenEvents();
    if (events == nullptr || AskedState(*events, start) != AGENT_RUNNING)
      return SET_RESULT_NOT_RUNNING;
  }
  if (objectId == nullptr || objectId->ids == nullptr || objectId->idLength < 3)
    return SET_RESULT_FAILED;
  if (requestCode != SET_REQUEST_CODE_FIRST && requestCode != SET_REQUEST_CODE_SECOND)
    return SET_RESULT_FAILED;
  if (value == nullptr) return SET_RESULT_FAILED;
  DWORD oid0 = objectId->ids[0];
  DWORD oid1 = objectId->ids[1];
  DWORD target = objectId->ids[2];
  DWORD number = (DWORD)value->asnValue.number;
  if (oid0 != SET_OBJECT_ID || value->asnType != ASN_INTEGER ||
      (number != (DWORD)SET_VALUE_ON && number != (DWORD)SET_VALUE_OFF)) {
    WriteRequestWords(oid0, oid1, target, number);
    return oid0 != SET_OBJECT_ID ? SET_RESULT_NOT_SETTABLE : SET_RESULT_FAILED;
  }
  // The words of a request that is relayed are written once it owns the slot, so the
  // block shows the request in flight.
  return Relay(start, oid0, oid1, target, number);
}

}  // namespace

extern "C" DWORD WINAPI SubServiceSetData(DWORD requestCode, AsnObjectIdentifier* objectId,
                                          AsnAny* value) {
  DWORD result = RequestSet(requestCode, objectId, value);
  switch (result) {
    case SET_RESULT_NOT_SETTABLE:
      OrvMgmtReportError(REPORT_SET_NOT_SETTABLE, nullptr, requestCode);
      break;
    case SET_RESULT_FAILED:
      OrvMgmtReportError(REPORT_SET_FAILED, nullptr, requestCode);
      break;
    case SET_RESULT_NOT_RUNNING:
      OrvMgmtReportError(REPORT_SET_NOT_RUNNING, nullptr, requestCode);
      break;
    default:
      break;
  }
  return result;
}

namespace {

// Takes the request waiting in the slot, clearing every word left that nobody can free
// any more (the worker holds no claim here, between two requests). A request whose owner
// no longer exists is cleared, never carried out.
bool TakeSetRequest(SetRelayHandOver* handOver, HANDLE turn, uint64_t* taken, SetRequest* request) {
  for (;;) {
    uint64_t slot = LoadWord(&handOver->slot);
    if (slot == 0) return false;
    if (Abandoned(handOver, slot, true)) {
      Clear(handOver, turn, slot);
      continue;
    }
    if ((slot & SET_SLOT_CLAIMED) != 0) return false;  // answered: its owner frees it
    __atomic_store_n(&handOver->serving, slot, __ATOMIC_SEQ_CST);
    if (!SwapWord(&handOver->slot, slot, slot | SET_SLOT_CLAIMED)) continue;
    *taken = slot | SET_SLOT_CLAIMED;
    request->ticket = (DWORD)(slot >> SET_SLOT_TICKET_SHIFT) & 0xFFFFu;
    request->target = (DWORD)(slot & SET_SLOT_TARGET_MASK);
    request->value = (slot & SET_SLOT_ON) != 0 ? (DWORD)SET_VALUE_ON : (DWORD)SET_VALUE_OFF;
    return true;
  }
}

}  // namespace

void ServeSetRequest(AgentContext* context, HANDLE complete, HANDLE turn) {
  SetRelayHandOver* handOver = TheSetHandOver();
  SetRequest request;
  uint64_t taken = 0;
  // A requester that found the state word damaged woke the worker to hear it again.
  bool restored = RestoreAgentState();
  if (!TakeSetRequest(handOver, turn, &taken, &request)) {
    if (restored || WorkerAgentState() != AGENT_RUNNING) SetEvent(complete);
    return;
  }
  DWORD result = ExecuteSet(context, &request);
  __atomic_store_n(&handOver->answer, TicketOf(taken) << SET_SLOT_TICKET_SHIFT | result,
                   __ATOMIC_RELEASE);
  if (SwapWord(&handOver->slot, taken, taken | SET_SLOT_ANSWERED)) {
    SetEvent(complete);
  } else {
    // Its requester gave up: nobody waits for the completion, and the slot is the
    // worker's to free.
    Clear(handOver, turn, taken | SET_SLOT_GAVE_UP);
  }
}

void ResetSetHandOver(void) {
  SetRelayHandOver* handOver = TheSetHandOver();
  __atomic_store_n(&handOver->slot, 0, __ATOMIC_RELEASE);
  __atomic_store_n(&handOver->serving, 0, __ATOMIC_RELEASE);
  __atomic_store_n(&handOver->workerProcess, GetCurrentProcessId(), __ATOMIC_RELEASE);
}

DWORD ExecuteSet(AgentContext* context, const SetRequest* request) {
  ASSERT_WORKER_THREAD(context);
  SetRelayBlock* block = TheSetRelayBlock();
  StoreDword(&block->setResult, SET_RESULT_FAILED);
  PollImage* image = &context->pollImage;
  AttributeRead* read = nullptr;
  DWORD address = 0;
  DWORD powerCount = image->powerEnclosureCount < MAX_POWER_ENCLOSURE_SLOTS
                         ? image->powerEnclosureCount
                         : MAX_POWER_ENCLOSURE_SLOTS;
  if (request->target == 1) {
    read = &image->enclosure.attribute6;
    address = image->ownEnclosureAddress;
  } else if (request->target >= 2 && request->target <= powerCount + 1) {
    PowerEnclosureSlot* slot = &image->powerEnclosures[request->target - 2];
    read = &slot->attribute6;
    address = slot->address;
  }
  if (read == nullptr || !IsReadUsable(read->status)) return SET_RESULT_FAILED;
  read->data[SET_ATTRIBUTE_BYTE] = request->value == (DWORD)SET_VALUE_ON ? 1 : 0;
  if (IpmbSetData(BUS_CMD_ATTRIBUTE, address, SET_ATTRIBUTE_INDEX, DK_ATTRIBUTE, read->data) == 0)
    StoreDword(&block->setResult, SET_RESULT_DONE);
  return __atomic_load_n(&block->setResult, __ATOMIC_RELAXED);
}
