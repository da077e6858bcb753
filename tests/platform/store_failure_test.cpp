// A store that is damaged, locked or out of reach, and fail points: every such call ends
// with a registry status, and nothing that was written before is lost.
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>

#include "store_util.h"

namespace {

using storetest::Key;
using storetest::Query;

// Damages, locks or shuts off the SQLite file behind the registry calls, or makes the calls fail
// through fail points, and checks the status returned and the data left. DbPath finds the file
// through RACKAGENT_ROOT, which must be set when it is called. Where the store has to be opened
// afresh, the work runs in a child process: one child test fills the store, another prints the
// statuses it got for the parent to judge. The remaining tests work in this process and compare
// values before and after the failure.
std::string DbPath() {
  return std::string(std::getenv("RACKAGENT_ROOT")) + "/system.db";
}

// Fills a store from another process, so this one has no connection open yet.
void Populate() {
  ASSERT_EQ(0, storetest::RunChild("StoreFailChild.DISABLED_Populate", "populate"));
}

// The DISABLED_ prefix makes googletest pass over this test in an ordinary run; Populate starts it
// by name.
TEST(StoreFailChild, DISABLED_Populate) {
  Key k;
  ASSERT_EQ(ERROR_SUCCESS,
            storetest::CreateKey(HKEY_LOCAL_MACHINE, "SYSTEM\\Config", false, k.out()));
  // The values hold 200 * 300 = 60000 bytes, more than the 20480 that the damage at offset 4096
  // reaches to.
  for (int i = 0; i < 200; ++i)
    ASSERT_EQ(ERROR_SUCCESS, storetest::SetBinary(k.h, ("V" + std::to_string(i)).c_str(),
                                                  std::vector<BYTE>(300, 1)));
}

// Prints the statuses of an open and a write, for the parent to check.
TEST(StoreFailChild, DISABLED_Probe) {
  if (std::getenv("STORE_DROP_TO_NOBODY") != nullptr && ::geteuid() == 0) {
    // The group goes first: once setuid has given up root, setgid would no longer be permitted.
    ASSERT_EQ(0, ::setgid(65534));
    ASSERT_EQ(0, ::setuid(65534));
  }
  HKEY k = nullptr;
  // The statuses are printed, not asserted, so the child passes whatever they are and the parent
  // decides which are right.
  LSTATUS open = RegOpenKeyA(HKEY_LOCAL_MACHINE, "SYSTEM\\Config", &k);
  HKEY c = nullptr;
  LSTATUS create = RegCreateKeyA(HKEY_LOCAL_MACHINE, "SYSTEM\\New", &c);
  std::printf("open=%ld create=%ld\n", static_cast<long>(open), static_cast<long>(create));
}

TEST(StoreFailures, DamagedStoreGivesARegistryStatus) {
  struct Case {
    const char* what;
    bool populate;
    long offset;  // where garbage overwrites the file; -1 replaces the whole file
    std::vector<LSTATUS> allowed;
  };
  // Damage may show as either of two statuses, and the open and the create are each checked
  // against the list, so they need not agree.
  const Case cases[] = {
      {"not a database", false, -1, {ERROR_BADDB}},
      {"damaged pages", true, 4096, {ERROR_REGISTRY_CORRUPT, ERROR_BADDB}},
      {"damaged header", true, 0, {ERROR_BADDB, ERROR_REGISTRY_CORRUPT}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    racktest::TempRoot root;
    if (c.populate) Populate();
    if (c.offset < 0) {
      // No store was made in this case: the stream creates the file with 8192 bytes that are no
      // database.
      std::ofstream(DbPath(), std::ios::binary) << std::string(8192, 'x');
    } else {
      // Opening for both reading and writing keeps the existing content, so only the chosen range
      // changes. The stream closes at the end of this block, which flushes the garbage before the
      // child starts.
      std::fstream f(DbPath(), std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(c.offset);
      // At offset 0 only the 100 bytes of the SQLite header are overwritten. At 4096 the garbage
      // is 16384 bytes long and covers bytes 4096 to 20479, leaving the header whole.
      f << std::string(c.offset == 0 ? 100 : 4096 * 4, '\xff');
    }
    // In a child, so every case opens its connection afresh.
    std::string output;
    ASSERT_EQ(0, storetest::RunChild("StoreFailChild.DISABLED_Probe", "probe", {}, 60000, &output))
        << output;
    long open = -1, create = -1;
    // The child's output also holds googletest's own lines, so the statuses are searched for, and
    // both numbers must parse.
    size_t at = output.find("open=");
    ASSERT_NE(std::string::npos, at) << output;
    ASSERT_EQ(2, std::sscanf(output.c_str() + at, "open=%ld create=%ld", &open, &create)) << output;
    EXPECT_NE(c.allowed.end(), std::find(c.allowed.begin(), c.allowed.end(), open)) << output;
    EXPECT_NE(c.allowed.end(), std::find(c.allowed.begin(), c.allowed.end(), create)) << output;
  }
}

TEST(StoreFailures, StoreOutOfReachIsAccessDenied) {
  racktest::TempRoot root;
  Populate();
  std::vector<std::string> env;
  if (::geteuid() == 0) {
    env.push_back("STORE_DROP_TO_NOBODY=1");  // root passes every mode check
  } else {
    // Done after Populate, which has to write. The file stays readable to its owner, yet the open
    // is expected to be denied as well as the create.
    ASSERT_EQ(0, ::chmod(DbPath().c_str(), 0400));
  }
  std::string output;
  ASSERT_EQ(0, storetest::RunChild("StoreFailChild.DISABLED_Probe", "probe", env, 60000, &output))
      << output;
  // 5 is ERROR_ACCESS_DENIED.
  EXPECT_NE(std::string::npos, output.find("open=5 create=5")) << output;
}

// SYSTEM\\Config holding value = {byte}, committed.
void MakeConfig(const char* value, BYTE byte) {
  Key k;
  ASSERT_EQ(ERROR_SUCCESS,
            storetest::CreateKey(HKEY_LOCAL_MACHINE, "SYSTEM\\Config", false, k.out()));
  ASSERT_EQ(ERROR_SUCCESS, storetest::SetBinary(k.h, value, {byte}));
  // The close is checked because the commit happens there: a failed commit shows in its status,
  // not in that of the write. Callers wrap this function in ASSERT_NO_FATAL_FAILURE, since an
  // ASSERT in here would not stop them.
  ASSERT_EQ(ERROR_SUCCESS, k.close());
}

TEST(StoreFailures, StoreLockedTooLongFailsTheWriteAndKeepsReads) {
  ::setenv("RACKAGENT_STORE_BUSY_MS", "100", 1);
  racktest::TempRoot root;
  ASSERT_NO_FATAL_FAILURE(MakeConfig("Before", 1));
  Key k;

  sqlite3* other = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open(DbPath().c_str(), &other));
  // BEGIN IMMEDIATE takes SQLite's write lock at once, without waiting for a first write, and
  // still lets other connections read.
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr));
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyA(HKEY_LOCAL_MACHINE, "SYSTEM\\Config", k.out()));
  EXPECT_EQ(ERROR_REGISTRY_IO_FAILED, storetest::SetBinary(k.h, "During", {2}));
  LSTATUS s;
  // The failed write must leave the key usable: the same handle still reads the committed value,
  // and writes again once the lock is gone.
  EXPECT_EQ((std::vector<BYTE>{1}), Query(k.h, "Before", &s));
  EXPECT_EQ(ERROR_SUCCESS, s);
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr));
  sqlite3_close(other);
  EXPECT_EQ(ERROR_SUCCESS, storetest::SetBinary(k.h, "After", {3}));
  EXPECT_EQ(ERROR_SUCCESS, k.close());
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyA(HKEY_LOCAL_MACHINE, "SYSTEM\\Config", k.out()));
  // During is missing from the list, so the refused write was not kept for later.
  EXPECT_EQ((std::vector<std::string>{"Before", "After"}), storetest::ValueNames(k.h));
  ::unsetenv("RACKAGENT_STORE_BUSY_MS");
}

// A unit whose commit fails keeps none of its changes, says so when its last key closes,
// and leaves nothing believed written: the same bytes set again are written.
TEST(StoreFailures, AFailedCommitKeepsNothingAndTheSameBytesAreWrittenAgain) {
  racktest::TempRoot root;
  ASSERT_NO_FATAL_FAILURE(MakeConfig("V", 1));
  Key k;
  auto read = [] {
    Key r;
    LSTATUS s = RegOpenKeyA(HKEY_LOCAL_MACHINE, "SYSTEM\\Config", r.out());
    // Query puts its own status into s, so the one check below covers both the open and the read.
    std::vector<BYTE> data = s == ERROR_SUCCESS ? Query(r.h, "V", &s) : std::vector<BYTE>();
    EXPECT_EQ(ERROR_SUCCESS, s);
    return data;
  };
  // Makes one commit fail with 1016, which is ERROR_REGISTRY_IO_FAILED. Both writes below still
  // succeed, because the commit waits for the close.
  ASSERT_TRUE(rackplat::FailPointsSet("StoreCommit=1016x1"));
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyA(HKEY_LOCAL_MACHINE, "SYSTEM\\Config", k.out()));
  EXPECT_EQ(ERROR_SUCCESS, storetest::SetBinary(k.h, "V", {2}));
  EXPECT_EQ(ERROR_SUCCESS, storetest::SetBinary(k.h, "W", {2}));
  EXPECT_EQ(static_cast<LSTATUS>(ERROR_REGISTRY_IO_FAILED), k.close());
  EXPECT_EQ(1u, rackplat::FailPointFired("StoreCommit"));
  rackplat::FailPointsClear();
  EXPECT_EQ((std::vector<BYTE>{1}), read());
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyA(HKEY_LOCAL_MACHINE, "SYSTEM\\Config", k.out()));
  EXPECT_EQ((std::vector<std::string>{"V"}), storetest::ValueNames(k.h));
  // These are the bytes the failed unit had set. If they were taken as already stored and the
  // write skipped, the read below would still give 1.
  EXPECT_EQ(ERROR_SUCCESS, storetest::SetBinary(k.h, "V", {2}));
  EXPECT_EQ(ERROR_SUCCESS, k.close());
  EXPECT_EQ((std::vector<BYTE>{2}), read());
}

TEST(StoreFailures, FailPointsFireByCallAndPath) {
  racktest::TempRoot root;
  Key system, area, other, rack;
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyA(HKEY_LOCAL_MACHINE, "SYSTEM", system.out()));
  ASSERT_EQ(ERROR_SUCCESS, storetest::CreateKey(system.h, "OrvaneServer\\Rack\\CommonEnclosure",
                                                true, area.out()));
  ASSERT_EQ(ERROR_SUCCESS,
            storetest::CreateKey(system.h, "OrvaneServer\\Rack\\Asset", true, other.out()));
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyA(system.h, "OrvaneServer\\Rack", rack.out()));
  ASSERT_EQ(ERROR_SUCCESS, storetest::SetBinary(area.h, "CommonEnclosure000", {1}));
  ASSERT_EQ(ERROR_SUCCESS, storetest::SetBinary(other.h, "Asset000", {1}));

  HKEY out = nullptr;
  DWORD size = 0;
  char name[64];
  // Each case runs hit, which the fail point must catch, and then miss, which must pass it and
  // really do its work.
  struct Case {
    const char* point;
    const char* spec;
    std::function<LSTATUS()> hit;
    std::function<LSTATUS()> miss;  // the same call on another path
    LSTATUS status;
  };
  // Paths in a spec start below HKEY_LOCAL_MACHINE, even when the call names a key relative to
  // system.h. Value calls add the value's name, while enumerations match the key being listed. The
  // order of cases matters: the miss of RegSetValue stores CommonEnclosure002, which RegEnumValue
  // later finds after CommonEnclosure000 is deleted, and the miss of RegDeleteKey removes the
  // CommonEnclosureFan key made by that of RegCreateKey.
  const Case cases[] = {
      {"RegOpenKey", "RegOpenKey:SYSTEM\\OrvaneServer\\Rack\\CommonEnclosure=5",
       [&] { return RegOpenKeyA(system.h, "OrvaneServer\\Rack\\CommonEnclosure", &out); },
       [&] { return RegOpenKeyA(system.h, "OrvaneServer\\Rack\\Asset", &out); }, 5},
      {"RegOpenKey", "RegOpenKey:system\\*\\commonenclosure=1016",  // pattern, any case
       [&] {
         return RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\OrvaneServer\\Rack\\CommonEnclosure", 0,
                              KEY_READ, &out);
       },
       [&] { return RegOpenKeyA(HKEY_LOCAL_MACHINE, "SYSTEM", &out); }, 1016},
      {"RegCreateKey", "RegCreateKey:SYSTEM\\OrvaneServer\\Rack\\CommonEnclosureTemp=1015",
       [&] {
         return storetest::CreateKey(system.h, "OrvaneServer\\Rack\\CommonEnclosureTemp", true,
                                     &out);
       },
       [&] {
         return storetest::CreateKey(system.h, "OrvaneServer\\Rack\\CommonEnclosureFan", true,
                                     &out);
       },
       1015},
      {"RegQueryValue",
       "RegQueryValue:SYSTEM\\OrvaneServer\\Rack\\CommonEnclosure\\CommonEnclosure000=30",
       [&] {
         // With no data buffer the call only asks for the size, so a size of 0 is no error.
         size = 0;
         return RegQueryValueExA(area.h, "CommonEnclosure000", nullptr, nullptr, nullptr, &size);
       },
       [&] {
         size = 0;
         return RegQueryValueExA(other.h, "Asset000", nullptr, nullptr, nullptr, &size);
       },
       30},
      {"RegSetValue", "RegSetValue:*\\CommonEnclosure\\CommonEnclosure001=29",
       [&] { return storetest::SetBinary(area.h, "CommonEnclosure001", {1}); },
       [&] { return storetest::SetBinary(area.h, "CommonEnclosure002", {1}); }, 29},
      {"RegDeleteValue", "RegDeleteValue:*\\Asset\\Asset000=5",
       [&] { return RegDeleteValueA(other.h, "Asset000"); },
       [&] { return RegDeleteValueA(area.h, "CommonEnclosure000"); }, 5},
      {"RegDeleteKey", "RegDeleteKey:SYSTEM\\OrvaneServer\\Rack\\CommonEnclosure=5",
       [&] { return RegDeleteKeyA(system.h, "OrvaneServer\\Rack\\CommonEnclosure"); },
       [&] { return RegDeleteKeyA(system.h, "OrvaneServer\\Rack\\CommonEnclosureFan"); }, 5},
      {"RegEnumKey", "RegEnumKey:SYSTEM\\OrvaneServer\\Rack=1009",
       [&] {
         // The call replaces the buffer size with the length of the name, so it is set again
         // before each enumeration.
         size = sizeof name;
         return RegEnumKeyExA(rack.h, 0, name, &size, nullptr, nullptr, nullptr, nullptr);
       },
       [&] {
         size = sizeof name;
         return RegEnumKeyExA(system.h, 0, name, &size, nullptr, nullptr, nullptr, nullptr);
       },
       1009},
      {"RegEnumValue", "RegEnumValue:SYSTEM\\OrvaneServer\\Rack\\Asset=8",
       [&] {
         size = sizeof name;
         return RegEnumValueA(other.h, 0, name, &size, nullptr, nullptr, nullptr, nullptr);
       },
       [&] {
         size = sizeof name;
         return RegEnumValueA(area.h, 0, name, &size, nullptr, nullptr, nullptr, nullptr);
       },
       8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spec);
    ASSERT_TRUE(rackplat::FailPointsSet(c.spec));
    // Cleared so that a key handed out by a failing hit would show; afterwards only miss can have
    // filled it, and that key is closed below.
    out = nullptr;
    EXPECT_EQ(c.status, c.hit());
    EXPECT_EQ(nullptr, out);
    EXPECT_EQ(ERROR_SUCCESS, c.miss());
    if (out != nullptr) RegCloseKey(out);
    // A count of 1 after both calls shows that miss did not set off the point.
    EXPECT_EQ(1u, rackplat::FailPointFired(c.point));
    rackplat::FailPointsClear();
  }
  // Skip and times: the second matching write fails, once.
  ASSERT_TRUE(rackplat::FailPointsSet("RegSetValue:*\\Asset\\*=29@1x1"));
  // Asset000 uses up the one skipped match, Asset001 the one failure, and Asset002 passes because
  // nothing is left to fire.
  EXPECT_EQ(ERROR_SUCCESS, storetest::SetBinary(other.h, "Asset000", {1}));
  EXPECT_EQ(29, storetest::SetBinary(other.h, "Asset001", {1}));
  EXPECT_EQ(ERROR_SUCCESS, storetest::SetBinary(other.h, "Asset002", {1}));
  // Asset001 is absent, so a write stopped by a fail point stores nothing. Asset000 is there
  // because its deletion was the hit of the RegDeleteValue case, and it was written again above.
  EXPECT_EQ((std::vector<std::string>{"Asset000", "Asset002"}), storetest::ValueNames(other.h));
  rackplat::FailPointsClear();
}

}  // namespace
