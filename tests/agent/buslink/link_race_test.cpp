// The library's stop callback closes the link on the library's thread while the worker
// drains the queue, polls and pauses. Run under ThreadSanitizer: no race, no deadlock,
// every start matched by one stop and every registration by one removal, and the
// alerts that reach the worker keep their order. And a worker that sleeps on the alert
// event between drains is woken for every alert that the library's thread queues.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "buslink/alert_queue.h"
#include "buslink/bus_library.h"
#include "buslink/bus_link.h"
#include "core/agent_context.h"
#include "fakebus.h"
#include "test_support.h"

namespace {

uint32_t CountSuccesses(uint32_t op, bool zeroIsSuccess) {
  uint32_t total = fakebus_request_count(0);
  std::vector<FakebusRequest> log(total);
  fakebus_request_log(log.data(), 0, total);
  uint32_t n = 0;
  for (const FakebusRequest& r : log) {
    if (r.op == op && ((r.result == 0) == zeroIsSuccess)) ++n;
  }
  return n;
}

// A fresh root and the fake bus with the link open.
class LinkRace : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("RACKAGENT_LIBRARY_PATH", FAKEBUS_DIR, 1);
    fakebus_reset();
    ctx_ = TheAgentContext();
    ctx_->alertEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(ctx_->alertEvent, nullptr);
    ASSERT_EQ(OpenBusLink(ctx_), 0u);
    TakeDroppedAlertCount();  // what an earlier test's floods dropped
  }
  racktest::TempRoot root_;
  AgentContext* ctx_ = nullptr;
};

TEST_F(LinkRace, StopCallbackWhileTheWorkerDrainsPollsAndPauses) {
  AgentContext* ctx = ctx_;

  const uint32_t kAlerts = 4000;
  std::atomic<bool> injecting{true};
  std::atomic<uint32_t> taken{0};
  uint32_t lastSeq = 0;
  bool ordered = true;

  std::thread worker([&] {
    for (uint32_t round = 0; injecting.load() || round % 8 != 0; ++round) {
      if (IsBusLinkOpen(ctx) == 0) OpenBusLink(ctx);
      WaitForSingleObject(ctx->alertEvent, 0);
      AlertRecord record;
      while (DequeueAlert(&record) == DEQUEUE_TAKEN) {
        uint32_t seq;
        std::memcpy(&seq, record.data, sizeof seq);
        if (seq <= lastSeq || record.length != 16) ordered = false;
        lastSeq = seq;
        ++taken;
      }
      BYTE summary[96];
      IpmbGetDataEx(0x44, 0x20, 0, 2, summary, 0);
      if (round % 61 == 60) CloseBusLink(ctx);  // a pause
    }
  });

  for (uint32_t seq = 1; seq <= kAlerts; ++seq) {
    BYTE alert[16] = {};
    std::memcpy(alert, &seq, sizeof seq);
    // After a stop, wait for the worker to reopen the link.
    while (fakebus_inject_alert_async(alert, sizeof alert) == FAKEBUS_NO_CALLBACK)
      std::this_thread::yield();
    if (seq % 40 == 0) fakebus_fire_stop_async();
    if (seq % 200 == 0) fakebus_wait_idle();
  }
  fakebus_wait_idle();
  // However the threads were scheduled above (the stops may have discarded every alert
  // before the worker looked), alerts reach the worker once no stop races them.
  uint32_t seq = kAlerts;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (taken.load() == 0 && std::chrono::steady_clock::now() < deadline) {
    BYTE alert[16] = {};
    ++seq;
    std::memcpy(alert, &seq, sizeof seq);
    if (fakebus_inject_alert(alert, sizeof alert) == FAKEBUS_NO_CALLBACK) std::this_thread::yield();
  }
  injecting.store(false);
  worker.join();
  CloseBusLink(ctx);

  EXPECT_TRUE(ordered);
  EXPECT_LE(taken.load(), fakebus_alerts_delivered());
  EXPECT_GT(taken.load(), 0u);
  EXPECT_GT(fakebus_stops_fired(), 0u);
  EXPECT_EQ(IsBusLinkOpen(ctx), 0u);
  EXPECT_EQ(ctx->alertHandler, 0u);
  EXPECT_EQ(fakebus_handler_registered(), 0u);
  EXPECT_EQ(fakebus_request_count(FAKEBUS_OP_STOP), CountSuccesses(FAKEBUS_OP_START, true));
  EXPECT_EQ(fakebus_request_count(FAKEBUS_OP_REMOVE), CountSuccesses(FAKEBUS_OP_SETUP, false));
}

// The worker sleeps on the event whenever it found nothing, as the agent's does, while
// the library's thread queues bursts of alerts: none waits unseen (a wait that runs out
// while an alert is queued is a lost wake-up), each is handed out once and in order or
// counted as dropped by the bound.
TEST_F(LinkRace, EveryAlertWakesASleepingWorker) {
  AgentContext* ctx = ctx_;

  const uint32_t kAlerts = 20000;
  uint32_t taken = 0, dropped = 0, lastSeq = 0, unseen = 0;
  bool ordered = true;
  std::thread worker([&] {
    while (taken + dropped < kAlerts) {
      // Far beyond any scheduling delay: it runs out only when no signal came.
      if (WaitForSingleObject(ctx->alertEvent, 5000) == WAIT_TIMEOUT && AlertsQueued()) ++unseen;
      AlertRecord record;
      while (DequeueAlert(&record) == DEQUEUE_TAKEN) {
        uint32_t seq;
        std::memcpy(&seq, record.data, sizeof seq);
        if (seq <= lastSeq) ordered = false;
        lastSeq = seq;
        ++taken;
      }
      dropped += TakeDroppedAlertCount();
    }
  });
  for (uint32_t seq = 1; seq <= kAlerts; ++seq) {
    BYTE alert[16] = {};
    std::memcpy(alert, &seq, sizeof seq);
    ASSERT_EQ(fakebus_inject_alert_async(alert, sizeof alert), 0u);
    // Bursts of every length up to beyond the bound, with the worker caught up between.
    if (seq % 1000 % 151 == 0) fakebus_wait_idle();
  }
  fakebus_wait_idle();
  worker.join();
  CloseBusLink(ctx);

  EXPECT_EQ(0u, unseen);
  EXPECT_TRUE(ordered);
  EXPECT_EQ(kAlerts, taken + dropped);
  EXPECT_EQ(kAlerts, fakebus_alerts_delivered());
}

// Several threads call OnAlert at once (the library calls from one; a second one must
// wait its turn, not corrupt the queue) while the worker drains, in bursts of every
// length up to several times the bound: each producer's alerts come out in its order,
// none twice, and every one is handed out or counted as dropped.
TEST_F(LinkRace, ProducersTakeTurnsWhileTheWorkerDrains) {
  constexpr uint32_t kProducers = 3;
  constexpr uint32_t kAlertsEach = 6000;
  std::atomic<bool> producing{true};
  uint32_t taken = 0, dropped = 0, unseen = 0;
  uint32_t lastSeq[kProducers] = {};
  bool ordered = true;
  std::thread worker([&] {
    for (;;) {
      // Far beyond any scheduling delay: it runs out only when no signal came.
      if (WaitForSingleObject(ctx_->alertEvent, 5000) == WAIT_TIMEOUT && AlertsQueued()) ++unseen;
      bool last = !producing.load();  // every alert is queued already
      AlertRecord record;
      while (DequeueAlert(&record) == DEQUEUE_TAKEN) {
        uint32_t producer, seq;
        std::memcpy(&producer, record.data, sizeof producer);
        std::memcpy(&seq, record.data + 4, sizeof seq);
        if (producer >= kProducers || seq <= lastSeq[producer]) {
          ordered = false;
        } else {
          lastSeq[producer] = seq;
        }
        ++taken;
      }
      dropped += TakeDroppedAlertCount();
      if (last) break;
    }
  });
  std::vector<std::thread> producers;
  for (uint32_t p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (uint32_t seq = 1; seq <= kAlertsEach; ++seq) {
        BYTE alert[12] = {};
        std::memcpy(alert, &p, sizeof p);
        std::memcpy(alert + 4, &seq, sizeof seq);
        OnAlert(sizeof alert, alert);
        if (seq % 700 % (97 + 211 * p) == 0) std::this_thread::yield();
      }
    });
  }
  for (std::thread& t : producers) t.join();
  producing.store(false);
  SetEvent(ctx_->alertEvent);  // the worker's last round
  worker.join();
  CloseBusLink(ctx_);

  EXPECT_EQ(0u, unseen);
  EXPECT_TRUE(ordered);
  EXPECT_EQ(kProducers * kAlertsEach, taken + dropped);
}

}  // namespace
