// Events, waits, the clock and fail points within one process.
#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "internal.h"
#include "kernel_test_util.h"

using kerneltest::KernelTest;
using kerneltest::Signalled;

namespace {

// Checks the constants against the numbers Windows gives them. All are widened to 64 bits first,
// so 0xFFFFFFFF matches only if the constant is unsigned; a signed -1 would widen to a much larger
// value and fail.
TEST(KernelStatus, CodesAreTheWindowsValues) {
  struct Code {
    const char* name;
    unsigned long long value, windows;
  };
  const Code codes[] = {
      {"ERROR_FILE_NOT_FOUND", ERROR_FILE_NOT_FOUND, 2},
      {"ERROR_ACCESS_DENIED", ERROR_ACCESS_DENIED, 5},
      {"ERROR_INVALID_HANDLE", ERROR_INVALID_HANDLE, 6},
      {"ERROR_NOT_ENOUGH_MEMORY", ERROR_NOT_ENOUGH_MEMORY, 8},
      {"ERROR_NOT_SUPPORTED", ERROR_NOT_SUPPORTED, 50},
      {"ERROR_INVALID_PARAMETER", ERROR_INVALID_PARAMETER, 87},
      {"ERROR_MOD_NOT_FOUND", ERROR_MOD_NOT_FOUND, 126},
      {"ERROR_PROC_NOT_FOUND", ERROR_PROC_NOT_FOUND, 127},
      {"ERROR_ALREADY_EXISTS", ERROR_ALREADY_EXISTS, 183},
      {"WAIT_TIMEOUT", WAIT_TIMEOUT, 258},
      {"STILL_ACTIVE", STILL_ACTIVE, 259},
      {"ERROR_NOT_OWNER", ERROR_NOT_OWNER, 288},
      {"WAIT_OBJECT_0", WAIT_OBJECT_0, 0},
      {"WAIT_ABANDONED", WAIT_ABANDONED, 0x80},
      {"WAIT_FAILED", WAIT_FAILED, 0xFFFFFFFFull},
      {"INFINITE", INFINITE, 0xFFFFFFFFull},
      {"SYNCHRONIZE", SYNCHRONIZE, 0x00100000},
      {"EVENT_MODIFY_STATE", EVENT_MODIFY_STATE, 2},
      {"EVENT_ALL_ACCESS", EVENT_ALL_ACCESS, 0x1F0003},
      {"MUTEX_ALL_ACCESS", MUTEX_ALL_ACCESS, 0x1F0001},
      {"MAXIMUM_WAIT_OBJECTS", MAXIMUM_WAIT_OBJECTS, 64},
  };
  for (const Code& c : codes) EXPECT_EQ(c.value, c.windows) << c.name;
}

// Unnamed and named events behave alike: initial state, auto and manual reset.
TEST_F(KernelTest, EventKindsKeepTheirStateAsWindowsDoes) {
  // The cast gives both entries one type, which the braced list needs. The named event is created
  // anew for each kind, so closing it at the end of a pass must really remove it: otherwise the
  // next create would open the old one and report ERROR_ALREADY_EXISTS.
  for (const char* name : {static_cast<const char*>(nullptr), "KernelStateEvent"}) {
    for (BOOL manual : {FALSE, TRUE}) {
      SCOPED_TRACE(std::string(name ? name : "(unnamed)") + (manual ? " manual" : " auto"));
      HANDLE e = CreateEventA(nullptr, manual, TRUE, name);
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
      EXPECT_TRUE(Signalled(e));
      // Asking is itself a wait that takes the signal of an auto-reset event. The second answer is
      // therefore false for auto and true for manual.
      EXPECT_EQ(Signalled(e), manual != FALSE) << "auto reset consumes, manual reset keeps";
      ASSERT_TRUE(ResetEvent(e));
      EXPECT_FALSE(Signalled(e));
      ASSERT_TRUE(SetEvent(e));
      // The second set comes with no wait in between, and signals are not counted, so an
      // auto-reset event still releases just one wait.
      ASSERT_TRUE(SetEvent(e));
      EXPECT_TRUE(Signalled(e));
      EXPECT_EQ(Signalled(e), manual != FALSE) << "two sets are one signal";
      ASSERT_TRUE(CloseHandle(e));
    }
  }
}

// Every permutation of the handle array: the lowest signalled position wins, only the
// winner is consumed.
TEST_F(KernelTest, LowestSignalledPositionWinsAndOnlyItIsConsumed) {
  std::array<HANDLE, 3> events;
  for (auto& e : events) ASSERT_NE(e = CreateEventA(nullptr, FALSE, FALSE, nullptr), nullptr);
  // Three pairs of signalled events times six orders of the array give 18 waits.
  const std::array<std::array<int, 2>, 3> pairs{{{0, 1}, {0, 2}, {1, 2}}};
  for (const auto& pair : pairs) {
    // next_permutation returns false after the last order in sorted sequence, so the start has to
    // be the sorted one for all six to be visited.
    std::array<int, 3> order{0, 1, 2};
    do {
      // Each pass relies on all three events being clear when it starts. The checks at its end see
      // to that: the wait consumed the winner, and asking the loser consumes its signal too.
      for (int s : pair) ASSERT_TRUE(SetEvent(events[s]));
      HANDLE array[3];
      for (int i = 0; i < 3; ++i) array[i] = events[order[i]];
      // Finds the lowest array position that holds a signalled event. With pair {0, 2} and order
      // {1, 2, 0}, position 0 holds event 1, which is clear, and position 1 holds event 2, so
      // first is 1, the winner is 2 and the other is 0.
      int first = 3;
      for (int i = 0; i < 3; ++i)
        if (order[i] == pair[0] || order[i] == pair[1]) first = std::min(first, i);
      DWORD r = WaitForMultipleObjects(3, array, FALSE, 1000);
      ASSERT_EQ(r, WAIT_OBJECT_0 + first);
      int winner = order[first];
      int other = winner == pair[0] ? pair[1] : pair[0];
      EXPECT_FALSE(Signalled(events[winner]));
      EXPECT_TRUE(Signalled(events[other])) << "the loser keeps its signal";
    } while (std::next_permutation(order.begin(), order.end()));
  }
  // Mixed kinds: a free mutex behind a signalled manual event loses; the event stays set.
  HANDLE manual = CreateEventA(nullptr, TRUE, TRUE, nullptr);
  HANDLE mutex = CreateMutexA(nullptr, FALSE, nullptr);
  HANDLE mixed[3] = {events[0], manual, mutex};
  // events[0] is clear after the loop, so position 1 is the lowest signalled one. The wait is made
  // twice to show that a manual event still wins after it has been waited on.
  EXPECT_EQ(WaitForMultipleObjects(3, mixed, FALSE, 0), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(WaitForMultipleObjects(3, mixed, FALSE, 0), WAIT_OBJECT_0 + 1);
  ASSERT_TRUE(ResetEvent(manual));
  EXPECT_EQ(WaitForMultipleObjects(3, mixed, FALSE, 0), WAIT_OBJECT_0 + 2);
  // Only the owner can release a mutex, so success shows that the wait above acquired it for this
  // thread.
  EXPECT_TRUE(ReleaseMutex(mutex));
  // A named event, whose state is asked of the kernel, before and after an unnamed one,
  // both signalled, in a wait that may sleep and in one that may not.
  HANDLE named = CreateEventA(nullptr, FALSE, FALSE, "KernelLowest");
  ASSERT_NE(named, nullptr);
  // In each round the first wait takes position 0 and the second takes position 1, which leaves
  // both events clear for the next round. With INFINITE, a lost signal would show as a hang and
  // not as a failed check.
  for (DWORD timeout : {DWORD(0), DWORD(1000), INFINITE}) {
    for (bool namedFirst : {true, false}) {
      SCOPED_TRACE(std::to_string(timeout) + (namedFirst ? ", named first" : ", named second"));
      ASSERT_TRUE(SetEvent(named));
      ASSERT_TRUE(SetEvent(events[0]));
      HANDLE kinds[2] = {namedFirst ? named : events[0], namedFirst ? events[0] : named};
      ASSERT_EQ(WaitForMultipleObjects(2, kinds, FALSE, timeout), WAIT_OBJECT_0);
      ASSERT_EQ(WaitForMultipleObjects(2, kinds, FALSE, timeout), WAIT_OBJECT_0 + 1)
          << "the loser keeps its signal";
    }
  }
  EXPECT_TRUE(CloseHandle(named));
}

TEST_F(KernelTest, TimeOutsGoThroughTheScaledClockAndAreRecordedUnscaled) {
  HANDLE e = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  HANDLE set = CreateEventA(nullptr, FALSE, TRUE, nullptr);
  HANDLE three[3] = {e, e, e};
  // At this scale the 10000 ms wait takes about 10 ms and the 60000 ms wait about 60 ms. The
  // record must still show the durations the caller asked for.
  rackplat::ClockSetScale(0.001);
  rackplat::ClockStartRecording();
  EXPECT_EQ(WaitForSingleObject(e, 10000), WAIT_TIMEOUT);
  // A wait on several handles adds one entry to the record, not one for each handle.
  EXPECT_EQ(WaitForMultipleObjects(3, three, FALSE, 60000), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
  // The event is already set, so this returns at once, yet the infinite wait is still recorded.
  EXPECT_EQ(WaitForSingleObject(set, INFINITE), WAIT_OBJECT_0);
  Sleep(500);
  Sleep(0);
  auto record = rackplat::ClockRecord();
  using K = rackplat::ClockKind;
  const std::vector<std::pair<K, DWORD>> expected{{K::Wait, 10000}, {K::Wait, 60000},
                                                  {K::Wait, 0},     {K::Wait, INFINITE},
                                                  {K::Sleep, 500},  {K::Sleep, 0}};
  ASSERT_EQ(record.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(record[i].kind, expected[i].first) << i;
    EXPECT_EQ(record[i].milliseconds, expected[i].second) << i;
    EXPECT_EQ(record[i].threadId, GetCurrentThreadId()) << i;
  }
  rackplat::ClockClearRecord();
  EXPECT_TRUE(rackplat::ClockRecord().empty());
}

TEST_F(KernelTest, ClockScalesFiniteDurationsOnly) {
  struct Case {
    double scale;
    DWORD asked, real;
  };
  // Fractions go up: 3 at 0.5 is 1.5 and becomes 2, and 1 at 0.001 becomes 1, so a short wait does
  // not turn into a poll. Zero stays zero and INFINITE stays infinite. A product too large for a
  // DWORD stops at INFINITE - 1, so that a finite wait never becomes an endless one.
  const Case cases[] = {
      {0.01, 60000, 600},
      {0.01, 10000, 100},
      {0.01, 0, 0},
      {0.01, INFINITE, INFINITE},
      {0.001, 1, 1},
      {1.0, 500, 500},
      {1000.0, 0xFFFFFFF0u, INFINITE - 1},
      {0.5, 3, 2},
  };
  for (const Case& c : cases) {
    rackplat::ClockSetScale(c.scale);
    EXPECT_EQ(rackplat::ClockRequest(rackplat::ClockKind::Wait, c.asked), c.real)
        << c.scale << " x " << c.asked;
  }
  rackplat::ClockSetScale(0.25);
  rackplat::ClockSetScale(-1);  // not a scale: ignored
  // 0.25 has an exact binary form, so comparing for equality is sound.
  EXPECT_EQ(rackplat::ClockScale(), 0.25);
}

TEST_F(KernelTest, TickCountRunsAtTheScaledPaceWithoutJumping) {
  rackplat::ClockSetScale(0.01);
  DWORD before = GetTickCount();
  Sleep(1000);
  // Unsigned subtraction gives the right distance even if the count wraps between the two
  // readings. The sleep takes about 10 ms of real time but must count as about 1000.
  DWORD slept = GetTickCount() - before;
  EXPECT_GE(slept, 999u) << "a second of the code's time has passed";
  // Across the change the count moves only by what the real time in between allows, 100
  // per millisecond at most (a count without an offset would jump by its whole value).
  auto realBefore = std::chrono::steady_clock::now();
  DWORD at = GetTickCount();
  rackplat::ClockSetScale(1.0);
  DWORD after = GetTickCount();
  auto real = std::chrono::steady_clock::now() - realBefore;
  EXPECT_GE(after, at);
  int64_t realMs = std::chrono::duration_cast<std::chrono::milliseconds>(real).count();
  // The cast drops the part of a millisecond, and the added 100 makes up for it. If 2.7 ms really
  // passed, realMs is 2 and the bound is 300, while the count could have moved by about 270.
  EXPECT_LE(static_cast<int64_t>(after - at), realMs * 100 + 100)
      << "a scale change does not move the count";
}

TEST_F(KernelTest, BadHandlesAndArgumentsFailWithoutTouchingGoodObjects) {
  HANDLE good = CreateEventA(nullptr, FALSE, TRUE, nullptr);
  HANDLE closed = CreateEventA(nullptr, FALSE, TRUE, nullptr);
  ASSERT_TRUE(CloseHandle(closed));
  struct Case {
    const char* what;
    std::function<DWORD()> call;
    DWORD error;
  };
  // One handle more than a wait accepts, all of them valid, so only the count can be the reason
  // for the refusal.
  std::vector<HANDLE> tooMany(MAXIMUM_WAIT_OBJECTS + 1, good);
  // The good event is signalled and comes first. A wait that took signals before checking every
  // handle would consume it, and the check after the loop would notice.
  HANDLE pair[2] = {good, closed};
  HANDLE two[2] = {good, good};
  const Case cases[] = {
      {"null", [] { return WaitForSingleObject(nullptr, 0); }, ERROR_INVALID_HANDLE},
      {"invalid value", [] { return WaitForSingleObject(INVALID_HANDLE_VALUE, 0); },
       ERROR_INVALID_HANDLE},
      {"made up", [] { return WaitForSingleObject(reinterpret_cast<HANDLE>(0x7777), 0); },
       ERROR_INVALID_HANDLE},
      {"closed", [&] { return WaitForSingleObject(closed, 0); }, ERROR_INVALID_HANDLE},
      {"closed among good", [&] { return WaitForMultipleObjects(2, pair, FALSE, 0); },
       ERROR_INVALID_HANDLE},
      {"no objects", [&] { return WaitForMultipleObjects(0, pair, FALSE, 0); },
       ERROR_INVALID_PARAMETER},
      {"too many", [&] { return WaitForMultipleObjects(65, tooMany.data(), FALSE, 0); },
       ERROR_INVALID_PARAMETER},
      {"wait all", [&] { return WaitForMultipleObjects(2, two, TRUE, 0); },
       ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SetLastError(0);
    EXPECT_EQ(c.call(), WAIT_FAILED) << c.what;
    EXPECT_EQ(GetLastError(), c.error) << c.what;
  }
  EXPECT_TRUE(Signalled(good)) << "a failed wait consumed nothing";
  EXPECT_FALSE(SetEvent(closed));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(CloseHandle(closed));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  // The handle is live but of another kind, so SetEvent has to check what the handle refers to and
  // not just that it is open.
  HANDLE mutex = CreateMutexA(nullptr, FALSE, nullptr);
  EXPECT_FALSE(SetEvent(mutex)) << "a mutex is not an event";
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(KernelTest, NamedEventsShareOneObjectPerName) {
  HANDLE a = CreateEventA(nullptr, FALSE, FALSE, "KernelShared");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  // The second create opens the first; its own arguments (manual, initially set) do not apply.
  HANDLE b = CreateEventA(nullptr, TRUE, TRUE, "KernelShared");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  // Had the second create applied its own arguments, the event would be signalled here.
  EXPECT_FALSE(Signalled(a));
  HANDLE c = OpenEventA(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, "KernelShared");
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(SetEvent(b));
  EXPECT_TRUE(Signalled(c));
  EXPECT_FALSE(Signalled(a)) << "auto reset: one signal, one claim, whatever the handle";
  // ERROR_SUCCESS instead of ERROR_ALREADY_EXISTS shows that the lower-case name made a new
  // object.
  EXPECT_NE(CreateEventA(nullptr, FALSE, FALSE, "kernelshared"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS) << "names are case-sensitive";

  // All three handles have to be closed before the name disappears. After that, opening it fails
  // exactly as it does for a name that never existed.
  for (HANDLE h : {a, b, c}) ASSERT_TRUE(CloseHandle(h));
  EXPECT_EQ(OpenEventA(SYNCHRONIZE, FALSE, "KernelShared"), nullptr) << "gone with its last handle";
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(OpenEventA(SYNCHRONIZE, FALSE, "NeverCreated"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(OpenEventA(SYNCHRONIZE, FALSE, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(KernelTest, OpenedEventsHaveOnlyTheRightsAskedFor) {
  // The owner handle keeps the object alive; the two opens below would otherwise find no event of
  // that name.
  HANDLE owner = CreateEventA(nullptr, FALSE, FALSE, "KernelRights");
  HANDLE setOnly = OpenEventA(EVENT_MODIFY_STATE, FALSE, "KernelRights");
  HANDLE waitOnly = OpenEventA(SYNCHRONIZE, FALSE, "KernelRights");
  ASSERT_TRUE(owner && setOnly && waitOnly);

  EXPECT_EQ(WaitForSingleObject(setOnly, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // The handle that may be waited on comes first, so the rights of every handle in the array have
  // to be checked.
  HANDLE mixed[2] = {waitOnly, setOnly};
  EXPECT_EQ(WaitForMultipleObjects(2, mixed, FALSE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(SetEvent(waitOnly));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(ResetEvent(waitOnly));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

  // After the refusals, each restricted handle is used for what it may do: a set through one must
  // release a wait through the other.
  ASSERT_TRUE(SetEvent(setOnly));
  EXPECT_EQ(WaitForSingleObject(waitOnly, 1000), WAIT_OBJECT_0);
}

TEST_F(KernelTest, ObjectNamesCannotLeaveTheNamedDirectory) {
  // Some of these would collide under a careless mapping to file names. Escaping the slash but not
  // the percent sign would turn "a/b" into "a%2Fb", and cutting long names would merge the two of
  // 300 characters, which differ only in the last one.
  const std::string names[] = {
      "../../escape",   "a/b", "a%2Fb", "..", std::string(300, 'x'), std::string(299, 'x') + "y",
      "Global\\OrvRack"};
  std::vector<HANDLE> handles;
  for (const auto& n : names) {
    HANDLE h = CreateEventA(nullptr, FALSE, FALSE, n.c_str());
    ASSERT_NE(h, nullptr) << n;
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS) << n << ": every name is its own object";
    // The handles stay open until the directory has been walked, both to keep the objects in place
    // and to let a clash of names show as ERROR_ALREADY_EXISTS.
    handles.push_back(h);
  }
  namespace fs = std::filesystem;
  for (const auto& entry : fs::recursive_directory_iterator(root())) {
    std::string rel = fs::relative(entry.path(), root()).string();
    bool expected = rel == "run" || rel == "dev" || rel == "run/names.lock" || rel == "run/named" ||
                    rel.rfind("run/named/", 0) == 0;
    EXPECT_TRUE(expected) << rel;
    if (rel.rfind("run/named/", 0) == 0) {
      // The prefix "run/named/" is 10 characters long, so the search starts just after it and a
      // further slash would mean a subdirectory.
      EXPECT_EQ(rel.find('/', 10), std::string::npos) << rel;
    }
  }
  // The walk sees only what lies below the root, so the level above it is checked separately.
  EXPECT_FALSE(fs::exists(fs::path(root()).parent_path() / "escape.fifo"));
  for (HANDLE h : handles) CloseHandle(h);
}

TEST_F(KernelTest, FailPointsFailTheNamedCallWithTheChosenStatus) {
  struct Case {
    const char* spec;
    std::function<bool()> failed;  // true when the call failed
    DWORD status;
  };
  // The event has a name so that the specs below can pick it out.
  HANDLE e = CreateEventA(nullptr, FALSE, FALSE, "KernelFp");
  const Case cases[] = {
      {"CreateEvent:Orv*=8", [] { return CreateEventA(nullptr, FALSE, FALSE, "OrvX") == nullptr; },
       8},
      {"CreateEvent=8@2x1",
       [] {
         bool first = CreateEventA(nullptr, FALSE, FALSE, nullptr) == nullptr;
         bool second = CreateEventA(nullptr, FALSE, FALSE, nullptr) == nullptr;
         // @2 lets two matching calls pass and x1 fires once, so the third create fails and the
         // fourth works again.
         bool third = CreateEventA(nullptr, FALSE, FALSE, nullptr) == nullptr;
         DWORD status = GetLastError();
         bool fourth = CreateEventA(nullptr, FALSE, FALSE, nullptr) == nullptr;
         // The fourth create succeeded and may have changed the last error, so the status of the
         // failed one is put back for the check in the loop.
         SetLastError(status);
         return !first && !second && third && !fourth;
       },
       8},
      {"OpenEvent:KernelFp=5", [] { return OpenEventA(SYNCHRONIZE, FALSE, "KernelFp") == nullptr; },
       5},
      {"SetEvent:KernelFp=31", [&] { return !SetEvent(e); }, 31},
      // A glob in the point name makes calls of several names one sequence.
      {"*Event=31@1x1",
       [&] {
         // The set is the first call the pattern matches and passes, the reset is the second and
         // fails, and the next set passes because x1 is used up.
         bool set = SetEvent(e);
         bool reset = ResetEvent(e);
         DWORD status = GetLastError();
         bool again = SetEvent(e);
         SetLastError(status);
         return set && !reset && again;
       },
       31},
      {"ResetEvent=31", [&] { return !ResetEvent(e); }, 31},
      {"CreateMutex=8", [] { return CreateMutexA(nullptr, FALSE, nullptr) == nullptr; }, 8},
      {"CreateThread=8",
       [] {
         return CreateThread(
                    nullptr, 0, [](LPVOID) -> DWORD { return 0; }, nullptr, 0, nullptr) == nullptr;
       },
       8},
      {"LoadLibrary:orvipmb.dll=126", [] { return LoadLibraryA("orvipmb.dll") == nullptr; }, 126},
      {"WaitForSingleObject=6", [&] { return WaitForSingleObject(e, 0) == WAIT_FAILED; }, 6},
      {"WaitForMultipleObjects:*KernelFp=1460",
       [&] {
         HANDLE u = CreateEventA(nullptr, FALSE, TRUE, nullptr);
         HANDLE arr[2] = {u, e};
         // The pattern matches the second handle's name, and that alone fails the whole wait
         // although the first event is signalled. The next wait finds that signal still there, so
         // the failed one consumed nothing. It must also leave the last error alone, as 1460 is
         // read afterwards.
         bool failed = WaitForMultipleObjects(2, arr, FALSE, 0) == WAIT_FAILED;
         HANDLE alone[1] = {u};
         bool unaffected = WaitForMultipleObjects(1, alone, FALSE, 0) == WAIT_OBJECT_0;
         return failed && unaffected;
       },
       1460},
  };
  for (const Case& c : cases) {
    // Each spec has to replace the one before: SetEvent:KernelFp=31 has no limit, and if it stayed
    // active the next case could not set the event.
    ASSERT_TRUE(rackplat::FailPointsSet(c.spec)) << c.spec;
    SetLastError(0);
    EXPECT_TRUE(c.failed()) << c.spec;
    EXPECT_EQ(GetLastError(), c.status) << c.spec;
    // The count is looked up by the text before the first colon or equals sign.
    // "CreateEvent:Orv*=8" gives "CreateEvent", and "*Event=31@1x1" gives "*Event", so a pattern
    // is counted under its own spelling.
    EXPECT_GE(rackplat::FailPointFired(
                  std::string(c.spec).substr(0, std::string(c.spec).find_first_of(":="))),
              1u)
        << c.spec;
  }
}

TEST_F(KernelTest, FiredPointsAreRecordedInTheNamedFileAsTheyFire) {
  const std::string file = root() + "/fired.txt";
  ::setenv("RACKAGENT_FAILPOINTS_FIRED", file.c_str(), 1);
  HANDLE e = CreateEventA(nullptr, FALSE, FALSE, "KernelFired");
  // The first set passes, the second fires and the third passes again, so the file should gain
  // exactly one line.
  ASSERT_TRUE(rackplat::FailPointsSet("SetEvent=31@1x1"));
  EXPECT_TRUE(SetEvent(e));
  EXPECT_FALSE(SetEvent(e));
  EXPECT_TRUE(SetEvent(e));
  ::unsetenv("RACKAGENT_FAILPOINTS_FIRED");
  // The file is read while the fail points are still set, so the line must have been written when
  // the point fired and not when the points were cleared.
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ("SetEvent KernelFired\n", text.str());
  rackplat::FailPointsClear();
  CloseHandle(e);
}

}  // namespace
