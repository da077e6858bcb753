// Several processes on one store: writers side by side, a reader during publications,
// a process that leaves its key open or exits without closing it.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "store_util.h"

namespace {

using storetest::Key;
using storetest::Query;

constexpr const char* kArea = "OrvaneServer\\Rack\\CommonEnclosureFru";
constexpr const char* kWord = "CommonEnclosureFru";
constexpr int kWriterValues = 150;

// Shrinks and grows, so that both the rewrite in place and the delete-and-create path run.
DWORD CountFor(uint32_t generation) {
  return 20 + (generation % 3) * 20;
}

std::string RootFile(const char* name) {
  return std::string(std::getenv("RACKAGENT_ROOT")) + "/" + name;
}
bool Exists(const std::string& path) {
  return ::access(path.c_str(), F_OK) == 0;
}
void Touch(const std::string& path) {
  std::ofstream(path) << "1";
}

// Polls for a file written by the other process; short real pauses, bounded.
bool WaitForFile(const std::string& path) {
  for (int i = 0; i < 12000; ++i) {
    if (Exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// Waits until the times of the file lie a few milliseconds behind the clock the kernel
// stamps them from, so that a unit that begins now takes its header as read until they
// move; short real pauses, bounded.
void SettleTimes(const std::string& path) {
  auto ns = [](const struct timespec& t) { return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; };
  for (int i = 0; i < 3000; ++i) {
    struct stat st;
    struct timespec now;
    ASSERT_EQ(0, ::stat(path.c_str(), &st));
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    if (std::max(ns(st.st_mtim), ns(st.st_ctim)) < ns(now) - 5000000) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// SYSTEM\\Live "Generation" = generation, as one publication.
void PublishGeneration(BYTE generation) {
  Key system, live;
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyA(HKEY_LOCAL_MACHINE, "SYSTEM", system.out()));
  ASSERT_EQ(ERROR_SUCCESS, storetest::CreateKey(system.h, "Live", true, live.out()));
  ASSERT_EQ(ERROR_SUCCESS, storetest::SetBinary(live.h, "Generation", {generation}));
  ASSERT_EQ(ERROR_SUCCESS, live.close());
  ASSERT_EQ(ERROR_SUCCESS, system.close());
}

// ---- children -------------------------------------------------------------------------

TEST(StoreChild, DISABLED_Writer) {
  const char* role = storetest::ChildRole();
  ASSERT_NE(nullptr, role);
  for (int i = 0; i < kWriterValues; ++i) {
    Key k;
    ASSERT_EQ(ERROR_SUCCESS,
              storetest::CreateKey(HKEY_LOCAL_MACHINE, "SYSTEM\\Shared", false, k.out()));
    std::string name = std::string(role) + "-" + std::to_string(i);
    ASSERT_EQ(ERROR_SUCCESS, storetest::SetBinary(k.h, name.c_str(), {static_cast<BYTE>(i), 0x5A}));
    LSTATUS s;
    ASSERT_EQ((std::vector<BYTE>{static_cast<BYTE>(i), 0x5A}), Query(k.h, name.c_str(), &s));
    ASSERT_EQ(ERROR_SUCCESS, k.close());
  }
}

// Reads the area again and again, each time as one unit (SYSTEM open around the area),
// and fails on any state that no publication left behind.
TEST(StoreChild, DISABLED_Reader) {
  std::set<uint32_t> generations;
  int reads = 0;
  const std::string stop = RootFile("reader.stop");
  while (generations.size() < 40 && !Exists(stop)) {
    Key system, area;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyA(HKEY_LOCAL_MACHINE, "SYSTEM", system.out()));
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyA(system.h, kArea, area.out()))
        << "the area is never missing";
    std::vector<std::vector<BYTE>> values;
    for (DWORD i = 0;; ++i) {
      char name[128];
      DWORD nameSize = sizeof name;
      BYTE data[1024];
      DWORD size = sizeof data;
      LSTATUS s = RegEnumValueA(area.h, i, name, &nameSize, nullptr, nullptr, data, &size);
      if (s == ERROR_NO_MORE_ITEMS) break;
      ASSERT_EQ(ERROR_SUCCESS, s);
      char expected[128];
      std::snprintf(expected, sizeof expected, "%s%03X", kWord, i);
      ASSERT_STREQ(expected, name);
      values.emplace_back(data, data + size);
    }
    ASSERT_FALSE(values.empty());
    uint32_t generation;
    std::memcpy(&generation, values[0].data(), sizeof generation);
    ASSERT_EQ(CountFor(generation), values.size()) << "generation " << generation;
    for (DWORD i = 0; i < values.size(); ++i)
      ASSERT_EQ(storetest::PublishedBytes(generation, i), values[i])
          << "value " << i << " of generation " << generation << " after " << reads << " reads";
    generations.insert(generation);
    ++reads;
  }
  EXPECT_GE(generations.size(), 2u) << "the reader overlapped publications";
}

// Changes SYSTEM\Known\Area behind the parent's back, as its role says.
TEST(StoreChild, DISABLED_BehindTheCache) {
  const std::string role = storetest::ChildRole();
  Key system, area;
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyA(HKEY_LOCAL_MACHINE, "SYSTEM", system.out()));
  if (role == "recreate") {
    ASSERT_EQ(ERROR_SUCCESS, RegDeleteKeyA(system.h, "Known\\Area"));
    ASSERT_EQ(ERROR_SUCCESS, storetest::CreateKey(system.h, "Known\\Area", false, area.out()));
    return;
  }
  if (role == "sibling") {
    ASSERT_EQ(ERROR_SUCCESS, storetest::CreateKey(system.h, "Known\\Beside", false, area.out()));
    return;
  }
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyA(system.h, "Known\\Area", area.out()));
  if (role == "value") {
    ASSERT_EQ(ERROR_SUCCESS, storetest::SetBinary(area.h, "V", {9, 9}));
  } else if (role == "type") {
    const BYTE same[] = {1, 2};
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(area.h, "V", 0, REG_DWORD, same, sizeof same));
  } else {
    ASSERT_EQ(ERROR_SUCCESS, RegDeleteValueA(area.h, "V"));
  }
}

// Writes through a key it keeps open, tells the parent, and waits to be let go.
TEST(StoreChild, DISABLED_Holder) {
  Key k;
  ASSERT_EQ(ERROR_SUCCESS,
            storetest::CreateKey(HKEY_LOCAL_MACHINE, "SYSTEM\\Held", false, k.out()));
  ASSERT_EQ(ERROR_SUCCESS, storetest::SetBinary(k.h, "Held", {1}));
  Touch(RootFile("holder.ready"));
  ASSERT_TRUE(WaitForFile(RootFile("holder.stop")));
}

// Writes and exits without closing its keys; with STORE_END=abrupt it ends at once,
// without closing anything (no checkpoint, the write-ahead log left as it is).
TEST(StoreChild, DISABLED_Leaver) {
  HKEY k = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, storetest::CreateKey(HKEY_LOCAL_MACHINE, "SYSTEM\\Left", false, &k));
  ASSERT_EQ(ERROR_SUCCESS, storetest::SetBinary(k, "Left", {7, 7}));
  const char* end = std::getenv("STORE_END");
  if (end != nullptr && std::string(end) == "abrupt") {
    ASSERT_EQ(ERROR_SUCCESS, RegCloseKey(k));
    std::_Exit(0);
  }
}

// Reads SYSTEM\\Live's value "Generation" once, as `rackctl show` would, and fails unless
// it holds STORE_EXPECT.
TEST(StoreChild, DISABLED_LiveReader) {
  const char* expect = std::getenv("STORE_EXPECT");
  ASSERT_NE(nullptr, expect);
  Key k;
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyA(HKEY_LOCAL_MACHINE, "SYSTEM\\Live", k.out()));
  LSTATUS s;
  std::vector<BYTE> data = Query(k.h, "Generation", &s);
  ASSERT_EQ(ERROR_SUCCESS, s);
  ASSERT_EQ(1u, data.size());
  EXPECT_EQ(std::atoi(expect), data[0]);
}

// Waits for the parent's start signal, then opens the store (the first opener of a new
// root creates it and its schema) and writes one value of its own.
TEST(StoreChild, DISABLED_FirstOpener) {
  const char* role = storetest::ChildRole();
  ASSERT_NE(nullptr, role);
  const std::string start = std::getenv("STORE_START");
  Touch(start + "." + role);
  ASSERT_TRUE(WaitForFile(start));
  Key k;
  ASSERT_EQ(ERROR_SUCCESS,
            storetest::CreateKey(HKEY_LOCAL_MACHINE, "SYSTEM\\First", false, k.out()));
  ASSERT_EQ(ERROR_SUCCESS, storetest::SetBinary(k.h, role, {1}));
}

// A host's shape across a change of its store: a publication, connections on a second
// thread and in the event log, then (after the parent changed the store) another
// publication and a record, which must both succeed.
TEST(StoreChild, DISABLED_LiveWriter) {
  const std::string root = std::getenv("RACKAGENT_ROOT");
  {
    Key kept;
    ASSERT_EQ(ERROR_SUCCESS,
              storetest::CreateKey(HKEY_LOCAL_MACHINE, "SYSTEM\\Kept", false, kept.out()));
    ASSERT_EQ(ERROR_SUCCESS, storetest::SetBinary(kept.h, "Before", {7}));
  }
  // "known": what the change must make this process forget is the very publication it
  // makes after the change.
  const bool known = std::string(storetest::ChildRole()) == "known";
  PublishGeneration(known ? 2 : 1);
  if (known) PublishGeneration(2);
  HANDLE log = OpenEventLogA(nullptr, "store-test");
  ASSERT_NE(nullptr, log);
  std::thread([] {
    Key k;
    EXPECT_EQ(ERROR_SUCCESS, RegOpenKeyA(HKEY_LOCAL_MACHINE, "SYSTEM", k.out()));
  }).join();
  // A record and a unit after the store file settled: what the change below does to the
  // file must be noticed although nothing else moved since they looked.
  SettleTimes(root + "/system.db");
  const char* before[] = {"before the change"};
  EXPECT_TRUE(ReportEventA(log, EVENTLOG_INFORMATION_TYPE, 0, 7, nullptr, 1, 0, before, nullptr));
  {
    Key k;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyA(HKEY_LOCAL_MACHINE, "SYSTEM", k.out()));
  }
  Touch(root + "/writer.ready");
  ASSERT_TRUE(WaitForFile(root + "/writer.go"));
  PublishGeneration(2);
  const char* strings[] = {"after the change"};
  EXPECT_TRUE(ReportEventA(log, EVENTLOG_INFORMATION_TYPE, 0, 7, nullptr, 1, 0, strings, nullptr));
  CloseEventLog(log);
}

// The threads of this process, as the kernel lists them.
int ThreadCount() {
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)entry;
    ++n;
  }
  return n;
}

// One way of using the store, then its thread count, which tells whether the watchdog
// started: "read" reads and closes; "write" writes; "wait" sleeps and "event" waits for an
// event in this layer with its unit open; "late" and "soon" read SYSTEM\\Live "Generation", change
// it to 2 through a connection of their own, as another process would, and read it again, at once
// ("soon") or after their snapshot is due (RACKAGENT_STORE_IDLE_MS=40, "late").
TEST(StoreChild, DISABLED_Watchdog) {
  const std::string role = storetest::ChildRole();
  ASSERT_EQ(1, ThreadCount());
  Key live;
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyA(HKEY_LOCAL_MACHINE, "SYSTEM\\Live", live.out()));
  LSTATUS s;
  ASSERT_EQ((std::vector<BYTE>{1}), Query(live.h, "Generation", &s));
  if (role == "write") {
    ASSERT_EQ(ERROR_SUCCESS, storetest::SetBinary(live.h, "Other", {1}));
  }
  if (role == "wait") Sleep(1);
  if (role == "event") {
    HANDLE never = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(nullptr, never);
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(never, 1));
    CloseHandle(never);
  }
  if (role == "late" || role == "soon") {
    sqlite3* db = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(RootFile("system.db").c_str(), &db));
    EXPECT_EQ(SQLITE_OK, sqlite3_exec(db,
                                      "UPDATE reg_values SET data = x'02' WHERE name_lc = "
                                      "'generation'",
                                      nullptr, nullptr, nullptr));
    sqlite3_close(db);
    if (role == "late") std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_EQ((std::vector<BYTE>{BYTE(role == "late" ? 2 : 1)}), Query(live.h, "Generation", &s));
  }
  ASSERT_EQ(ERROR_SUCCESS, live.close());
  std::printf("threads %d\n", ThreadCount());
  EXPECT_EQ(role == "read" || role == "soon" ? 1 : 2, ThreadCount());
}

// ---- parents --------------------------------------------------------------------------

// A process starts the watchdog thread for a unit that writes, or for one that it keeps
// open across a wait or past half its snapshot's life; one that only reads briefly, a
// tool, never pays for the thread. A due snapshot ends at the unit's own call.
TEST(StoreProcesses, TheWatchdogStartsForTheUnitsThatNeedIt) {
  racktest::TempRoot root;
  const struct {
    const char* role;
    const char* idleMs;
  } cases[] = {{"read", "1000"},  {"write", "1000"}, {"wait", "1000"},
               {"event", "1000"}, {"late", "40"},    {"soon", "600000"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.role);
    PublishGeneration(1);
    std::string output;
    EXPECT_EQ(0, storetest::RunChild("StoreChild.DISABLED_Watchdog", c.role,
                                     {std::string("RACKAGENT_STORE_IDLE_MS=") + c.idleMs}, 120000,
                                     &output))
        << output;
  }
}

TEST(StoreProcesses, WritersInSeveralProcessesLoseNothing) {
  racktest::TempRoot root;
  int results[2] = {-1, -1};
  std::string outputs[2];
  std::thread a([&] {
    results[0] = storetest::RunChild("StoreChild.DISABLED_Writer", "a", {}, 120000, &outputs[0]);
  });
  std::thread b([&] {
    results[1] = storetest::RunChild("StoreChild.DISABLED_Writer", "b", {}, 120000, &outputs[1]);
  });
  // This process writes alongside them.
  for (int i = 0; i < kWriterValues; ++i) {
    Key k;
    ASSERT_EQ(ERROR_SUCCESS,
              storetest::CreateKey(HKEY_LOCAL_MACHINE, "SYSTEM\\Shared", false, k.out()));
    ASSERT_EQ(ERROR_SUCCESS, storetest::SetBinary(k.h, ("p-" + std::to_string(i)).c_str(), {1}));
  }
  a.join();
  b.join();
  EXPECT_EQ(0, results[0]) << outputs[0];
  EXPECT_EQ(0, results[1]) << outputs[1];
  Key k;
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyA(HKEY_LOCAL_MACHINE, "SYSTEM\\Shared", k.out()));
  EXPECT_EQ(static_cast<size_t>(3 * kWriterValues), storetest::ValueNames(k.h).size());
  LSTATUS s;
  EXPECT_EQ((std::vector<BYTE>{42, 0x5A}), Query(k.h, "b-42", &s));
}

// What this process knows of the store holds only until another process commits: the
// same bytes published after another process changed them (or the key under them) are
// written again, whether the publication begins after that commit or its unit began
// before it and still reads the older snapshot.
TEST(StoreProcesses, WhatAnotherProcessChangedIsPublishedAgain) {
  // The unit that spans the other process's commit ends only when its keys close.
  ::setenv("RACKAGENT_STORE_UNIT_MS", "600000", 1);
  ::setenv("RACKAGENT_STORE_IDLE_MS", "600000", 1);
  const std::vector<BYTE> published = {1, 2};
  auto publish = [&](LSTATUS expected) {
    Key system, area;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyA(HKEY_LOCAL_MACHINE, "SYSTEM", system.out()));
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyA(system.h, "Known\\Area", area.out()));
    ASSERT_EQ(expected, storetest::SetBinary(area.h, "V", published));
    ASSERT_EQ(ERROR_SUCCESS, area.close());
    ASSERT_EQ(ERROR_SUCCESS, system.close());
  };
  auto read = [](DWORD* type, LSTATUS* s) {
    Key area;
    *s = RegOpenKeyA(HKEY_LOCAL_MACHINE, "SYSTEM\\Known\\Area", area.out());
    return *s == ERROR_SUCCESS ? Query(area.h, "V", s, type) : std::vector<BYTE>();
  };
  auto expectPublished = [&] {
    DWORD type = 0;
    LSTATUS s;
    EXPECT_EQ(published, read(&type, &s));
    EXPECT_EQ(ERROR_SUCCESS, s);
    EXPECT_EQ(static_cast<DWORD>(REG_BINARY), type);
  };
  struct Case {
    const char* role;
    std::vector<BYTE> between;  // what the other process left
    DWORD betweenType;
    LSTATUS betweenStatus;
    LSTATUS spanningSet;  // the set of a unit that began before the other's commit
  };
  const Case cases[] = {
      {"value", {9, 9}, REG_BINARY, ERROR_SUCCESS, ERROR_SUCCESS},
      {"type", {1, 2}, REG_DWORD, ERROR_SUCCESS, ERROR_SUCCESS},
      {"delete", {}, 0, ERROR_FILE_NOT_FOUND, ERROR_SUCCESS},
      {"recreate", {}, 0, ERROR_FILE_NOT_FOUND, ERROR_KEY_DELETED},
  };
  for (bool spanning : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.role) + (spanning ? ", in a unit begun before" : ""));
      racktest::TempRoot root;
      Key made;
      ASSERT_EQ(ERROR_SUCCESS,
                storetest::CreateKey(HKEY_LOCAL_MACHINE, "SYSTEM\\Known\\Area", false, made.out()));
      ASSERT_EQ(ERROR_SUCCESS, made.close());
      publish(ERROR_SUCCESS);
      publish(ERROR_SUCCESS);  // known now: this one writes nothing
      Key system, area;
      LSTATUS s;
      if (spanning) {
        ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyA(HKEY_LOCAL_MACHINE, "SYSTEM", system.out()));
        ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyA(system.h, "Known\\Area", area.out()));
        EXPECT_EQ(published, Query(area.h, "V", &s));  // the unit's snapshot begins
      }
      std::string output;
      ASSERT_EQ(
          0, storetest::RunChild("StoreChild.DISABLED_BehindTheCache", c.role, {}, 60000, &output))
          << output;
      if (spanning) {
        EXPECT_EQ(published, Query(area.h, "V", &s)) << "the unit reads its older snapshot";
        EXPECT_EQ(c.spanningSet, storetest::SetBinary(area.h, "V", published));
        EXPECT_EQ(ERROR_SUCCESS, area.close());
        EXPECT_EQ(ERROR_SUCCESS, system.close());
        if (c.spanningSet == ERROR_SUCCESS) expectPublished();
      }
      if (!spanning || c.spanningSet != ERROR_SUCCESS) {
        DWORD type = 0;
        EXPECT_EQ(c.between, read(&type, &s));
        EXPECT_EQ(c.betweenStatus, s);
        if (s == ERROR_SUCCESS) {
          EXPECT_EQ(c.betweenType, type);
        }
      }
      publish(ERROR_SUCCESS);
      expectPublished();
    }
  }
  ::unsetenv("RACKAGENT_STORE_UNIT_MS");
  ::unsetenv("RACKAGENT_STORE_IDLE_MS");
}

// An enumeration lists what the store holds as the call's snapshot sees it: another
// process's commit shows at the next enumeration that begins after it, and not within a
// unit that began before it.
TEST(StoreProcesses, EnumerationsSeeWhatAnotherProcessCommitted) {
  ::setenv("RACKAGENT_STORE_UNIT_MS", "600000", 1);
  ::setenv("RACKAGENT_STORE_IDLE_MS", "600000", 1);
  using Values = std::vector<std::pair<std::string, std::vector<BYTE>>>;
  auto values = [](HKEY key) {
    Values all;
    for (DWORD i = 0;; ++i) {
      char name[64];
      DWORD nameSize = sizeof name;
      BYTE data[64];
      DWORD size = sizeof data;
      LSTATUS s = RegEnumValueA(key, i, name, &nameSize, nullptr, nullptr, data, &size);
      if (s != ERROR_SUCCESS) {
        EXPECT_EQ(ERROR_NO_MORE_ITEMS, s);
        break;
      }
      all.emplace_back(std::string(name, nameSize), std::vector<BYTE>(data, data + size));
    }
    return all;
  };
  // Both lists as one unit sees them: the values of Known\Area and the children of Known.
  auto lists = [&](HKEY known, HKEY area) {
    return std::make_pair(values(area), storetest::SubkeyNames(known));
  };
  const Values before = {{"V", {1, 2}}, {"W", {3}}};
  const std::vector<std::string> beforeKeys = {"Area"};
  struct Case {
    const char* role;
    Values after;
    std::vector<std::string> afterKeys;
  };
  const Case cases[] = {
      {"value", {{"V", {9, 9}}, {"W", {3}}}, beforeKeys},
      {"delete", {{"W", {3}}}, beforeKeys},
      {"recreate", {}, beforeKeys},
      {"sibling", before, {"Area", "Beside"}},
  };
  for (bool spanning : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.role) + (spanning ? ", in a unit begun before" : ""));
      racktest::TempRoot root;
      {
        Key area;
        ASSERT_EQ(ERROR_SUCCESS, storetest::CreateKey(HKEY_LOCAL_MACHINE, "SYSTEM\\Known\\Area",
                                                      false, area.out()));
        ASSERT_EQ(ERROR_SUCCESS, storetest::SetBinary(area.h, "V", {1, 2}));
        ASSERT_EQ(ERROR_SUCCESS, storetest::SetBinary(area.h, "W", {3}));
      }
      Key known, area;
      ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyA(HKEY_LOCAL_MACHINE, "SYSTEM\\Known", known.out()));
      ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyA(known.h, "Area", area.out()));
      EXPECT_EQ(std::make_pair(before, beforeKeys), lists(known.h, area.h));
      if (!spanning) {
        ASSERT_EQ(ERROR_SUCCESS, area.close());
        ASSERT_EQ(ERROR_SUCCESS, known.close());
      }
      std::string output;
      ASSERT_EQ(
          0, storetest::RunChild("StoreChild.DISABLED_BehindTheCache", c.role, {}, 60000, &output))
          << output;
      if (spanning) {
        EXPECT_EQ(std::make_pair(before, beforeKeys), lists(known.h, area.h))
            << "the unit lists its older snapshot";
        ASSERT_EQ(ERROR_SUCCESS, area.close());
        ASSERT_EQ(ERROR_SUCCESS, known.close());
      }
      ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyA(HKEY_LOCAL_MACHINE, "SYSTEM\\Known", known.out()));
      ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyA(known.h, "Area", area.out()));
      EXPECT_EQ(std::make_pair(c.after, c.afterKeys), lists(known.h, area.h));
    }
  }
  ::unsetenv("RACKAGENT_STORE_UNIT_MS");
  ::unsetenv("RACKAGENT_STORE_IDLE_MS");
}

TEST(StoreProcesses, AReaderNeverSeesAHalfWrittenArea) {
  // Units end only when their keys close (here and in the reader, which inherits this
  // environment): one that the watchdog ended because its thread was kept off the
  // processor a while would let the reader see two publications.
  ::setenv("RACKAGENT_STORE_UNIT_MS", "600000", 1);
  ::setenv("RACKAGENT_STORE_IDLE_MS", "600000", 1);
  racktest::TempRoot root;
  DWORD lastWritten = 0;
  uint32_t generation = 0;
  {
    Key area;
    ASSERT_EQ(ERROR_SUCCESS,
              storetest::CreateKey(HKEY_LOCAL_MACHINE, (std::string("SYSTEM\\") + kArea).c_str(),
                                   true, area.out()));
  }
  ASSERT_EQ(ERROR_SUCCESS,
            storetest::Publish(kArea, kWord, generation, CountFor(generation), &lastWritten));
  int result = -1;
  std::string output;
  std::thread reader([&] {
    result = storetest::RunChild("StoreChild.DISABLED_Reader", "reader", {}, 240000, &output);
  });
  // Publish until the reader has seen enough generations (it exits by itself).
  std::atomic<bool> done{false};
  std::thread watcher([&] {
    reader.join();
    done = true;
  });
  while (!done && generation < 200000) {
    ++generation;
    ASSERT_EQ(ERROR_SUCCESS,
              storetest::Publish(kArea, kWord, generation, CountFor(generation), &lastWritten));
  }
  Touch(RootFile("reader.stop"));
  watcher.join();
  EXPECT_EQ(0, result) << output;
  ::unsetenv("RACKAGENT_STORE_UNIT_MS");
  ::unsetenv("RACKAGENT_STORE_IDLE_MS");
}

TEST(StoreProcesses, AKeyLeftOpenDoesNotHoldOtherWritersForGood) {
  racktest::TempRoot root;
  int result = -1;
  // The holder's unit may live 200 ms; this process waits for the lock up to 5 s.
  std::thread holder([&] {
    result = storetest::RunChild("StoreChild.DISABLED_Holder", "holder",
                                 {"RACKAGENT_STORE_UNIT_MS=200"});
  });
  ASSERT_TRUE(WaitForFile(RootFile("holder.ready")));
  {
    Key k;
    ASSERT_EQ(ERROR_SUCCESS,
              storetest::CreateKey(HKEY_LOCAL_MACHINE, "SYSTEM\\Other", false, k.out()));
    EXPECT_EQ(ERROR_SUCCESS, storetest::SetBinary(k.h, "Other", {2}));
  }
  // What the holder wrote became visible although its key is still open.
  Key held;
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyA(HKEY_LOCAL_MACHINE, "SYSTEM\\Held", held.out()));
  LSTATUS s;
  EXPECT_EQ((std::vector<BYTE>{1}), Query(held.h, "Held", &s));
  Touch(RootFile("holder.stop"));
  holder.join();
  EXPECT_EQ(0, result);
}

// The writer is the store's first opener, so its log begins in that process; ended
// abruptly, it leaves the log, never synced nor checkpointed, for the next opener.
TEST(StoreProcesses, WritesOfAProcessThatExitsWithKeysOpenAreKept) {
  for (const char* end : {"exit", "abrupt"}) {
    SCOPED_TRACE(end);
    racktest::TempRoot root;
    ASSERT_EQ(0, storetest::RunChild("StoreChild.DISABLED_Leaver", "leaver",
                                     {std::string("STORE_END=") + end}));
    if (std::string(end) == "abrupt") {
      EXPECT_TRUE(Exists(RootFile("system.db-wal")));
    }
    Key k;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyA(HKEY_LOCAL_MACHINE, "SYSTEM\\Left", k.out()));
    LSTATUS s;
    EXPECT_EQ((std::vector<BYTE>{7, 7}), Query(k.h, "Left", &s));
    EXPECT_EQ("ok", rackplat::StoreIntegrityCheck());
  }
}

// The owner writes the store, its group reads it, nobody else reaches it.
TEST(StoreProcesses, TheStoreIsItsOwnersAndItsGroupReadsIt) {
  racktest::TempRoot scratch;
  const std::string root = scratch.path() + "/root";
  ::setenv("RACKAGENT_ROOT", root.c_str(), 1);
  const mode_t previous = ::umask(022);
  {
    Key k;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyA(HKEY_LOCAL_MACHINE, "SYSTEM", k.out()));
  }
  ::umask(previous);
  struct stat st;
  for (const char* file : {"/system.db", "/system.db-wal", "/system.db-shm"}) {
    SCOPED_TRACE(file);
    ASSERT_EQ(0, ::stat((root + file).c_str(), &st));
    EXPECT_EQ(0640u, st.st_mode & 0777);
  }
  ASSERT_EQ(0, ::stat(root.c_str(), &st));
  EXPECT_EQ(0750u, st.st_mode & 0777);
  ::setenv("RACKAGENT_ROOT", scratch.path().c_str(), 1);
}

// Names of this process's open files that the kernel marks "(deleted)".
std::vector<std::string> DeletedOpenFiles() {
  std::vector<std::string> deleted;
  for (int fd = 0; fd < 1024; ++fd) {
    char link[64], target[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = ::readlink(link, target, sizeof target - 1);
    if (n <= 0) continue;
    std::string name(target, static_cast<size_t>(n));
    if (name.find("(deleted)") != std::string::npos) deleted.push_back(name);
  }
  return deleted;
}

// The host's shape: a connection that stays open on one thread while other threads (the
// worker, the event log) open theirs. A new connection must not drop the locks of the
// open one, or the next reader process takes the write-ahead log away and every later
// publication goes into an unlinked file.
TEST(StoreProcesses, AReaderProcessSeesEveryPublicationOfALiveWriter) {
  racktest::TempRoot root;
  PublishGeneration(1);
  std::thread other([] {
    Key k;
    EXPECT_EQ(ERROR_SUCCESS, RegOpenKeyA(HKEY_LOCAL_MACHINE, "SYSTEM", k.out()));
    HANDLE log = OpenEventLogA(nullptr, "store-test");
    EXPECT_NE(nullptr, log);
    if (log != nullptr) CloseEventLog(log);
  });
  other.join();
  std::string output;
  ASSERT_EQ(0, storetest::RunChild("StoreChild.DISABLED_LiveReader", "live", {"STORE_EXPECT=1"},
                                   120000, &output))
      << output;
  PublishGeneration(2);
  EXPECT_EQ(0, storetest::RunChild("StoreChild.DISABLED_LiveReader", "live", {"STORE_EXPECT=2"},
                                   120000, &output))
      << output;
  EXPECT_EQ(std::vector<std::string>{}, DeletedOpenFiles());
}

// Processes that open a new store at the same moment all get it: creating the file, its
// journal mode and its schema waits for the others instead of failing.
TEST(StoreProcesses, ProcessesOpeningANewStoreTogetherAllSucceed) {
  constexpr int kOpeners = 6;
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    racktest::TempRoot parent;
    const std::string root = parent.path() + "/fresh";  // not even the directory exists
    const std::string start = parent.path() + "/start";
    std::vector<std::thread> threads;
    int results[kOpeners];
    std::string outputs[kOpeners];
    for (int i = 0; i < kOpeners; ++i)
      threads.emplace_back([&, i] {
        results[i] = racktest::RunProcess({racktest::SelfPath(), "--gtest_also_run_disabled_tests",
                                           "--gtest_filter=StoreChild.DISABLED_FirstOpener"},
                                          {"STORE_CHILD_ROLE=opener" + std::to_string(i),
                                           "RACKAGENT_ROOT=" + root, "STORE_START=" + start},
                                          120000, &outputs[i]);
      });
    // Every child is waiting for the signal before it is given.
    for (int i = 0; i < kOpeners; ++i)
      ASSERT_TRUE(WaitForFile(start + ".opener" + std::to_string(i)));
    Touch(start);
    for (auto& t : threads) t.join();
    for (int i = 0; i < kOpeners; ++i) EXPECT_EQ(0, results[i]) << outputs[i];
    ::setenv("RACKAGENT_ROOT", root.c_str(), 1);
    {
      Key k;
      ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyA(HKEY_LOCAL_MACHINE, "SYSTEM\\First", k.out()));
      EXPECT_EQ(static_cast<size_t>(kOpeners), storetest::ValueNames(k.h).size());
    }
    ::setenv("RACKAGENT_ROOT", parent.path().c_str(), 1);
  }
}

void WriteAt(const std::string& path, int flags, const std::string& bytes) {
  int fd = ::open(path.c_str(), flags, 0600);
  ASSERT_LE(0, fd);
  ASSERT_EQ(static_cast<ssize_t>(bytes.size()), ::write(fd, bytes.data(), bytes.size()));
  ::close(fd);
}

void ReplaceWithAnotherStore(const std::string& db) {
  sqlite3* other = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open((db + ".new").c_str(), &other));
  EXPECT_EQ(SQLITE_OK, sqlite3_exec(other, "CREATE TABLE t(x)", nullptr, nullptr, nullptr));
  sqlite3_close(other);
  ASSERT_EQ(0, ::rename((db + ".new").c_str(), db.c_str()));
}

// The store removed, truncated, overwritten or replaced under a running writer: the
// writer says so, goes on without a failed call, and a reader process sees its next
// publication; what was stored before comes back unless another store took the place.
TEST(StoreProcesses, AStoreChangedUnderARunningWriterIsNoticedAndMended) {
  struct Case {
    const char* what;
    std::function<void(const std::string& db)> change;
    const char* message;
    bool keptBefore;  // what was stored before the change is there afterwards
    const char* role = "writer";
  };
  const Case cases[] = {
      {"removed", [](const std::string& db) { ASSERT_EQ(0, ::unlink(db.c_str())); },
       "was removed while in use; restored from the copy still open", true},
      {"truncated", [](const std::string& db) { ASSERT_EQ(0, ::truncate(db.c_str(), 0)); },
       "was truncated while in use; set aside as", true},
      {"overwritten",
       [](const std::string& db) { WriteAt(db, O_WRONLY, std::string(8192, '\xff')); },
       "was overwritten while in use; set aside as", true},
      {"its header overwritten in place, the size kept",
       [](const std::string& db) { WriteAt(db, O_WRONLY, std::string(16, '\xff')); },
       "was overwritten while in use; set aside as", true},
      {"replaced by a file that is no store",
       [](const std::string& db) {
         WriteAt(db + ".new", O_WRONLY | O_CREAT | O_TRUNC, std::string(8192, 'x'));
         ASSERT_EQ(0, ::rename((db + ".new").c_str(), db.c_str()));
       },
       "was replaced by a file that is not a store while in use; set aside as", true},
      {"replaced by another store", ReplaceWithAnotherStore,
       "was replaced by another file while in use; now using the file there", false},
      {"replaced by another store, the same publication before and after", ReplaceWithAnotherStore,
       "was replaced by another file while in use; now using the file there", false, "known"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    racktest::TempRoot root;
    int result = -1;
    std::string output;
    std::thread writer([&] {
      result = storetest::RunChild("StoreChild.DISABLED_LiveWriter", c.role, {}, 120000, &output);
    });
    bool ready = WaitForFile(root.path() + "/writer.ready");
    if (ready) c.change(root.path() + "/system.db");
    Touch(root.path() + "/writer.go");
    writer.join();
    ASSERT_TRUE(ready) << output;
    EXPECT_EQ(0, result) << output;
    EXPECT_NE(std::string::npos, output.find(c.message)) << output;
    // This process is the reader: it opens the store only now.
    std::string reader;
    EXPECT_EQ(0, storetest::RunChild("StoreChild.DISABLED_LiveReader", "live", {"STORE_EXPECT=2"},
                                     120000, &reader))
        << reader;
    Key kept;
    EXPECT_EQ(c.keptBefore ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND,
              RegOpenKeyA(HKEY_LOCAL_MACHINE, "SYSTEM\\Kept", kept.out()));
  }
}

}  // namespace
