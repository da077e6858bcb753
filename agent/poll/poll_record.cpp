// The poll record of poll_record.h: a sequence lock over atomic words (sequentially
// consistent, a few per poll), so the worker never waits for a reader and a reader
// never sees half of a poll.
#include "poll/poll_record.h"

namespace {

struct Counts {
  DWORD sent;
  DWORD failed;
};

// The poll in progress; the worker's alone.
Counts g_current;

// The published record. An odd sequence means the worker is writing.
DWORD g_sequence;
RackPollRecord g_record;
void (*g_observer)(void);

void Store(DWORD* field, DWORD value) {
  __atomic_store_n(field, value, __ATOMIC_SEQ_CST);
}
DWORD Load(const DWORD* field) {
  return __atomic_load_n(field, __ATOMIC_SEQ_CST);
}

void BeginWrite() {
  __atomic_store_n(&g_sequence, __atomic_load_n(&g_sequence, __ATOMIC_SEQ_CST) + 1,
                   __ATOMIC_SEQ_CST);
}
void EndWrite() {
  __atomic_store_n(&g_sequence, __atomic_load_n(&g_sequence, __ATOMIC_SEQ_CST) + 1,
                   __ATOMIC_SEQ_CST);
}

}  // namespace

void NotePollRequest(DWORD failed) {
  ++g_current.sent;
  if (failed) ++g_current.failed;
}

void NotePollStart(void) {
  g_current = Counts{0, 0};
  BeginWrite();
  Store(&g_record.startTick, GetTickCount());
  EndWrite();
}

void NotePollEnd(DWORD outcome, DWORD publishStatus) {
  DWORD now = GetTickCount();
  // Records rebuilt from nothing but failed reads are the old ones again.
  if (outcome == POLL_OUTCOME_PUBLISHED && g_current.sent > 0 && g_current.failed == g_current.sent)
    outcome = POLL_OUTCOME_READS_FAILED;
  BeginWrite();
  Store(&g_record.polls, Load(&g_record.polls) + 1);
  Store(&g_record.outcome, outcome);
  Store(&g_record.publishStatus, publishStatus);
  Store(&g_record.durationMs, now - Load(&g_record.startTick));
  Store(&g_record.requestsSent, g_current.sent);
  Store(&g_record.requestsFailed, g_current.failed);
  if (outcome == POLL_OUTCOME_PUBLISHED) {
    Store(&g_record.publications, Load(&g_record.publications) + 1);
    Store(&g_record.publishedTick, now);
  }
  EndWrite();
  void (*observer)(void) = __atomic_load_n(&g_observer, __ATOMIC_SEQ_CST);
  if (observer != nullptr) observer();
}

void NoteWorkerWait(DWORD timeoutMs, DWORD intervalMs) {
  BeginWrite();
  Store(&g_record.intervalMs, intervalMs);
  Store(&g_record.waitTimeoutMs, timeoutMs);
  Store(&g_record.waitTick, GetTickCount());
  EndWrite();
}

void ReadPollRecord(RackPollRecord* out) {
  DWORD* words = &out->polls;
  const DWORD* source = &g_record.polls;
  const DWORD count = (sizeof(RackPollRecord) - sizeof(DWORD)) / sizeof(DWORD);
  for (;;) {
    DWORD before = __atomic_load_n(&g_sequence, __ATOMIC_SEQ_CST);
    if (before & 1) continue;
    for (DWORD i = 0; i < count; ++i) words[i] = Load(&source[i]);
    if (__atomic_load_n(&g_sequence, __ATOMIC_SEQ_CST) == before) break;
  }
  out->size = sizeof(RackPollRecord);
}

void SetPollObserver(void (*observer)(void)) {
  __atomic_store_n(&g_observer, observer, __ATOMIC_SEQ_CST);
}
