// The event log: records round-trip through the store with every field intact, bad
// calls fail with their statuses, fail points fire, a record is not held back by the
// writer's own registry unit of work, and the syslog line cannot be forged.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "eventlog_internal.h"
#include "rack_platform.h"
#include "rack_platform_test.h"
#include "test_support.h"

namespace {

// The records of the store, through the platform's reader.
std::vector<rackplat::EventLogRecord> ReadStore() {
  std::vector<rackplat::EventLogRecord> out;
  // A fatal gtest assertion needs a void function, so a failed read is only recorded here, and
  // callers go on with whatever the vector holds. Their own size checks have to stop them before
  // they index it.
  EXPECT_EQ(ERROR_SUCCESS, rackplat::EventLogRead(&out));
  return out;
}

// gtest builds a new fixture for each test, so root_ is in place before SetUp runs and outlives
// TearDown. Fail points are set through free functions and do not belong to the fixture. They are
// cleared on both sides so that a spec left by one test cannot fire in another.
class EventLogTest : public ::testing::Test {
 protected:
  void SetUp() override { rackplat::FailPointsClear(); }
  void TearDown() override { rackplat::FailPointsClear(); }
  racktest::TempRoot root_;
};

// Writes every case through one handle, closes it, then compares the store with the table by
// index. The order of the records is therefore tested along with their fields.
TEST_F(EventLogTest, RecordsRoundTripInOrder) {
  struct Case {
    WORD type;
    WORD category;
    DWORD id;
    std::vector<std::string> strings;
    std::string data;
  };
  // The rows take in the edges of each field: category 65535 and id 0xFFFFFFFF fill their types,
  // and strings may be empty, hold a newline or carry bytes that are not valid UTF-8. The six-byte
  // datum needs its explicit length, because without it the string would end at the first zero,
  // after one byte.
  const std::vector<Case> cases = {
      {EVENTLOG_SUCCESS, 0, 0x00000001u, {}, {}},
      {EVENTLOG_ERROR_TYPE,
       4,
       0xC435048Eu,
       {"1", "4", " = ", "", "text with \"quotes\"\nand a newline"},
       std::string("\x29\x00\x71\x01\x00\xff", 6)},
      {EVENTLOG_WARNING_TYPE, 4, 0x84350490u, {""}, std::string(373, '\0')},
      {EVENTLOG_INFORMATION_TYPE, 4, 0x4435047Au, {"3"}, std::string(595, '\x5a')},
      {EVENTLOG_AUDIT_SUCCESS, 65535, 0xFFFFFFFFu, {std::string(4000, 'x')}, "\x01"},
      {EVENTLOG_AUDIT_FAILURE, 1, 0x80000000u, {"\xe9t\xe9", "b"}, {}},
  };
  HANDLE log = OpenEventLogA(nullptr, "Test Source");
  ASSERT_NE(log, nullptr) << GetLastError();
  // Record times are in whole seconds, so these two readings bracket them and the comparisons
  // below include both ends. A fast run may have before, the record and after all equal.
  const int64_t before = ::time(nullptr);
  for (const auto& c : cases) {
    // These pointers borrow from the case's own strings, which outlive the call. A case without
    // strings passes a count of 0 and a null array.
    std::vector<LPCSTR> ptrs;
    for (const auto& s : c.strings) ptrs.push_back(s.c_str());
    // The call takes a pointer to non-const data while the case is const, hence the copy.
    std::string data = c.data;
    ASSERT_TRUE(ReportEventA(log, c.type, c.category, c.id, nullptr, static_cast<WORD>(ptrs.size()),
                             static_cast<DWORD>(data.size()), ptrs.empty() ? nullptr : ptrs.data(),
                             data.empty() ? nullptr : data.data()))
        << GetLastError();
  }
  const int64_t after = ::time(nullptr);
  ASSERT_TRUE(CloseEventLog(log));

  auto stored = ReadStore();
  // This has to be fatal, because the loop indexes stored by the position of the case.
  ASSERT_EQ(stored.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(stored[i].source, "Test Source");
    EXPECT_EQ(stored[i].type, cases[i].type);
    EXPECT_EQ(stored[i].category, cases[i].category);
    EXPECT_EQ(stored[i].id, cases[i].id);
    EXPECT_EQ(stored[i].strings, cases[i].strings);
    // Comparing whole strings takes the length into account, so zeros inside or at the end of the
    // data count as well.
    EXPECT_EQ(std::string(stored[i].data.begin(), stored[i].data.end()), cases[i].data);
    EXPECT_GE(stored[i].time, before);
    EXPECT_LE(stored[i].time, after);
  }
}

TEST_F(EventLogTest, OnlyTheLocalServerOpens) {
  char host[256] = {};
  // The buffer starts zeroed and its last byte is kept out of the call, so the name is terminated
  // even if it was cut short.
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  // The table below keeps bare pointers into hostName and uncHost, so both must stay alive and
  // unchanged until the loop is done.
  const std::string hostName = host;
  const std::string uncHost = "\\\\" + hostName;
  struct Case {
    const char* server;
    bool opens;
  };
  const Case cases[] = {{nullptr, true},
                        {"", true},
                        {".", true},
                        {"\\\\.", true},
                        {"LOCALHOST", true},
                        {hostName.c_str(), true},
                        {uncHost.c_str(), true},
                        {"\\\\no-such-server", false},
                        {"elsewhere", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server ? c.server : "(null)");
    SetLastError(0);
    HANDLE log = OpenEventLogA(c.server, "src");
    if (c.opens) {
      ASSERT_NE(log, nullptr) << GetLastError();
      EXPECT_TRUE(CloseEventLog(log));
    } else {
      EXPECT_EQ(log, nullptr);
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
    }
  }
}

TEST_F(EventLogTest, BadCallsFailWithTheirStatus) {
  SetLastError(0);
  EXPECT_EQ(OpenEventLogA(nullptr, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(OpenEventLogA(nullptr, ""), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

  HANDLE log = OpenEventLogA(nullptr, "src");
  ASSERT_NE(log, nullptr);
  const std::string tooLong(rackplat::eventlog::kMaxStringLength + 1, 'a');
  // The null comes second, so a check of the first string alone would let it through.
  LPCSTR withNull[2] = {"a", nullptr};
  LPCSTR longOne[1] = {tooLong.c_str()};
  // Only one byte exists behind the size claimed in the last case, so the call has to refuse the
  // size before it reads any data.
  char big[1] = {0};
  struct Case {
    const char* what;
    WORD count;
    LPCSTR* strings;
    DWORD size;
    void* data;
  };
  const Case cases[] = {
      {"strings missing", 1, nullptr, 0, nullptr},
      {"a null string", 2, withNull, 0, nullptr},
      {"a string over the limit", 1, longOne, 0, nullptr},
      {"data missing", 0, nullptr, 4, nullptr},
      {"data over the limit", 0, nullptr, static_cast<DWORD>(rackplat::eventlog::kMaxDataSize + 1),
       big},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetLastError(0);
    EXPECT_FALSE(
        ReportEventA(log, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, c.count, c.size, c.strings, c.data));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  }
  // A refused call must leave nothing behind, not even a partial record.
  EXPECT_TRUE(ReadStore().empty());

  ASSERT_TRUE(CloseEventLog(log));
  // A closed handle, and handles that never were event logs.
  for (HANDLE h : {log, static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE}) {
    SetLastError(0);
    EXPECT_FALSE(ReportEventA(h, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 0, 0, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    SetLastError(0);
    EXPECT_FALSE(CloseEventLog(h));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  }
  // A live handle of another kind must be refused and also left open, which the successful
  // CloseHandle at the end shows.
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  EXPECT_FALSE(CloseEventLog(event));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_TRUE(CloseHandle(event));
}

TEST_F(EventLogTest, FailPointsFailTheMatchingSourceOnly) {
  // Entries are separated by semicolons: a point, an optional pattern for the source after the
  // colon, the status after the equals sign, and x1 to fire once. "Broken*" matches "Broken
  // source", while Flaky loses its first report and its second one goes through.
  ASSERT_TRUE(rackplat::FailPointsSet("OpenEventLog:Broken*=5;ReportEvent:Flaky=1016x1"));
  SetLastError(0);
  EXPECT_EQ(OpenEventLogA(nullptr, "Broken source"), nullptr);
  EXPECT_EQ(GetLastError(), 5u);

  HANDLE flaky = OpenEventLogA(nullptr, "Flaky");
  HANDLE steady = OpenEventLogA(nullptr, "Steady");
  ASSERT_NE(flaky, nullptr);
  ASSERT_NE(steady, nullptr);
  LPCSTR s[1] = {"lost"};
  EXPECT_FALSE(ReportEventA(flaky, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 1, 0, s, nullptr));
  EXPECT_EQ(GetLastError(), 1016u);
  s[0] = "kept";
  EXPECT_TRUE(ReportEventA(flaky, EVENTLOG_ERROR_TYPE, 0, 2, nullptr, 1, 0, s, nullptr));
  EXPECT_TRUE(ReportEventA(steady, EVENTLOG_ERROR_TYPE, 0, 3, nullptr, 1, 0, s, nullptr));
  // Counts are kept per point and cover only calls that were failed. The opens of Flaky and Steady
  // passed through the same point without adding to it.
  EXPECT_EQ(rackplat::FailPointFired("OpenEventLog"), 1u);
  EXPECT_EQ(rackplat::FailPointFired("ReportEvent"), 1u);
  CloseEventLog(flaky);
  CloseEventLog(steady);

  auto stored = ReadStore();
  // Record 1 was failed and must not be stored. Records 2 and 3 came through different handles and
  // still read back in the order of the calls.
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].id, 2u);
  EXPECT_EQ(stored[1].source, "Steady");
}

TEST_F(EventLogTest, UnusableStoreFailsTheOpen) {
  // The root lies below a regular file: neither the directory nor the store can exist.
  std::string file = root_.path() + "/plain";
  FILE* f = std::fopen(file.c_str(), "w");
  // Leaving the test here is harmless to later ones, since the environment has not been changed
  // yet.
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  ::setenv("RACKAGENT_ROOT", (file + "/root").c_str(), 1);
  SetLastError(0);
  EXPECT_EQ(OpenEventLogA(nullptr, "src"), nullptr);
  // Any nonzero status will do; the test does not tie the failure to a particular code.
  EXPECT_NE(GetLastError(), 0u);
  ::setenv("RACKAGENT_ROOT", root_.path().c_str(), 1);
}

TEST_F(EventLogTest, RecordIsNotHeldBackByTheThreadsRegistryWork) {
  // The registry's watchdog must not be what lets the record through: the unit of work
  // outlives the busy time-out, so a record that waited for it would fail.
  ::setenv("RACKAGENT_STORE_UNIT_MS", "60000", 1);
  ::setenv("RACKAGENT_STORE_BUSY_MS", "300", 1);
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\EventLogTest", 0, nullptr,
                            REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  DWORD value = 7;
  // The write goes in while the key stays open, so the registry work is still pending when the log
  // is opened and written below.
  ASSERT_EQ(
      RegSetValueExA(key, "v", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value),
      ERROR_SUCCESS);
  HANDLE log = OpenEventLogA(nullptr, "src");
  ASSERT_NE(log, nullptr) << GetLastError();
  LPCSTR s[1] = {"while a key is open"};
  // A report that waited for the registry would give up after 300 ms, long before the 60000 ms
  // unit ends, and return FALSE here.
  EXPECT_TRUE(ReportEventA(log, EVENTLOG_WARNING_TYPE, 0, 9, nullptr, 1, 0, s, nullptr))
      << GetLastError();
  // Committed on its own: another connection sees it while the key is still open.
  auto stored = ReadStore();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].id, 9u);
  CloseEventLog(log);
  EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
  ::unsetenv("RACKAGENT_STORE_UNIT_MS");
  ::unsetenv("RACKAGENT_STORE_BUSY_MS");
}

TEST_F(EventLogTest, StoreReplacedUnderAnOpenLogGetsTheNextRecord) {
  HANDLE log = OpenEventLogA(nullptr, "src");
  ASSERT_NE(log, nullptr);
  EXPECT_TRUE(ReportEventA(log, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 0, 0, nullptr, nullptr));
  std::string db = root_.path() + "/system.db";
  // Unlinking removes only the names; a connection that has the files open keeps their contents.
  // The two suffixes are those of SQLite's write-ahead log and shared memory, which must go
  // together with the database.
  for (const char* suffix : {"", "-wal", "-shm"}) ::unlink((db + suffix).c_str());
  EXPECT_TRUE(ReportEventA(log, EVENTLOG_ERROR_TYPE, 0, 2, nullptr, 0, 0, nullptr, nullptr))
      << GetLastError();
  CloseEventLog(log);
  // The store comes back from the copy still open, so the earlier record is kept too.
  auto stored = ReadStore();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].id, 1u);
  EXPECT_EQ(stored[1].id, 2u);
}

// Formatting a line needs neither a store nor a fixture, so this is a plain TEST.
TEST(EventLogSyslogLine, EscapesWhatCouldForgeALineAndBoundsTheLength) {
  using rackplat::eventlog::SyslogLine;
  // A known type appears as a word and the id as eight hex digits. Data is given by its size
  // alone, never by its bytes.
  EXPECT_EQ(SyslogLine("Zududi Didoza", EVENTLOG_ERROR_TYPE, 4, 0xC435048Eu, {"1", " = "}, 373),
            "Zududi Didoza error event 0xC435048E category 4: \"1\" \" = \" data 373 bytes");
  // Type 0x40 has no word and is printed as the decimal 64. The newline becomes the four
  // characters \x0a, so the text stays on one line, and the quote and backslash are escaped so
  // that a string cannot end its own quoting.
  EXPECT_EQ(
      SyslogLine("s", 0x40, 0, 1, {"a\nfake: line", "q\"b\\"}, 0),
      "s type 64 event 0x00000001 category 0: \"a\\x0afake: line\" \"q\\\"b\\\\\" data 0 bytes");
  std::string line = SyslogLine("s", EVENTLOG_INFORMATION_TYPE, 0, 1, {std::string(5000, 'x')}, 0);
  // The closing dots count towards the limit, so a cut line is exactly kMaxSyslogLine long.
  EXPECT_EQ(line.size(), rackplat::eventlog::kMaxSyslogLine);
  EXPECT_EQ(line.substr(line.size() - 3), "...");
}

}  // namespace
