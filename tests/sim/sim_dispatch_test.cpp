// The dispatch client: named events reach the alert callback with the bytes the agent
// decodes, and the reads that follow agree with them; the stop callback runs on the
// simulator's thread; removing a handler waits for its delivery in progress; the control
// socket and rackctl alert; and everything at once, for ThreadSanitizer.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim_test_util.h"
#include "test_support.h"

using namespace simtest;
using namespace std::chrono_literals;

namespace {

// What the callbacks leave for the tests. The callbacks run on the simulator's thread and get no
// context argument, so this has to be a global. The mutex guards alerts and tids; the atomics may
// be read without it. Setting block holds OnAlert in the middle of a delivery, and inside tells
// that it has got there.
struct Inbox {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<uint8_t>> alerts;
  std::vector<uint32_t> tids;
  std::atomic<bool> block{false};
  std::atomic<bool> inside{false};
  std::atomic<int> stops{0};
  std::atomic<uint32_t> stopTid{0};
  // 99 is not a success status, so a stop callback that never ran cannot look like one that closed
  // its side properly.
  std::atomic<uint32_t> stopRemoved{99}, stopStopped{99};
  // Written by the test's thread and read by OnStop on the simulator's, hence atomic.
  std::atomic<uint32_t> handle{0};
};
Inbox inbox;

// The kernel's thread id, which can be compared with the number sim_dispatch_thread_id() gives; a
// std::thread::id could not.
uint32_t Tid() {
  return uint32_t(::gettid());
}

// Records one delivery. The flag inside goes up before the wait, so a test can see that the
// delivery has begun while it is still held back. The bytes are copied, so the inbox does not
// depend on the simulator's buffer after the return.
uint32_t OnAlert(uint32_t length, const uint8_t* bytes) {
  inbox.inside = true;
  std::unique_lock<std::mutex> lock(inbox.mu);
  // Waiting releases the mutex, which lets the test lock it to clear block. With block unset this
  // passes straight through.
  inbox.cv.wait(lock, [] { return !inbox.block.load(); });
  inbox.alerts.emplace_back(bytes, bytes + length);
  inbox.tids.push_back(Tid());
  inbox.inside = false;
  inbox.cv.notify_all();
  return 0;
}

// Touches no shared state, so it can serve as a second handler, or as one called during the stress
// test, without disturbing what the inbox holds.
uint32_t OnOtherAlert(uint32_t, const uint8_t*) {
  return 0;
}

// Closes its side of the link as the agent does: handler first, then the client.
uint32_t OnStop() {
  inbox.stopTid = Tid();
  inbox.stopRemoved = remove_alert_handler(inbox.handle);
  inbox.stopStopped = stop_dispatch_client();
  // Locked only after both calls: removing a handler waits for its delivery, and a delivery needs
  // this mutex. The results above are stored before stops goes up, so a test that has seen the new
  // count can read them.
  std::lock_guard<std::mutex> lock(inbox.mu);
  ++inbox.stops;
  inbox.cv.notify_all();
  return 0;
}

// Runs a control command in this process, without the socket. The status is dropped because the
// reply itself begins with "ok" or "error: ", which is what the tests look at.
std::string Command(const std::string& line) {
  char reply[4096];
  sim_command(line.c_str(), reply, sizeof reply);
  return reply;
}

class SimDispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      // The inbox outlives each test, so what the last one left is cleared before a new client can
      // call back.
      std::lock_guard<std::mutex> lock(inbox.mu);
      inbox.alerts.clear();
      inbox.tids.clear();
      inbox.block = false;
      inbox.stops = 0;
    }
    ASSERT_EQ(start_dispatch_client(OnStop), 0u);
    inbox.handle = setup_alert_handler(OnAlert);
    ASSERT_NE(inbox.handle.load(), 0u);
  }
  // Statuses are ignored because a test may already have removed the handler or stopped the client
  // itself.
  void TearDown() override {
    remove_alert_handler(inbox.handle);
    stop_dispatch_client();
  }
  // Returns the alerts since the last call and empties the inbox. It first waits up to 10 seconds
  // for the queued ones to be delivered, so an empty result means that none was sent and not that
  // one is late. Tests also call it just to discard alerts.
  std::vector<std::vector<uint8_t>> Take() {
    EXPECT_EQ(sim_wait_alerts_delivered(10000), 0u);
    std::lock_guard<std::mutex> lock(inbox.mu);
    auto a = std::move(inbox.alerts);
    // A moved-from vector is valid but its content is unspecified, so it is emptied explicitly.
    inbox.alerts.clear();
    inbox.tids.clear();
    return a;
  }
  // A member, so it exists before SetUp starts the client, whose socket lies under this root, and
  // goes away only after TearDown has stopped it.
  racktest::TempRoot root_;
};

// The text of an attribute starts at byte 12 and is read up to its terminating zero.
std::string Text(const std::vector<uint8_t>& attr) {
  return reinterpret_cast<const char*>(attr.data() + 12);
}

// Walks the 32-byte entries of the enclosure list, comparing the address at +7 of each. Only as
// many entries are looked at as the count at byte 12 gives.
bool InList(uint32_t address) {
  auto list = Read(kList, 0, 0);
  for (uint32_t i = 0; i < U32(list, 12); ++i)
    if (U16(list, 16 + 32 * i + 7) == address) return true;
  return false;
}

// Returns a connected descriptor that the caller must close, or -1 with nothing left open.
int Connect(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The structure starts zeroed and the last byte is never written, so the path stays terminated.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One command per connection: sends the line, then reads until the simulator closes its end, since
// the reply may arrive in pieces and its length is not known beforehand.
std::string Ask(const std::string& path, const std::string& line) {
  int fd = Connect(path);
  if (fd < 0) return "(no connection)";
  std::string all = line + "\n";
  // MSG_NOSIGNAL turns a write to a closed socket into an error; otherwise SIGPIPE would end the
  // whole test program.
  EXPECT_EQ(::send(fd, all.data(), all.size(), MSG_NOSIGNAL), ssize_t(all.size()));
  std::string reply;
  char buf[1024];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, size_t(n));
  ::close(fd);
  return reply;
}

std::string SocketPath() {
  char buf[512];
  sim_socket_path(buf, sizeof buf);
  return buf;
}

}  // namespace

TEST_F(SimDispatch, NamedEventsSendTheirAlertAndTheReadsAgree) {
  // One event, the fields its alert must carry, and reads that must show the same change in the
  // rack. The commands in before bring the rack into the state the event needs, such as a failed
  // supply that can become ok again.
  struct Case {
    std::vector<std::string> before;  // their alerts are not looked at
    std::string command;
    uint8_t kind, code, state;
    uint16_t address;
    uint8_t unit, detail;
    std::function<void()> check;
  };
  // Commands name an enclosure by address or by name. Fuse n shows in the status reply as bit (n -
  // 1) % 8 of byte 15 + (n - 1) / 8: fuse 11 gives byte 16 with 0x04, fuse 4 byte 15 with 0x08,
  // fuse 18 byte 17 with 0x02. The alert counts differently: it reports fuse 11 as unit 19 with
  // detail 14, but fuse 18 as unit 2 with detail 13.
  const std::vector<Case> cases = {
      {{},
       "supply-pulled 0x30 2",
       11,
       4,
       2,
       0x30,
       2,
       0,
       [] {
         // The record of bay 2 starts at 19 + 5 * 1 = 24, and a zero word there marks an empty
         // bay. The text unit of a supply is 12 plus its bay, so bay 2 loses unit 14 along with
         // its supply reading.
         EXPECT_EQ(U16(Read(kSummary, 0, 0x30), 19 + 5 * 1), 0u);
         uint32_t status = 0;
         Read(kSupply, 2, 0x30, &status);
         EXPECT_EQ(status, SIM_STATUS_NOT_FOUND);
         Read(kText7, 14, 0x30, &status);
         EXPECT_EQ(status, SIM_STATUS_NOT_FOUND);
       }},
      {{},
       "supply-inserted PWR-ENC-A 6",
       11,
       5,
       2,
       0x30,
       6,
       0,
       [] {
         // Order matters below: the first supply read still shows the starting state and the
         // second one no longer does, so a further read put before them would change the result.
         // The text unit is 12 + 6 = 18.
         EXPECT_NE(U16(Read(kSummary, 0, 0x30), 19 + 5 * 5), 0u);
         EXPECT_EQ(Read(kSupply, 6, 0x30)[30], 0x80);  // initialising at the first read
         EXPECT_EQ(Read(kSupply, 6, 0x30)[30], 0x00);
         EXPECT_EQ(Strings(Read(kText7, 18, 0x30), kText7).at(4), "PSA1000106");
       }},
      {{},
       "supply-failed 0x32 4",
       11,
       1,
       15,
       0x32,
       4,
       1,
       [] {
         // Masked, so only the failure bit is tested here; both 24-bit values of the supply must
         // drop to zero with it.
         auto s = Read(kSupply, 4, 0x32);
         EXPECT_EQ(s[30] & 0x04, 0x04);
         EXPECT_EQ(U24(s, 16), 0u);
         EXPECT_EQ(U24(s, 13), 0u);
       }},
      {{},
       "supply-degraded 0x30 1",
       11,
       1,
       9,
       0x30,
       1,
       1,
       [] { EXPECT_EQ(Read(kSupply, 1, 0x30)[30], 0x40); }},
      {{"supply-failed 0x30 3"},
       "supply-ok 0x30 3",
       11,
       1,
       2,
       0x30,
       3,
       0,
       [] {
         // The failure in before had set this value to zero, so the full number shows that
         // recovery restores the reading and not just the status byte.
         auto s = Read(kSupply, 3, 0x30);
         EXPECT_EQ(s[30], 0);
         EXPECT_EQ(U24(s, 16), 209200u);
       }},
      {{},
       "enclosure-gone PWR-ENCLOSURE-B2",
       34,
       10,
       2,
       0x32,
       0,
       0,
       [] {
         // The default rack lists four enclosures, so three remain. Reading the missing one gives
         // "no device", which is distinct from the "not found" of an empty bay in an enclosure
         // that is present.
         EXPECT_FALSE(InList(0x32));
         EXPECT_EQ(U32(Read(kList, 0, 0), 12), 3u);
         uint32_t status = 0;
         Read(kSummary, 0, 0x32, &status);
         EXPECT_EQ(status, SIM_STATUS_NO_DEVICE);
       }},
      {{"enclosure-gone 0x40"},
       "enclosure-back 0x40",
       34,
       9,
       2,
       0x40,
       0,
       0,
       [] {
         EXPECT_TRUE(InList(0x40));
         uint32_t status = 1;
         Read(kSummary, 0, 0x40, &status);
         EXPECT_EQ(status, 0u);
       }},
      {{},
       "blade-fault 0x20 3 2",
       34,
       1,
       15,
       0x20,
       3,
       2,
       [] { EXPECT_EQ(Read(kSummary, 0, 0x20)[19 + 5 * 2 + 3], 0x04); }},
      {{},
       "fuse-blown 0x20 11",
       34,
       3,
       15,
       0x20,
       19,
       14,
       [] { EXPECT_EQ(Read(kStatus, 0, 0x20)[16], 0x04); }},
      {{},
       "fuse-blown BLENC-01 4",
       34,
       3,
       15,
       0x20,
       4,
       14,
       [] { EXPECT_EQ(Read(kStatus, 0, 0x20)[15], 0x08); }},
      {{},
       "fuse-blown 0x20 18",
       34,
       3,
       15,
       0x20,
       2,
       13,
       [] { EXPECT_EQ(Read(kStatus, 0, 0x20)[17], 0x02); }},
      {{"fuse-blown 0x20 19"},
       "fuse-replaced 0x20 19",
       34,
       3,
       2,
       0x20,
       3,
       13,
       [] { EXPECT_EQ(Read(kStatus, 0, 0x20)[18], 0x00); }},
      {{},
       "rack-text-changed 2 Rack 42 (new)",
       34,
       11,
       2,
       0x20,
       1,
       0,
       [] { EXPECT_EQ(Text(Read(kAttr, 2, 0x20)), "Rack 42 (new)"); }},
      {{},
       "rack-text-changed 5 Row 9",
       34,
       11,
       2,
       0x20,
       5,
       0,
       [] { EXPECT_EQ(Text(Read(kAttr, 5, 0x20)), "Row 9"); }},
      {{},
       "enclosure-text-changed 0x30 Power A, left",
       34,
       11,
       2,
       0x30,
       2,
       0,
       [] { EXPECT_EQ(Text(Read(kAttr, 3, 0x30)), "Power A, left"); }},
      {{},
       "supply-state 0x30 2 degraded 3",
       11,
       8,
       9,
       0x30,
       2,
       3,
       [] { EXPECT_EQ(Read(kSupply, 2, 0x30)[30], 0x40); }},
      {{"supply-failed 0x30 1"},
       "supply-state 0x30 1 ok",
       11,
       8,
       2,
       0x30,
       1,
       1,
       [] { EXPECT_EQ(Read(kSupply, 1, 0x30)[30], 0x00); }},
      {{},
       "power-state-a 0x32 2",
       11,
       6,
       9,
       0x32,
       0,
       0,
       [] { EXPECT_EQ(Read(kPower, 0, 0x32)[16] & 0x12, 0x12); }},
      {{"power-state-a 0x32 2"},
       "power-state-a 0x32 3",
       11,
       6,
       2,
       0x32,
       0,
       0,
       [] { EXPECT_EQ(Read(kPower, 0, 0x32)[16] & 0x12, 0); }},
      {{},
       "power-state-b PWR-ENC-A 2",
       34,
       6,
       7,
       0x30,
       0,
       0,
       [] { EXPECT_EQ(Read(kPower, 0, 0x30)[15] & 1, 0); }},
      {{}, "power-flag 0x30 1 on", 11, 9, 7, 0x30, 0, 0, [] {}},
      {{}, "power-flag 0x30 2 on", 34, 8, 7, 0x30, 0, 0, [] {}},
      {{}, "power-flag 0x30 3 off", 34, 12, 2, 0x30, 0, 0, [] {}},
      {{}, "power-flag 0x30 4 on", 34, 13, 7, 0x30, 1, 0, [] {}},
      {{}, "power-flag 0x30 5 on", 34, 13, 7, 0x30, 2, 0, [] {}},
      {{}, "power-flag 0x30 6 on", 34, 21, 7, 0x30, 0, 0, [] {}},
      {{}, "enclosure-alert 0x20 on", 34, 7, 7, 0x20, 0, 0, [] {}},
      {{}, "enclosure-reset BLENC-01", 34, 21, 2, 0x20, 0, 0, [] {}},
      {{}, "blade-alert 0x20 3 on", 14, 5, 7, 0x20, 3, 14, [] {}},
      {{}, "blade-trap 0x20 5", 34, 2, 7, 0x20, 5, 0, [] {}},
      {{},
       "blade-removed 0x20 2",
       34,
       20,
       2,
       0x20,
       2,
       14,
       [] { EXPECT_EQ(U16(Read(kSummary, 0, 0x20), 19 + 5 * 1), 0u); }},
      {{"blade-removed 0x20 2"},
       "blade-inserted 0x20 2",
       34,
       19,
       2,
       0x20,
       2,
       14,
       [] { EXPECT_NE(U16(Read(kSummary, 0, 0x20), 19 + 5 * 1), 0u); }},
      {{},
       "connector-removed 0x20 B",
       34,
       20,
       2,
       0x20,
       1,
       0,
       [] {
         // The alert calls connector B unit 1, but the reads know it as index 5; connector A is
         // unit 2 and index 6. Removing B must take away all three kinds of reading at 5 and leave
         // those at 6.
         for (uint32_t kind : {kText7, kText5, kFru}) {
           uint32_t status = 0;
           Read(kind, 5, 0x20, &status);
           EXPECT_EQ(status, SIM_STATUS_NOT_FOUND) << kind;
           Read(kind, 6, 0x20, &status);
           EXPECT_EQ(status, 0u) << kind;
         }
       }},
      {{"connector-removed 0x20 A"},
       "connector-inserted 0x20 A",
       34,
       19,
       2,
       0x20,
       2,
       0,
       [] {
         uint32_t status = 1;
         Read(kText7, 6, 0x20, &status);
         EXPECT_EQ(status, 0u);
       }},
  };
  // Kept across the cases, so the numbering has to go on when the rack is loaded again. Only a
  // difference is required, not a step of one, since the commands in before send alerts too.
  uint8_t lastNumber = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    ASSERT_EQ(sim_load(nullptr), 0u);  // the default rack again; client and handler stay
    for (const auto& b : c.before) ASSERT_EQ(Command(b).rfind("ok", 0), 0u) << b;
    // Discards the alerts of the preparing commands, so the one counted below belongs to the
    // command under test.
    Take();
    std::string reply = Command(c.command);
    ASSERT_EQ(reply.rfind("ok", 0), 0u) << reply;
    auto alerts = Take();
    ASSERT_EQ(alerts.size(), 1u);
    const auto& a = alerts[0];
    ASSERT_EQ(a.size(), 15u);
    EXPECT_EQ(a[0], 15);
    // The first byte gives the whole length, 15, and the ten bytes that the checks index start at
    // 5.
    const uint8_t* body = a.data() + 5;
    EXPECT_EQ(body[0], c.kind);
    EXPECT_EQ(body[1], c.code);
    EXPECT_NE(body[2], 0);  // the alert number, counting on
    EXPECT_NE(body[2], lastNumber);
    lastNumber = body[2];
    EXPECT_EQ(body[4], c.state);
    EXPECT_EQ(body[6] << 8 | body[7], c.address);  // high byte first
    EXPECT_EQ(body[8], c.unit);
    EXPECT_EQ(body[9], c.detail);
    c.check();
  }
}

// Some lines contradict the default rack, such as inserting a blade where one already sits; others
// have arguments outside the accepted ones, such as power flag 7 or connector C. The last check
// shows that a refused command sends no alert either.
TEST_F(SimDispatch, NewEventsThatContradictTheRackOrTheirArgumentsAreRefused) {
  for (const char* command :
       {"blade-inserted 0x20 1", "blade-alert 0x20 4 on", "blade-trap 0x30 1",
        "connector-inserted 0x20 B", "connector-removed 0x20 C", "power-flag 0x30 7 on",
        "power-flag 0x20 1 on", "power-state-a 0x30 4", "supply-state 0x30 6 ok",
        "supply-state 0x30 1 broken", "enclosure-alert 0x20 maybe"}) {
    std::string reply = Command(command);
    EXPECT_EQ(reply.rfind("error: ", 0), 0u) << command << ": " << reply;
  }
  EXPECT_TRUE(Take().empty());
}

// The same for the other events, among them a supply pulled from an empty bay, an enclosure
// brought back that never left, and a command whose bay is missing.
TEST_F(SimDispatch, EventsThatContradictTheRackAreRefused) {
  for (const char* line : {"supply-pulled 0x30 4", "supply-inserted 0x30 1", "supply-failed 0x20 1",
                           "blade-fault 0x20 4 0", "blade-fault 0x20 1 4", "fuse-blown 0x30 1",
                           "fuse-blown 0x20 21", "enclosure-back 0x30", "enclosure-gone NOBODY",
                           "rack-text-changed 3 x", "supply-pulled 0x30"}) {
    SCOPED_TRACE(line);
    EXPECT_EQ(Command(line).rfind("error: ", 0), 0u) << Command(line);
  }
  EXPECT_TRUE(Take().empty());
}

TEST_F(SimDispatch, RawAlertsReachEveryHandlerAsGiven) {
  // With the fixture's handler this makes two, which the reply must count. Only OnAlert records,
  // so the inbox still gets the alert once.
  uint32_t other = setup_alert_handler(OnOtherAlert);
  ASSERT_NE(other, 0u);
  std::string hex;
  std::vector<uint8_t> want;
  // Bytes 0x00 to 0xC7. They are longer than a named event's 15 bytes and do not begin with their
  // own length, so they arrive unchanged only if raw data is neither checked nor reshaped.
  for (int i = 0; i < 200; ++i) {
    char b[4];
    std::snprintf(b, sizeof b, "%02x", i);
    hex += b;
    want.push_back(uint8_t(i));
  }
  ASSERT_EQ(Command("raw " + hex).rfind("ok: 200 bytes queued for 2 handlers", 0), 0u);
  auto alerts = Take();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0], want);
  EXPECT_EQ(remove_alert_handler(other), 0u);
  // A handle is good for one removal; the second is reported and not silently accepted.
  EXPECT_EQ(remove_alert_handler(other), SIM_STATUS_INVALID_HANDLE);
  // Spaces and colons may separate the bytes, and the count is of bytes, not of groups.
  ASSERT_EQ(Command("raw 22 0b:01").rfind("ok: 3 bytes queued for 1 handler", 0), 0u);
  EXPECT_EQ(Take().at(0), (std::vector<uint8_t>{0x22, 0x0B, 0x01}));
  // No bytes at all, an odd number of digits, and letters that are not hexadecimal.
  for (const char* bad : {"raw", "raw 123", "raw zz"})
    EXPECT_EQ(Command(bad).rfind("error: ", 0), 0u) << bad;
  // The client still runs at this point, so it is the zero length that is refused.
  EXPECT_EQ(sim_inject_alert(want.data(), 0), SIM_STATUS_INVALID_PARAMETER);

  // Without a client a raw alert has nowhere to go and is an error, while a named event still
  // changes the rack and only says that no alert was sent.
  stop_dispatch_client();
  EXPECT_EQ(Command("raw 01").rfind("error: no dispatch client runs", 0), 0u);
  EXPECT_EQ(
      Command("supply-pulled 0x30 1"),
      "ok: supply of bay 1 of PWR-ENC-A pulled; no dispatch client runs, so no alert was sent\n");
  EXPECT_EQ(sim_inject_alert(want.data(), 1), SIM_STATUS_NOT_RUNNING);
}

TEST_F(SimDispatch, StopCallbackRunsOnTheSimulatorsThread) {
  std::string path = SocketPath();
  ASSERT_TRUE(std::filesystem::exists(path));
  uint32_t simTid = sim_dispatch_thread_id();
  ASSERT_NE(simTid, 0u);
  EXPECT_NE(simTid, Tid());
  ASSERT_EQ(Command("raw 01 02 03").rfind("ok", 0), 0u);
  ASSERT_EQ(sim_wait_alerts_delivered(10000), 0u);
  {
    // Looked at before Take, which empties the recorded thread ids as well.
    std::lock_guard<std::mutex> lock(inbox.mu);
    ASSERT_EQ(inbox.tids.size(), 1u);
    EXPECT_EQ(inbox.tids[0], simTid);
  }
  Take();

  ASSERT_EQ(Command("stop-dispatch").rfind("ok", 0), 0u);
  {
    std::unique_lock<std::mutex> lock(inbox.mu);
    // The command only asks for the stop; the callback runs on the other thread, so the test waits
    // for the count that OnStop raises last.
    ASSERT_TRUE(inbox.cv.wait_for(lock, 10s, [] { return inbox.stops.load() == 1; }));
  }
  EXPECT_EQ(inbox.stopTid.load(), simTid);
  EXPECT_EQ(inbox.stopRemoved.load(), 0u);  // the callback may close its side from within
  EXPECT_EQ(inbox.stopStopped.load(), 0u);
  EXPECT_EQ(sim_dispatch_running(), 0u);
  EXPECT_FALSE(std::filesystem::exists(path));  // the socket closes with the client
  EXPECT_EQ(Command("stop-dispatch").rfind("error: no dispatch client runs", 0), 0u);

  // The agent opens the link again at its next poll.
  ASSERT_EQ(start_dispatch_client(OnStop), 0u);
  // The new handle has to replace the old one in the inbox, because OnStop removes whatever handle
  // stands there.
  inbox.handle = setup_alert_handler(OnAlert);
  EXPECT_TRUE(std::filesystem::exists(path));
  ASSERT_EQ(Command("raw 04").rfind("ok", 0), 0u);
  EXPECT_EQ(Take().size(), 1u);
  // The function does what the stop-dispatch command does: the callback runs a second time, so the
  // count goes from 1 to 2.
  EXPECT_EQ(sim_stop_dispatch(), 0u);
  std::unique_lock<std::mutex> lock(inbox.mu);
  ASSERT_TRUE(inbox.cv.wait_for(lock, 10s, [] { return inbox.stops.load() == 2; }));
}

TEST_F(SimDispatch, RemovingAHandlerWaitsForItsDeliveryInProgress) {
  // Set before the alert is sent; otherwise the delivery could be over before the test looks.
  inbox.block = true;
  ASSERT_EQ(Command("raw 01").rfind("ok", 0), 0u);
  while (!inbox.inside) std::this_thread::yield();
  // What the delivery had done when the removal returned: a removal that does not wait
  // for it returns with nothing delivered, also when it returns after the 100 ms below.
  size_t deliveredAtReturn = 99;
  // Must be launch::async: a deferred task would not start until get(), and the wait below would
  // then report "deferred" and not a timeout.
  auto removed = std::async(std::launch::async, [&] {
    uint32_t status = remove_alert_handler(inbox.handle);
    // Taken only after the removal has returned. Held during it, the mutex would keep the delivery
    // from finishing, and the removal waits for exactly that.
    std::lock_guard<std::mutex> lock(inbox.mu);
    deliveredAtReturn = inbox.alerts.size();
    return status;
  });
  EXPECT_EQ(removed.wait_for(100ms), std::future_status::timeout);  // still delivering
  {
    // Changed under the mutex, so OnAlert cannot test the old value and then fall asleep after the
    // notification has passed.
    std::lock_guard<std::mutex> lock(inbox.mu);
    inbox.block = false;
    inbox.cv.notify_all();
  }
  EXPECT_EQ(removed.get(), 0u);
  EXPECT_EQ(deliveredAtReturn, 1u);
  EXPECT_EQ(Take().size(), 1u);
  // With no handler left the alert is still accepted and counted as sent to nobody.
  ASSERT_EQ(Command("raw 02").rfind("ok: 1 bytes queued for 0 handlers", 0), 0u);
  EXPECT_TRUE(Take().empty());  // never called after its removal
}

TEST_F(SimDispatch, ControlSocket) {
  std::string path = SocketPath();
  ASSERT_EQ(path, root_.path() + "/run/orvipmb.sock");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // Only the owner may read or write the socket, whatever the umask of the test run is.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_EQ(
      Ask(path, "supply-pulled 0x30 1").rfind("ok: supply of bay 1 of PWR-ENC-A pulled; alert", 0),
      0u);
  auto alerts = Take();
  ASSERT_EQ(alerts.size(), 1u);
  // Byte 5 is where the alert's kind stands, and 11 is what a pulled supply sends, as with the
  // same command given in this process.
  EXPECT_EQ(alerts[0][5], 11);
  EXPECT_NE(Ask(path, "list").find("supply-pulled ENC BAY"), std::string::npos);
  // A blank line still gets an answer, and an overlong one is refused as a whole instead of being
  // cut to a shorter command.
  EXPECT_EQ(Ask(path, "   ").rfind("error: ", 0), 0u);
  EXPECT_EQ(Ask(path, std::string(9000, 'x')), "error: command too long\n");

  // Within one process a second start is refused; the other process below is treated differently.
  EXPECT_EQ(start_dispatch_client(OnStop), SIM_STATUS_ALREADY_RUNNING);

  // A simulator in another process of the same root runs without taking the socket over.
  std::string output;
  EXPECT_EQ(racktest::RunProcess({racktest::SelfPath(), "--gtest_filter=SimDispatchChild.*"},
                                 {"SIM_TEST_CHILD=1"}, 60000, &output),
            0)
      << output;
  EXPECT_NE(output.find("another simulator listens at " + path), std::string::npos) << output;
  EXPECT_NE(output.find("child started=0"), std::string::npos) << output;
  // Asked after the child has started and stopped its own client, so this also shows that the
  // child did not remove a socket it does not own.
  EXPECT_EQ(Ask(path, "list").rfind("ok", 0), 0u);

  stop_dispatch_client();
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_LT(Connect(path), 0);
}

// Run as a child by SimDispatch.ControlSocket, in its instance root.
TEST(SimDispatchChild, StartsBesideAnotherSimulator) {
  if (std::getenv("SIM_TEST_CHILD") == nullptr) GTEST_SKIP() << "run by SimDispatch.ControlSocket";
  std::printf("child started=%u\n", start_dispatch_client(OnStop));
  // Flushed at once, so the line is in the parent's output even if stopping the client should hang
  // or crash.
  std::fflush(stdout);
  stop_dispatch_client();
}

TEST_F(SimDispatch, RackctlAlertSpeaksTheSocket) {
  std::string rackctl = racktest::BinDir() + "/rackctl";
  if (!std::filesystem::exists(rackctl)) GTEST_SKIP() << "rackctl is not built";
  // The exit codes told apart here are 0 for an accepted command, 1 for one that is refused and 2
  // for wrong usage.
  struct Case {
    std::vector<std::string> args;
    int rc;
    std::string output;
  };
  const std::vector<Case> cases = {
      {{"alert", "list"}, 0, "fuse-blown ENC FUSE"},
      {{"alert", "supply-failed", "PWR-ENC-A", "2"}, 0, "supply of bay 2 of PWR-ENC-A failed"},
      {{"alert", "rack-text-changed", "2", "Rack", "Two"}, 0, "is now \"Rack Two\""},
      {{"alert", "raw", "22", "0B"}, 0, "2 bytes queued"},
      {{"alert", "nonsense"}, 1, "unknown command nonsense"},
      {{"alert"}, 2, "usage"},
  };
  for (const Case& c : cases) {
    // The last case has only one argument, so args[1] must not be read for it.
    SCOPED_TRACE(c.args.size() > 1 ? c.args[1] : "(none)");
    std::vector<std::string> argv = {rackctl};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string output;
    EXPECT_EQ(racktest::RunProcess(argv, {}, 60000, &output), c.rc) << output;
    EXPECT_NE(output.find(c.output), std::string::npos) << output;
  }
  // Of the six runs only the failed supply, the changed text and the raw bytes send an alert.
  EXPECT_EQ(Take().size(), 3u);
  // The separate arguments "Rack" and "Two" were joined by a space, and the change made by another
  // process shows in this one's reads.
  EXPECT_EQ(Text(Read(kAttr, 2, 0x20)), "Rack Two");

  stop_dispatch_client();
  std::string output;
  EXPECT_EQ(
      racktest::RunProcess({rackctl, "alert", "supply-ok", "PWR-ENC-A", "2"}, {}, 60000, &output),
      1);
  EXPECT_NE(output.find("no rack simulator is listening"), std::string::npos) << output;
  // The commands are named without a simulator.
  for (const char* help : {"list", "--help"}) {
    // Emptied so that the matches below cannot come from the run before.
    output.clear();
    EXPECT_EQ(racktest::RunProcess({rackctl, "alert", help}, {}, 60000, &output), 0) << help;
    EXPECT_NE(output.find("supply-inserted ENC BAY [SETTLE]"), std::string::npos) << output;
    EXPECT_NE(output.find("connector-removed ENC A|B"), std::string::npos) << output;
  }
}

// Readers, events, alerts and client restarts all at once.
TEST(SimDispatchStress, ConcurrentUseIsSafe) {
  racktest::TempRoot root;
  std::atomic<bool> done{false};
  // Counts refused supply events as well as failed reads. Threads other than the main one only
  // count, and the main thread judges the sum after joining them.
  std::atomic<int> badReads{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      for (int i = 0; i < 1500 && !done; ++i) {
        uint32_t status = 0;
        // Adding the thread number shifts the sequence, so the four readers tend to be at
        // different kinds of read at the same time.
        switch ((i + t) % 4) {
          case 0:
            Read(kList, 0, 0, &status);
            break;
          case 1:
            Read(kSummary, 0, 0x30, &status);
            break;
          case 2:
            Read(kSupply, 1, 0x30, &status);
            // The events thread keeps pulling and inserting this very supply, so "not found" is a
            // correct answer here.
            status = status == SIM_STATUS_NOT_FOUND ? 0 : status;
            break;
          case 3:
            // Leaves status at 0; what counts is that the strings can be unpacked while the rack
            // is changing.
            Strings(Read(kFru, 2, 0x20), kFru);
            break;
        }
        if (status != 0) ++badReads;
      }
    });
  }
  // The only thread that changes the supply. It starts by pulling and then alternates, so each
  // command fits the state left by the one before and has to succeed, with or without a running
  // client.
  std::thread events([&] {
    for (int i = 0; i < 200; ++i) {
      std::string r = Command(i % 2 == 0 ? "supply-pulled 0x30 1" : "supply-inserted 0x30 1 0");
      if (r.rfind("ok", 0) != 0) ++badReads;
      // The reply is ignored: between two cycles no client runs, and the command is then rightly
      // refused.
      Command("raw 0b 04 01");
    }
  });
  for (int cycle = 0; cycle < 20; ++cycle) {
    ASSERT_EQ(start_dispatch_client(OnStop), 0u);
    uint32_t h = setup_alert_handler(OnOtherAlert);
    ASSERT_NE(h, 0u);
    std::this_thread::yield();
    // Alerts may be on their way to this handler just now, so the removal meets deliveries at
    // different stages from cycle to cycle.
    EXPECT_EQ(remove_alert_handler(h), 0u);
    // Cycles 4, 9, 14 and 19 stop through the callback, the other sixteen by a direct call.
    if (cycle % 5 == 4) {
      // OnStop removes the handle that stands in the inbox, so a new one is put there first.
      inbox.handle = setup_alert_handler(OnOtherAlert);
      // Read before the stop is asked for. The count is not reset in this test, so a rise is
      // waited for and not a fixed number.
      int before = inbox.stops;
      ASSERT_EQ(sim_stop_dispatch(), 0u);
      std::unique_lock<std::mutex> lock(inbox.mu);
      ASSERT_TRUE(inbox.cv.wait_for(lock, 10s, [&] { return inbox.stops.load() > before; }));
    } else {
      EXPECT_EQ(stop_dispatch_client(), 0u);
    }
    // Holds on both paths: OnStop stops the client before it raises the count that was waited for.
    EXPECT_EQ(sim_dispatch_running(), 0u);
  }
  // The events finish first, so readers that still have rounds left go on reading beside them
  // until the flag ends their loops.
  events.join();
  done = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(badReads.load(), 0);
}
