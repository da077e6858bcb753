// Threads of one process on the store: publications and readers side by side, a key held
// open by a third thread, and the event log written from inside a unit of work.
#include <atomic>
#include <set>
#include <thread>

#include "store_util.h"

namespace {

using storetest::Key;

constexpr int kRounds = 150;

// Checks one area as a reader sees it: every value of one generation, as many as that
// generation published.
::testing::AssertionResult AreaIsWhole(const char* path, const char* word,
                                       DWORD (*countFor)(uint32_t)) {
  Key system, area;
  if (RegOpenKeyA(HKEY_LOCAL_MACHINE, "SYSTEM", system.out()) != ERROR_SUCCESS ||
      RegOpenKeyA(system.h, path, area.out()) != ERROR_SUCCESS)
    return ::testing::AssertionFailure() << path << " missing";
  uint32_t generation = 0;
  DWORD i = 0;
  for (;; ++i) {
    char name[128];
    DWORD nameSize = sizeof name;
    BYTE data[1024];
    DWORD size = sizeof data;
    LSTATUS s = RegEnumValueA(area.h, i, name, &nameSize, nullptr, nullptr, data, &size);
    if (s == ERROR_NO_MORE_ITEMS) break;
    if (s != ERROR_SUCCESS) return ::testing::AssertionFailure() << "status " << s;
    uint32_t g;
    std::memcpy(&g, data, sizeof g);
    if (i == 0) generation = g;
    char expected[128];
    std::snprintf(expected, sizeof expected, "%s%03X", word, i);
    if (std::string(expected) != name ||
        storetest::PublishedBytes(generation, i) != std::vector<BYTE>(data, data + size))
      return ::testing::AssertionFailure()
             << path << " value " << i << " torn at generation " << generation;
  }
  if (i != countFor(generation))
    return ::testing::AssertionFailure()
           << path << ": " << i << " values at generation " << generation;
  return ::testing::AssertionSuccess();
}

DWORD CountFor(uint32_t generation) {
  return 5 + generation % 4 * 5;
}

TEST(StoreThreads, PublicationsReadersAndAHeldKeyGetAlong) {
  // The watchdog ends a unit only after 3 s without a call (a read unit 3 s after it
  // began): longer than a publication or a read that is kept off the processor a while,
  // which must stay whole, and short enough for the held key. Writers wait for the lock
  // long enough to outlast it.
  ::setenv("RACKAGENT_STORE_IDLE_MS", "3000", 1);
  ::setenv("RACKAGENT_STORE_UNIT_MS", "600000", 1);
  ::setenv("RACKAGENT_STORE_BUSY_MS", "30000", 1);
  racktest::TempRoot root;
  const char* paths[] = {"OrvaneServer\\Rack\\PowerSupply", "OrvaneServer\\Rack\\NetConnector"};
  const char* words[] = {"PowerSupply", "NetConnector"};
  for (int a = 0; a < 2; ++a) {
    DWORD last = 0;
    Key k;
    ASSERT_EQ(ERROR_SUCCESS,
              storetest::CreateKey(HKEY_LOCAL_MACHINE, (std::string("SYSTEM\\") + paths[a]).c_str(),
                                   true, k.out()));
    ASSERT_EQ(ERROR_SUCCESS, k.close());
    ASSERT_EQ(ERROR_SUCCESS, storetest::Publish(paths[a], words[a], 0, CountFor(0), &last));
  }
  std::atomic<int> writersDone{0};
  std::atomic<int> progress{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int a = 0; a < 2; ++a)
    threads.emplace_back([&, a] {
      DWORD last = CountFor(0);
      for (uint32_t g = 1; g <= kRounds; ++g) {
        if (storetest::Publish(paths[a], words[a], g, CountFor(g), &last) != ERROR_SUCCESS)
          ++failures;
        ++progress;
      }
      ++writersDone;
    });
  threads.emplace_back([&] {
    while (writersDone < 2)
      for (int a = 0; a < 2; ++a)
        if (!AreaIsWhole(paths[a], words[a], CountFor)) ++failures;
  });
  // A thread that writes through a key it keeps open and then waits for the publishers:
  // they can go on only once the watchdog has ended its idle unit.
  threads.emplace_back([&] {
    Key held;
    if (storetest::CreateKey(HKEY_LOCAL_MACHINE, "SYSTEM\\Held", false, held.out()) !=
        ERROR_SUCCESS)
      ++failures;
    for (int i = 1; i <= 3; ++i) {
      int mark = progress + 20;
      if (storetest::SetBinary(held.h, "Counter", {static_cast<BYTE>(i)}) != ERROR_SUCCESS)
        ++failures;
      while (progress < mark && writersDone < 2) std::this_thread::yield();
    }
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(0, failures.load());
  for (int a = 0; a < 2; ++a) EXPECT_TRUE(AreaIsWhole(paths[a], words[a], CountFor));
  ::unsetenv("RACKAGENT_STORE_IDLE_MS");
  ::unsetenv("RACKAGENT_STORE_UNIT_MS");
  ::unsetenv("RACKAGENT_STORE_BUSY_MS");
}

// The watchdog sleeps while nothing is open: a unit begun then must wake it, or a writer of
// another thread would wait for the held unit until its busy time-out. Round after round,
// the held unit begins after the watchdog ended the previous one and found nothing open.
TEST(StoreThreads, AUnitBegunWhileTheWatchdogSleepsIsStillEnded) {
  ::setenv("RACKAGENT_STORE_IDLE_MS", "50", 1);
  ::setenv("RACKAGENT_STORE_UNIT_MS", "600000", 1);
  ::setenv("RACKAGENT_STORE_BUSY_MS", "30000", 1);
  racktest::TempRoot root;
  for (int round = 1; round <= 5; ++round) {
    SCOPED_TRACE(round);
    Key held;
    ASSERT_EQ(ERROR_SUCCESS,
              storetest::CreateKey(HKEY_LOCAL_MACHINE, "SYSTEM\\Held", false, held.out()));
    ASSERT_EQ(ERROR_SUCCESS, storetest::SetBinary(held.h, "Counter", {static_cast<BYTE>(round)}));
    LSTATUS other = ERROR_GEN_FAILURE;
    std::thread writer([&] {
      Key k;
      other = storetest::CreateKey(HKEY_LOCAL_MACHINE, "SYSTEM\\Other", false, k.out());
      if (other == ERROR_SUCCESS)
        other = storetest::SetBinary(k.h, "Round", {static_cast<BYTE>(round)});
    });
    writer.join();
    EXPECT_EQ(ERROR_SUCCESS, other);
  }
  ::unsetenv("RACKAGENT_STORE_IDLE_MS");
  ::unsetenv("RACKAGENT_STORE_UNIT_MS");
  ::unsetenv("RACKAGENT_STORE_BUSY_MS");
}

// With units that never end by themselves and a short busy time-out, the event log
// written from inside a unit would fail if the unit held it back.
TEST(StoreThreads, TheEventLogIsNotHeldBackByTheWritersOwnUnit) {
  ::setenv("RACKAGENT_STORE_UNIT_MS", "600000", 1);
  ::setenv("RACKAGENT_STORE_IDLE_MS", "600000", 1);
  ::setenv("RACKAGENT_STORE_BUSY_MS", "50", 1);
  racktest::TempRoot root;
  HANDLE log = OpenEventLogA(nullptr, "StoreTest");
  ASSERT_NE(nullptr, log);
  Key system, area;
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyA(HKEY_LOCAL_MACHINE, "SYSTEM", system.out()));
  ASSERT_EQ(ERROR_SUCCESS,
            storetest::CreateKey(system.h, "OrvaneServer\\Rack\\Asset", true, area.out()));
  ASSERT_EQ(ERROR_SUCCESS,
            storetest::SetBinary(area.h, "Asset000", {1}));  // the unit holds the write lock
  const char* text = "area cannot be opened";
  EXPECT_TRUE(
      ReportEventA(log, EVENTLOG_ERROR_TYPE, 0, 0x84351603u, nullptr, 1, 0, &text, nullptr));
  // The unit goes on; what it wrote before the report is in the store already.
  EXPECT_EQ(ERROR_SUCCESS, storetest::SetBinary(area.h, "Asset001", {2}));
  ASSERT_EQ(ERROR_SUCCESS, area.close());
  ASSERT_EQ(ERROR_SUCCESS, system.close());
  EXPECT_TRUE(CloseEventLog(log));
  Key check;
  ASSERT_EQ(ERROR_SUCCESS,
            RegOpenKeyA(HKEY_LOCAL_MACHINE, "SYSTEM\\OrvaneServer\\Rack\\Asset", check.out()));
  EXPECT_EQ((std::vector<std::string>{"Asset000", "Asset001"}), storetest::ValueNames(check.h));
}

}  // namespace
