// The alert intake and the bus link over the fake bus library: queue order and copies,
// what is never queued, closing (by the worker and by the library's stop callback), and
// the failures of opening.
#include "buslink/alert_queue.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "buslink/bus_library.h"
#include "buslink/bus_link.h"
#include "core/agent_context.h"
#include "fakebus.h"
#include "rack_platform_test.h"
#include "test_support.h"

namespace {

class AlertQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("RACKAGENT_LIBRARY_PATH", FAKEBUS_DIR, 1);
    fakebus_reset();
    rackplat::FailPointsClear();
    ctx_ = TheAgentContext();
    ctx_->alertEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(ctx_->alertEvent, nullptr);
  }
  void TearDown() override {
    CloseBusLink(ctx_);
    rackplat::FailPointsClear();
    fakebus_reset();
  }

  bool EventSet() { return WaitForSingleObject(ctx_->alertEvent, 0) == WAIT_OBJECT_0; }

  // An alert of `length` bytes whose byte i is tag + i.
  static std::vector<BYTE> Alert(size_t length, BYTE tag) {
    std::vector<BYTE> bytes(length);
    for (size_t i = 0; i < length; ++i) bytes[i] = (BYTE)(tag + i);
    return bytes;
  }

  void Inject(const std::vector<BYTE>& bytes) {
    ASSERT_EQ(fakebus_inject_alert(bytes.data(), (uint32_t)bytes.size()), 0u);
  }

  std::vector<FakebusRequest> Log() {
    std::vector<FakebusRequest> log(fakebus_request_count(0));
    fakebus_request_log(log.data(), 0, (uint32_t)log.size());
    return log;
  }

  racktest::TempRoot root_;
  AgentContext* ctx_ = nullptr;
};

TEST_F(AlertQueueTest, OpenRegistersTheHandlerAndAlertsComeOutInOrder) {
  ASSERT_EQ(OpenBusLink(ctx_), 0u);
  EXPECT_EQ(ctx_->linkOpen, 1u);
  EXPECT_NE(ctx_->alertHandler, 0u);
  EXPECT_EQ(IsBusLinkOpen(ctx_), 1u);
  EXPECT_EQ(fakebus_handler_registered(), 1u);

  for (BYTE tag : {0x10, 0x20, 0x30}) Inject(Alert(20, tag));
  EXPECT_TRUE(EventSet());
  for (BYTE tag : {0x10, 0x20, 0x30}) {
    AlertRecord record;
    ASSERT_EQ(DequeueAlert(&record), DEQUEUE_TAKEN);
    EXPECT_EQ(record.length, 20u);
    EXPECT_EQ(record.data[0], tag);
  }
  EXPECT_EQ(DequeueAlert(nullptr), DEQUEUE_EMPTY);
  // The tail was reset with the head: an alert after the queue ran dry is not lost.
  Inject(Alert(5, 0x40));
  AlertRecord record;
  ASSERT_EQ(DequeueAlert(&record), DEQUEUE_TAKEN);
  EXPECT_EQ(record.data[0], 0x40);
  EXPECT_EQ(DequeueAlert(&record), DEQUEUE_EMPTY);
}

// The node keeps 72 bytes and the record 69; a longer alert is cut at the node (ASan
// catches a copy past it), its length is kept as given.
TEST_F(AlertQueueTest, RecordsCarryTheLengthAndTheFirst69Bytes) {
  ASSERT_EQ(OpenBusLink(ctx_), 0u);
  for (size_t length : {size_t(72), size_t(10), size_t(69), size_t(73), size_t(200)}) {
    SCOPED_TRACE(length);
    std::vector<BYTE> alert = Alert(length, 0x81);
    Inject(alert);
    AlertRecord record;
    memset(&record, 0xEE, sizeof record);
    ASSERT_EQ(DequeueAlert(&record), DEQUEUE_TAKEN);
    EXPECT_EQ(record.length, length);
    for (size_t i = 0; i < ALERT_RECORD_DATA_SIZE; ++i) {
      BYTE want = i < length ? alert[i] : 0;
      ASSERT_EQ(record.data[i], want) << "byte " << i;
    }
  }
}

// The queue keeps the newest 128 of what the worker has not taken. After the first of
// three is taken, n more arrive: what comes out is the newest 128 of the 2 + n left, in
// order, and the rest is counted as dropped, also when the intake closes first.
TEST_F(AlertQueueTest, TheBoundCountsAlertsAlreadyTakenFromTheQueue) {
  struct Case {
    DWORD more;
    bool closeFirst;
  };
  for (Case c : {Case{126, false}, Case{127, false}, Case{128, false}, Case{300, false},
                 Case{700, false}, Case{200, true}, Case{500, true}}) {
    SCOPED_TRACE(c.more);
    ASSERT_EQ(OpenBusLink(ctx_), 0u);
    std::vector<std::vector<BYTE>> sent;
    auto send = [&](DWORD i) {
      std::vector<BYTE> alert = Alert(12, 0);
      std::memcpy(alert.data(), &i, sizeof i);
      Inject(alert);
      sent.push_back(alert);
    };
    for (DWORD i = 0; i < 3; ++i) send(i);
    AlertRecord record;
    ASSERT_EQ(DequeueAlert(&record), DEQUEUE_TAKEN);
    ASSERT_EQ(std::memcmp(record.data, sent[0].data(), 12), 0);
    EXPECT_TRUE(EventSet());
    for (DWORD i = 0; i < c.more; ++i) send(3 + i);
    DWORD left = 2 + c.more;
    DWORD dropped = left > ALERT_QUEUE_LIMIT ? left - ALERT_QUEUE_LIMIT : 0;
    if (c.closeFirst) {
      CloseBusLink(ctx_);
      EXPECT_EQ(TakeDroppedAlertCount(), dropped);
      continue;
    }
    EXPECT_TRUE(AlertsQueued());
    for (size_t at = 1 + dropped; at < sent.size(); ++at) {
      ASSERT_EQ(DequeueAlert(&record), DEQUEUE_TAKEN) << at;
      ASSERT_EQ(std::memcmp(record.data, sent[at].data(), 12), 0) << at;
    }
    EXPECT_EQ(DequeueAlert(nullptr), DEQUEUE_EMPTY);
    EXPECT_FALSE(AlertsQueued());
    EXPECT_EQ(TakeDroppedAlertCount(), dropped);
    // Once the queue ran dry the next alert sets the event again.
    WaitForSingleObject(ctx_->alertEvent, 0);
    send(1000);
    EXPECT_TRUE(EventSet());
    CloseBusLink(ctx_);
  }
}

// Every alert sets the alert event, also one that comes while the worker is between
// two takes: the drain takes it, and the wake-up it leaves finds the queue empty.
TEST_F(AlertQueueTest, EveryAlertSetsTheEvent) {
  ASSERT_EQ(OpenBusLink(ctx_), 0u);
  Inject(Alert(8, 1));
  Inject(Alert(8, 2));
  EXPECT_TRUE(EventSet());
  AlertRecord record;
  ASSERT_EQ(DequeueAlert(&record), DEQUEUE_TAKEN);
  EXPECT_EQ(record.data[0], 1);
  Inject(Alert(8, 3));
  EXPECT_TRUE(EventSet());
  for (BYTE tag : {2, 3}) {
    ASSERT_EQ(DequeueAlert(&record), DEQUEUE_TAKEN);
    EXPECT_EQ(record.data[0], tag);
  }
  ASSERT_EQ(DequeueAlert(&record), DEQUEUE_EMPTY);
  EXPECT_FALSE(EventSet());
  for (BYTE tag : {4, 5}) {
    Inject(Alert(8, tag));
    EXPECT_TRUE(EventSet()) << int(tag);
  }
  // Closed with alerts queued: the link opened again sets the event for its first alert.
  CloseBusLink(ctx_);
  ASSERT_EQ(OpenBusLink(ctx_), 0u);
  Inject(Alert(8, 6));
  EXPECT_TRUE(EventSet());
}

TEST_F(AlertQueueTest, EmptyOrNullAlertsQueueNothingAndSetNoEvent) {
  ASSERT_EQ(OpenBusLink(ctx_), 0u);
  const BYTE bytes[4] = {1, 2, 3, 4};
  struct Case {
    const BYTE* bytes;
    uint32_t length;
  };
  for (const Case& c : {Case{bytes, 0}, Case{nullptr, 4}, Case{nullptr, 0}}) {
    EXPECT_EQ(fakebus_inject_alert(c.bytes, c.length), 0u);
    EXPECT_EQ(OnAlert(c.length, c.bytes), 0u);
    EXPECT_FALSE(EventSet());
    EXPECT_EQ(DequeueAlert(nullptr), DEQUEUE_EMPTY);
  }
}

// Closing (the pause) discards what is queued; later callbacks queue nothing and set no
// event, and the library saw one remove and one stop.
TEST_F(AlertQueueTest, CloseDiscardsQueuedAlertsAndSilencesLaterCallbacks) {
  ASSERT_EQ(OpenBusLink(ctx_), 0u);
  Inject(Alert(8, 1));
  Inject(Alert(8, 2));
  ASSERT_TRUE(EventSet());

  fakebus_set_stop_result(1062, 1);
  EXPECT_EQ(CloseBusLink(ctx_), 1062u);  // the stop's result
  EXPECT_EQ(ctx_->alertHandler, 0u);
  EXPECT_EQ(ctx_->linkOpen, 0u);
  EXPECT_EQ(fakebus_handler_registered(), 0u);
  EXPECT_EQ(fakebus_request_count(FAKEBUS_OP_REMOVE), 1u);
  EXPECT_EQ(fakebus_request_count(FAKEBUS_OP_STOP), 1u);

  std::vector<BYTE> late = Alert(8, 3);
  EXPECT_EQ(OnAlert((DWORD)late.size(), late.data()), 0u);
  EXPECT_FALSE(EventSet());
  EXPECT_EQ(DequeueAlert(nullptr), DEQUEUE_LOCK_FAILED);  // no queue mutex any more

  // A closed link closes to 0 and calls nothing.
  EXPECT_EQ(CloseBusLink(ctx_), 0u);
  EXPECT_EQ(fakebus_request_count(FAKEBUS_OP_STOP), 1u);

  // Reopening registers again with a fresh queue.
  ASSERT_EQ(OpenBusLink(ctx_), 0u);
  EXPECT_EQ(fakebus_request_count(FAKEBUS_OP_SETUP), 2u);
  EXPECT_EQ(DequeueAlert(nullptr), DEQUEUE_EMPTY);
}

// What CloseBusLink hands back: the stop's result when the client ran, else the
// remove's when a handler was registered, else 0.
TEST_F(AlertQueueTest, CloseReturnsTheLastLibraryResult) {
  struct Case {
    const char* name;
    bool openLink;
    bool handler;
    DWORD want;
  };
  const Case cases[] = {
      {"open", true, true, 31},
      {"open without alerts", true, false, 31},
      {"handler only", false, true, 9},
      {"closed", false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakebus_reset();
    if (!c.handler) fakebus_set_setup_result(0, 1);
    OpenBusLink(ctx_);
    if (!c.openLink) ctx_->linkOpen = 0;
    fakebus_set_stop_result(31, 1);
    fakebus_set_remove_result(9, 1);
    EXPECT_EQ(CloseBusLink(ctx_), c.want);
    EXPECT_EQ(fakebus_request_count(FAKEBUS_OP_REMOVE), c.handler ? 1u : 0u);
    EXPECT_EQ(fakebus_request_count(FAKEBUS_OP_STOP), c.openLink ? 1u : 0u);
  }
}

TEST_F(AlertQueueTest, FailedHandlerSetupLeavesTheLinkOpenWithoutAlerts) {
  fakebus_set_setup_result(0, 1);
  EXPECT_EQ(OpenBusLink(ctx_), 0xFFFFFFFFu);
  EXPECT_EQ(ctx_->linkOpen, 1u);
  EXPECT_EQ(ctx_->alertHandler, 0u);
  // The queue mutex was closed again.
  EXPECT_EQ(DequeueAlert(nullptr), DEQUEUE_LOCK_FAILED);
  EXPECT_EQ(fakebus_request_count(FAKEBUS_OP_SETUP), 1u);
}

TEST_F(AlertQueueTest, FailedQueueMutexLeavesTheLinkOpenWithoutAlerts) {
  ASSERT_TRUE(rackplat::FailPointsSet("CreateMutex=8x1"));
  EXPECT_EQ(OpenBusLink(ctx_), 0xFFFFFFFFu);
  EXPECT_EQ(rackplat::FailPointFired("CreateMutex"), 1u);
  EXPECT_EQ(ctx_->linkOpen, 1u);
  EXPECT_EQ(ctx_->alertHandler, 0u);
  EXPECT_EQ(fakebus_request_count(FAKEBUS_OP_SETUP), 0u);
}

TEST_F(AlertQueueTest, FailedStartLeavesTheLinkClosedWithoutAMutex) {
  fakebus_set_start_result(5, 1);
  EXPECT_EQ(OpenBusLink(ctx_), 5u);
  EXPECT_EQ(ctx_->linkOpen, 0u);
  EXPECT_EQ(ctx_->alertHandler, 0u);
  EXPECT_EQ(fakebus_request_count(FAKEBUS_OP_SETUP), 0u);
  EXPECT_EQ(DequeueAlert(nullptr), DEQUEUE_LOCK_FAILED);
  // The next poll tries again, and then succeeds.
  EXPECT_EQ(OpenBusLink(ctx_), 0u);
  EXPECT_EQ(ctx_->linkOpen, 1u);
}

// A second open of an open link keeps the one registration and the one queue.
TEST_F(AlertQueueTest, OpeningAnOpenLinkKeepsItsIntake) {
  ASSERT_EQ(OpenBusLink(ctx_), 0u);
  DWORD handler = ctx_->alertHandler;
  Inject(Alert(6, 0x11));
  EXPECT_EQ(OpenBusLink(ctx_), 0u);
  EXPECT_EQ(ctx_->alertHandler, handler);
  EXPECT_EQ(fakebus_request_count(FAKEBUS_OP_SETUP), 1u);
  AlertRecord record;
  ASSERT_EQ(DequeueAlert(&record), DEQUEUE_TAKEN);
  EXPECT_EQ(record.data[0], 0x11);
}

// The library's stop callback closes the link on the library's own thread: queued
// alerts are discarded, the handler removed, the client stopped, and the next open works.
TEST_F(AlertQueueTest, StopCallbackClosesTheLinkFromTheLibraryThread) {
  ASSERT_EQ(OpenBusLink(ctx_), 0u);
  Inject(Alert(8, 1));
  fakebus_set_stop_result(77, 1);
  EXPECT_EQ(fakebus_fire_stop(), 77u);
  EXPECT_EQ(IsBusLinkOpen(ctx_), 0u);
  EXPECT_EQ(ctx_->alertHandler, 0u);
  EXPECT_EQ(fakebus_handler_registered(), 0u);

  std::vector<FakebusRequest> log = Log();
  uint32_t worker = log.front().thread;
  uint32_t removes = 0, stops = 0;
  for (const FakebusRequest& r : log) {
    if (r.op == FAKEBUS_OP_REMOVE || r.op == FAKEBUS_OP_STOP) {
      EXPECT_NE(r.thread, worker);
      (r.op == FAKEBUS_OP_REMOVE ? removes : stops)++;
    }
  }
  EXPECT_EQ(removes, 1u);
  EXPECT_EQ(stops, 1u);

  EXPECT_EQ(CloseBusLink(ctx_), 0u);  // nothing left to close
  EXPECT_EQ(fakebus_request_count(FAKEBUS_OP_STOP), 1u);
  ASSERT_EQ(OpenBusLink(ctx_), 0u);
  EXPECT_EQ(DequeueAlert(nullptr), DEQUEUE_EMPTY);
}

// The library reports its stop while the worker is inside one of its own link calls and
// waits for the callback there. The callback must not wait for the worker (that would
// deadlock); the worker closes the link before its call returns, exactly once.
TEST_F(AlertQueueTest, StopDuringTheWorkersLinkCallIsCarriedOutByTheWorker) {
  struct Case {
    const char* name;
    uint32_t during;
    bool closing;  // the worker's call is CloseBusLink
  };
  const Case cases[] = {
      {"start", FAKEBUS_OP_START, false},
      {"setup", FAKEBUS_OP_SETUP, false},
      {"remove", FAKEBUS_OP_REMOVE, true},
      {"stop", FAKEBUS_OP_STOP, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakebus_reset();
    if (c.closing) {
      ASSERT_EQ(OpenBusLink(ctx_), 0u);
    }
    fakebus_stop_during(c.during);
    if (c.closing) {
      CloseBusLink(ctx_);
    } else {
      OpenBusLink(ctx_);
    }
    EXPECT_EQ(fakebus_stops_fired(), 1u);
    EXPECT_EQ(IsBusLinkOpen(ctx_), 0u);
    EXPECT_EQ(ctx_->alertHandler, 0u);
    EXPECT_EQ(fakebus_handler_registered(), 0u);
    EXPECT_EQ(fakebus_request_count(FAKEBUS_OP_STOP), 1u);
    EXPECT_EQ(fakebus_request_count(FAKEBUS_OP_REMOVE), fakebus_request_count(FAKEBUS_OP_SETUP));
    EXPECT_EQ(DequeueAlert(nullptr), DEQUEUE_LOCK_FAILED);
  }
}

TEST_F(AlertQueueTest, DequeueWithoutAnIntakeFails) {
  EXPECT_EQ(DequeueAlert(nullptr), DEQUEUE_LOCK_FAILED);
  const BYTE bytes[3] = {1, 2, 3};
  EXPECT_EQ(OnAlert(3, bytes), 0u);
  EXPECT_FALSE(EventSet());
}

}  // namespace
