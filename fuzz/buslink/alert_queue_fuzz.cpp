// Fuzzes the alert queue: the input is a program of alerts of arbitrary lengths and
// bytes (OnAlert) and takes (DequeueAlert), with the occasional close and reopen of the
// link. Every record taken must match a model FIFO that drops its oldest beyond the
// queue's bound, and the drops must be counted; the sanitizers catch a copy past a node
// or a record, and a node that is never freed.
//
// Memory: the fake bus logs every call it gets (each close and reopen of the link adds
// four entries), and that log was never emptied, so a run of minutes grew by the
// gigabyte; every run now starts with an empty log.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

#include "buslink/alert_queue.h"
#include "buslink/bus_link.h"
#include "core/agent_context.h"
#include "fakebus.h"
#include "fuzz_input.h"
#include "fuzz_root.h"

namespace {

struct Expected {
  DWORD length;
  BYTE data[ALERT_RECORD_DATA_SIZE];
};

std::deque<Expected> g_model;
DWORD g_dropped;

using fuzzsupport::Input;

using fuzzsupport::Check;

void Take(bool withRecord) {
  AlertRecord record;
  std::memset(&record, 0xA5, sizeof record);
  DWORD result = DequeueAlert(withRecord ? &record : nullptr);
  if (g_model.empty()) {
    Check(result == DEQUEUE_EMPTY);
    return;
  }
  Check(result == DEQUEUE_TAKEN);
  if (withRecord) {
    Check(record.length == g_model.front().length);
    Check(std::memcmp(record.data, g_model.front().data, ALERT_RECORD_DATA_SIZE) == 0);
  }
  g_model.pop_front();
}

void Offer(Input& in, bool null) {
  uint32_t length = in.word();
  // The library hands over `length` bytes; the queue may read at most 72 of them, so
  // the buffer is exactly as long as what may be read.
  size_t readable = length < ALERT_NODE_DATA_SIZE ? length : ALERT_NODE_DATA_SIZE;
  std::vector<BYTE> bytes(readable);
  for (BYTE& b : bytes) b = in.byte();
  Check(OnAlert(length, null ? nullptr : bytes.data()) == 0);
  if (null || length == 0) return;
  Expected e;
  e.length = length;
  std::memset(e.data, 0, sizeof e.data);
  std::memcpy(e.data, bytes.data(), readable < sizeof e.data ? readable : sizeof e.data);
  if (g_model.size() == ALERT_QUEUE_LIMIT) {
    g_model.pop_front();
    ++g_dropped;
  }
  g_model.push_back(e);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::setenv("RACKAGENT_LIBRARY_PATH", FAKEBUS_DIR, 1);
  AgentContext* ctx = TheAgentContext();
  ctx->alertEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  Check(ctx->alertEvent != nullptr);
  Check(OpenBusLink(ctx) == 0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  AgentContext* ctx = TheAgentContext();
  fakebus_clear_log();
  Input in(data, size);
  while (!in.empty()) {
    switch (in.byte() % 8) {
      case 0:
      case 1:
      case 2:
        Offer(in, false);
        break;
      case 3:
        Offer(in, true);
        break;
      case 4:
      case 5:
        Take(true);
        break;
      case 6:
        Take(false);
        break;
      case 7:
        // A pause and a run: everything queued is discarded.
        CloseBusLink(ctx);
        g_model.clear();  // discarded, not dropped
        Check(DequeueAlert(nullptr) == DEQUEUE_LOCK_FAILED);
        Check(OpenBusLink(ctx) == 0);
        break;
    }
  }
  while (!g_model.empty()) Take(true);
  Take(true);  // empty now
  Check(TakeDroppedAlertCount() == g_dropped);
  g_dropped = 0;
  WaitForSingleObject(ctx->alertEvent, 0);
  return 0;
}
