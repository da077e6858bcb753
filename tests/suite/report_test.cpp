// Error reports and the two rackctl verbs that read the event log back: a report keeps
// the caller's last error and shows in `rackctl reports --json`; event records show in
// `rackctl events --json` with every field; a missing or damaged store is an error.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ovsrvutl.h"
#include "rack_platform.h"
#include "rack_platform_test.h"
#include "test_support.h"

namespace {

using nlohmann::json;

// Runs the built rackctl with the given arguments and returns what RunProcess reports, which the
// tests compare with exit statuses 0, 1 and 2. The output lands in out, so a failed check can
// print it.
int Rackctl(const std::vector<std::string>& args, std::string* out) {
  std::vector<std::string> argv = {racktest::BinDir() + "/rackctl"};
  argv.insert(argv.end(), args.begin(), args.end());
  return racktest::RunProcess(argv, {}, 60000, out);
}

// Parses with exceptions turned off, so output that is not JSON gives a discarded value and a
// failed check instead of a throw. The checks are EXPECT because ASSERT cannot be used in a
// function that returns a value. The caller therefore goes on after a failure and has to assert
// the array's size before it indexes.
json RackctlJson(const std::string& verb) {
  std::string out;
  int rc = Rackctl({verb, "--json"}, &out);
  EXPECT_EQ(rc, 0) << out;
  json parsed = json::parse(out, nullptr, false);
  EXPECT_FALSE(parsed.is_discarded()) << out;
  return parsed;
}

// Each test gets a fresh fixture and so a root_ of its own. Fail points are cleared on both sides,
// so one set by a test cannot make the log refuse reports in the next.
class ReportTest : public ::testing::Test {
 protected:
  void SetUp() override { rackplat::FailPointsClear(); }
  void TearDown() override { rackplat::FailPointsClear(); }
  racktest::TempRoot root_;
};

TEST_F(ReportTest, ReportsKeepTheCallersStateAndListOldestFirst) {
  const int64_t before = ::time(nullptr);
  struct Case {
    DWORD id;
    const char* text;
    DWORD code;
  };
  const Case cases[] = {
      {0x84351604u, "Timeout", 2},
      {0x8435160Bu, nullptr, 258},
      {0x84351632u, "", 0xFFFFFFFFu},
  };
  for (const auto& c : cases) {
    SetLastError(1234);
    errno = EINTR;
    EXPECT_EQ(OrvMgmtReportError(c.id, c.text, c.code), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(GetLastError(), 1234u);
    EXPECT_EQ(errno, EINTR);
  }
  // Another source's record is an event, not a report.
  HANDLE log = OpenEventLogA(nullptr, "Other");
  ASSERT_NE(log, nullptr);
  ASSERT_TRUE(
      ReportEventA(log, EVENTLOG_ERROR_TYPE, 0, 0x84351604u, nullptr, 0, 0, nullptr, nullptr));
  CloseEventLog(log);
  const int64_t after = ::time(nullptr);

  json reports = RackctlJson("reports");
  ASSERT_TRUE(reports.is_array());
  ASSERT_EQ(reports.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    const json& r = reports[i];
    EXPECT_EQ(r.size(), 6u);
    EXPECT_EQ(r["id"], cases[i].id);
    if (cases[i].text == nullptr)
      EXPECT_TRUE(r["string"].is_null());
    else
      EXPECT_EQ(r["string"], cases[i].text);
    EXPECT_EQ(r["code"], cases[i].code);
    ASSERT_TRUE(r["time"].is_number_integer());
    EXPECT_GE(r["time"].get<int64_t>(), before);
    EXPECT_LE(r["time"].get<int64_t>(), after);
  }

  // The same reports are event records of the library's source, warnings for 0x8...
  json events = RackctlJson("events");
  ASSERT_EQ(events.size(), std::size(cases) + 1);
  EXPECT_EQ(events[0]["source"], OVSRVUTL_REPORT_SOURCE);
  EXPECT_EQ(events[0]["type"], EVENTLOG_WARNING_TYPE);
  EXPECT_EQ(events[0]["strings"], json::array({"Timeout"}));
  EXPECT_EQ(events[0]["data"], "02000000");
  EXPECT_EQ(events[1]["strings"], json::array());
  EXPECT_EQ(events[3]["source"], "Other");

  // Each report with the name and meaning of its identifier.
  EXPECT_EQ(reports[0]["name"], "REPORT_TIMEOUT_READ_FAILED");
  EXPECT_EQ(reports[0]["meaning"], "\"Timeout\" cannot be read");
  EXPECT_EQ(reports[1]["name"], "REPORT_COMMAND_NOT_ACKNOWLEDGED");
  EXPECT_EQ(reports[2]["name"], "REPORT_SET_NOT_SETTABLE");
  EXPECT_EQ(events[0]["name"], "REPORT_TIMEOUT_READ_FAILED");
  EXPECT_EQ(events[0]["severity"], "warning");
  EXPECT_EQ(events[0]["condition"], "\"Timeout\" cannot be read: \"Timeout\" (code 2)");
  EXPECT_TRUE(events[0]["part"].is_null());

  std::string table;
  ASSERT_EQ(Rackctl({"reports"}, &table), 0) << table;
  EXPECT_NE(table.find("0x84351604  REPORT_TIMEOUT_READ_FAILED"), std::string::npos) << table;
  EXPECT_NE(table.find("\"Timeout\"  (\"Timeout\" cannot be read)"), std::string::npos) << table;
  // An identifier the agent does not list has no name.
  ASSERT_EQ(OrvMgmtReportError(0x84351699u, nullptr, 1), static_cast<DWORD>(ERROR_SUCCESS));
  reports = RackctlJson("reports");
  ASSERT_EQ(reports.size(), std::size(cases) + 1);
  EXPECT_TRUE(reports.back()["name"].is_null());
  EXPECT_TRUE(reports.back()["meaning"].is_null());
}

TEST_F(ReportTest, AReportTheLogRefusesGoesToStderrAndStillKeepsTheLastError) {
  // Opening the log for this source now fails with 1016, and the report must hand that same code
  // back to its caller.
  ASSERT_TRUE(rackplat::FailPointsSet("OpenEventLog:ovsrvutl=1016"));
  SetLastError(77);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(OrvMgmtReportError(0x84351601u, "SYSTEM", 5), 1016u);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(GetLastError(), 77u);
  EXPECT_NE(err.find("0x84351601"), std::string::npos) << err;
  EXPECT_NE(err.find("SYSTEM"), std::string::npos) << err;
}

TEST_F(ReportTest, EventsListEveryFieldInJson) {
  HANDLE log = OpenEventLogA(nullptr, "Zududi Didoza");
  ASSERT_NE(log, nullptr) << GetLastError();
  LPCSTR strings[4] = {"1", "4", " = ", "caf\xe9"};  // the last one is not UTF-8
  BYTE data[6] = {0x29, 0x00, 0x71, 0x01, 0xAB, 0xFF};
  ASSERT_TRUE(ReportEventA(log, EVENTLOG_ERROR_TYPE, 4, 0xC435048Eu, nullptr, 4, sizeof data,
                           strings, data));
  ASSERT_TRUE(ReportEventA(log, EVENTLOG_INFORMATION_TYPE, 4, 0x4435047Au, nullptr, 0, 0, nullptr,
                           nullptr));
  // A trap's raw data: area 41, length 369, a ServerBlade record.
  std::vector<BYTE> blade(4 + 369, 0);
  blade[0] = 41;
  blade[2] = 369 & 0xFF;
  blade[3] = 369 >> 8;
  blade[4 + 12] = 7;  // bayNumber
  std::memcpy(&blade[4 + 204],
              "ENC\xe9"
              "1",
              5);                        // listName, Latin-1
  std::memset(&blade[4 + 72], 0xFF, 4);  // lastAlertNumber
  ASSERT_TRUE(ReportEventA(log, EVENTLOG_WARNING_TYPE, 4, 0x84350490u, nullptr, 0,
                           (DWORD)blade.size(), nullptr, blade.data()));
  // Data of that form whose length does not match the record is not decoded.
  blade[3] = 0;
  ASSERT_TRUE(ReportEventA(log, EVENTLOG_WARNING_TYPE, 4, 0x84350490u, nullptr, 0,
                           (DWORD)blade.size(), nullptr, blade.data()));
  CloseEventLog(log);

  json events = RackctlJson("events");
  ASSERT_EQ(events.size(), 4u);
  const json& e = events[0];
  EXPECT_EQ(e.size(), 12u);
  EXPECT_TRUE(e["record"].is_null());
  const json& trap = events[2]["record"];
  ASSERT_TRUE(trap.is_object()) << events[2].dump();
  EXPECT_EQ(trap["area"], 41);
  EXPECT_EQ(trap["length"], 369);
  EXPECT_EQ(trap["table"], "ServerBlade");
  EXPECT_EQ(trap["fields"]["bayNumber"], 7);
  EXPECT_EQ(trap["fields"]["lastAlertNumber"], -1);
  EXPECT_EQ(trap["fields"]["listName"],
            "ENC\xc3\xa9"
            "1");
  EXPECT_EQ(trap["fields"].size(), 30u);  // every field rackctl show names
  EXPECT_TRUE(events[3]["record"].is_null());
  EXPECT_TRUE(e["time"].is_number_integer());
  EXPECT_EQ(e["source"], "Zududi Didoza");
  EXPECT_EQ(e["type"], 1);
  EXPECT_EQ(e["category"], 4);
  EXPECT_EQ(e["id"], 0xC435048Eu);
  EXPECT_EQ(e["strings"], json::array({"1", "4", " = ", "caf\xc3\xa9"}));
  EXPECT_EQ(e["data"], "29007101abff");
  EXPECT_EQ(events[1]["id"], 0x4435047Au);
  EXPECT_EQ(events[1]["data"], "");

  // In words: the identifier's name, the part and the condition from the carried record;
  // without a record there is no part, and the strings stand for the condition.
  EXPECT_EQ(e["severity"], "error");
  EXPECT_EQ(e["name"], "TRAP_BLADE_FAULT_4");
  EXPECT_TRUE(e["part"].is_null());
  EXPECT_EQ(events[2]["severity"], "warning");
  EXPECT_EQ(events[2]["name"], "TRAP_BLADE_ALERT");
  EXPECT_EQ(events[2]["part"],
            "ENC\xc3\xa9"
            "1 bay 7");
  EXPECT_EQ(events[2]["condition"], "the blade reported a trap; blade presence unknown, alert -1");
  EXPECT_TRUE(events[3]["part"].is_null());

  std::string table;
  ASSERT_EQ(Rackctl({"events"}, &table), 0) << table;
  std::vector<std::string> lines;
  for (size_t at = 0, end; (end = table.find('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back(table.substr(at, end - at));
  ASSERT_EQ(lines.size(), 5u) << table;  // a heading and one line per record
  EXPECT_EQ(lines[0].rfind("TIME", 0), 0u) << lines[0];
  const std::vector<std::vector<std::string>> words = {
      {"error", "TRAP_BLADE_FAULT_4", " -  ", "the blade reported fault flag 4 (detail 2) \"1\""},
      {"information", "TRAP_ENCLOSURE_GONE", " -  ", "left the bus"},
      {"warning", "TRAP_BLADE_ALERT",
       "ENC\xc3\xa9"
       "1 bay 7",
       "the blade reported a trap; blade presence unknown"},
      {"warning", "TRAP_BLADE_ALERT", " -  ", "the blade reported a trap"},
  };
  for (size_t i = 0; i < words.size(); ++i) {
    for (const std::string& w : words[i])
      EXPECT_NE(lines[i + 1].find(w), std::string::npos) << w << " in " << lines[i + 1];
  }
}

// One root goes through three states in order: no store file, a database without any event log,
// and a file that is no database.
TEST_F(ReportTest, MissingOrDamagedStoreIsAClearError) {
  std::string out;
  for (const char* verb : {"events", "reports"}) {
    SCOPED_TRACE(verb);
    // Status 1 means the store could not be read, 2 that the command line was wrong.
    EXPECT_EQ(Rackctl({verb, "--json"}, &out), 1) << out;
    EXPECT_NE(out.find("no store"), std::string::npos) << out;
    EXPECT_EQ(Rackctl({verb, "--bogus"}, &out), 2) << out;
  }
  // No store file was made by looking.
  EXPECT_FALSE(std::ifstream(root_.path() + "/system.db").good());

  // A store in which nothing was logged yet is an empty log.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((root_.path() + "/system.db").c_str(), &db), SQLITE_OK);
  // Creating a table makes SQLite write a real database file; opening alone would leave it without
  // content.
  ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE other(x)", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  EXPECT_EQ(RackctlJson("events"), json::array());
  EXPECT_EQ(Rackctl({"reports"}, &out), 0);
  EXPECT_NE(out.find("no reports"), std::string::npos) << out;

  // A file that is not a database.
  std::ofstream(root_.path() + "/system.db", std::ios::trunc)
      << "this is not a database, just some text\n";
  // The temporary stream above closes at the end of its statement, so the text is on disk before
  // rackctl starts.
  for (const char* verb : {"events", "reports"}) {
    SCOPED_TRACE(verb);
    EXPECT_EQ(Rackctl({verb}, &out), 1) << out;
    EXPECT_NE(out.find("rackctl: cannot"), std::string::npos) << out;
  }
}

}  // namespace
