// The registry calls in one process: statuses, names, sizes, volatility, deletion.
#include <sqlite3.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>

#include "store_util.h"

namespace {

using storetest::CreateKey;
using storetest::Key;
using storetest::Query;
using storetest::SetBinary;

// Each test gets a fixture and a store of its own, with SYSTEM already open. The boot id in the
// environment belongs to the whole process, so it is cleared on both sides of a test: a value left
// over would make the volatile keys of a later test belong to another boot.
class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("RACKAGENT_BOOT_ID");
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyA(HKEY_LOCAL_MACHINE, "SYSTEM", system_.out()));
  }
  void TearDown() override { ::unsetenv("RACKAGENT_BOOT_ID"); }

  racktest::TempRoot root_;
  // Declared after root_, so it is destroyed first, while the store's directory is still there. As
  // long as it is open, the thread's unit stays open as well, and other threads do not see its
  // changes.
  Key system_;
};

// The expected statuses are written as numbers, so a constant defined with the wrong value in the
// headers would be noticed too.
TEST_F(Registry, StatusesAreTheWindowsOnes) {
  Key base;
  // Creates the missing keys along the path as well. Parent ends up with one subkey and no values,
  // since Eight is set on Child, and the enumeration cases below count on that.
  ASSERT_EQ(ERROR_SUCCESS, CreateKey(system_.h, "Test\\Parent\\Child", false, base.out()));
  Key parent;
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyA(system_.h, "Test\\Parent", parent.out()));
  ASSERT_EQ(ERROR_SUCCESS, SetBinary(base.h, "Eight", {1, 2, 3, 4, 5, 6, 7, 8}));
  Key vol;
  ASSERT_EQ(ERROR_SUCCESS, CreateKey(system_.h, "Test\\Vol", true, vol.out()));
  Key readOnly;
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(system_.h, "Test\\Parent", 0, KEY_READ, readOnly.out()));
  // A number that no open call in this test returned.
  HKEY bogus = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x7777));

  struct Case {
    const char* what;
    // The calls capture by reference and share size, out and name. Those that pass a size as input
    // set it first, because an earlier call may have overwritten it.
    std::function<LSTATUS()> call;
    LSTATUS expected;
  };
  BYTE four[4];
  DWORD size = 0;
  HKEY out = nullptr;
  // Eight characters have room for "Child" and its terminator, so the enumeration cases fail for
  // the reason they name and not for lack of space.
  char name[8];
  // 2 is not found, 5 access denied, 6 invalid handle, 87 invalid parameter, 161 bad path, 234
  // more data, 259 no more items and 1021 child must be volatile. The cases share one set of keys:
  // the refused delete of Test\Parent must really leave it in place, or the enumerations after it
  // would fail as well.
  const Case cases[] = {
      {"missing key", [&] { return RegOpenKeyA(system_.h, "Test\\Nope", &out); }, 2},
      {"missing value",
       [&] {
         size = 4;
         return RegQueryValueExA(base.h, "Nope", nullptr, nullptr, four, &size);
       },
       2},
      {"short buffer",
       [&] {
         // Room for four of the eight bytes stored.
         size = 4;
         return RegQueryValueExA(base.h, "Eight", nullptr, nullptr, four, &size);
       },
       234},
      {"delete missing value", [&] { return RegDeleteValueA(base.h, "Nope"); }, 2},
      {"delete missing key", [&] { return RegDeleteKeyA(system_.h, "Test\\Nope"); }, 2},
      {"delete key with subkeys", [&] { return RegDeleteKeyA(system_.h, "Test\\Parent"); }, 5},
      {"delete SYSTEM", [&] { return RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SYSTEM"); }, 5},
      {"stable child of volatile", [&] { return CreateKey(vol.h, "Stable", false, &out); }, 1021},
      {"RegCreateKeyA below volatile", [&] { return RegCreateKeyA(vol.h, "Stable", &out); }, 1021},
      {"enumerate past the end",
       [&] {
         // Child is at index 0, so index 1 is the first one past the end.
         size = sizeof name;
         return RegEnumKeyExA(parent.h, 1, name, &size, nullptr, nullptr, nullptr, nullptr);
       },
       259},
      {"value names past the end",
       [&] {
         size = sizeof name;
         return RegEnumValueA(parent.h, 0, name, &size, nullptr, nullptr, nullptr, nullptr);
       },
       259},
      {"subkey name too long for buffer",
       [&] {
         // "Child" needs six characters with its terminator, so three are too few.
         size = 3;
         return RegEnumKeyExA(parent.h, 0, name, &size, nullptr, nullptr, nullptr, nullptr);
       },
       234},
      {"leading backslash", [&] { return RegOpenKeyA(system_.h, "\\Test", &out); }, 161},
      {"empty name in path", [&] { return RegCreateKeyA(system_.h, "Test\\\\X", &out); }, 161},
      {"no result pointer", [&] { return RegOpenKeyA(system_.h, "Test", nullptr); }, 87},
      {"unknown create option",
       [&] {
         return RegCreateKeyExA(system_.h, "Test", 0, nullptr, 4, KEY_ALL_ACCESS, nullptr, &out,
                                nullptr);
       },
       87},
      {"value name over 16383 characters",
       [&] { return SetBinary(base.h, std::string(16384, 'v').c_str(), {1}); }, 87},
      {"write through a read-only handle", [&] { return SetBinary(readOnly.h, "X", {1}); }, 5},
      {"invalid handle: open", [&] { return RegOpenKeyA(bogus, "X", &out); }, 6},
      {"invalid handle: create", [&] { return RegCreateKeyA(bogus, "X", &out); }, 6},
      {"invalid handle: query",
       [&] { return RegQueryValueExA(bogus, "X", nullptr, nullptr, nullptr, &size); }, 6},
      {"invalid handle: set", [&] { return SetBinary(bogus, "X", {1}); }, 6},
      {"invalid handle: delete value", [&] { return RegDeleteValueA(bogus, "X"); }, 6},
      {"invalid handle: delete key", [&] { return RegDeleteKeyA(bogus, "X"); }, 6},
      {"invalid handle: enum key",
       [&] {
         size = sizeof name;
         return RegEnumKeyExA(bogus, 0, name, &size, nullptr, nullptr, nullptr, nullptr);
       },
       6},
      {"invalid handle: enum value",
       [&] {
         size = sizeof name;
         return RegEnumValueA(bogus, 0, name, &size, nullptr, nullptr, nullptr, nullptr);
       },
       6},
      {"invalid handle: close", [&] { return RegCloseKey(bogus); }, 6},
      {"closing a predefined key", [&] { return RegCloseKey(HKEY_LOCAL_MACHINE); }, 0},
  };
  for (const auto& c : cases) {
    // Reset before each case, so a handle stored by a failing call cannot hide behind an earlier
    // one. The closing case, which succeeds, does not use out and passes the check as well.
    out = nullptr;
    EXPECT_EQ(c.expected, c.call()) << c.what;
    EXPECT_EQ(nullptr, out) << c.what << ": no handle on failure";
  }
}

// A value name of the registry's longest length is kept and enumerates in a buffer of
// that length and its terminator; a longer one is refused and leaves nothing behind.
TEST_F(Registry, ValueNamesUpToTheLimitAreKept) {
  Key k;
  ASSERT_EQ(ERROR_SUCCESS, CreateKey(system_.h, "Test\\Long", false, k.out()));
  const std::string longest(16383, 'n');
  ASSERT_EQ(ERROR_SUCCESS, SetBinary(k.h, longest.c_str(), {1}));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, SetBinary(k.h, (longest + "n").c_str(), {2}));
  // 16383 characters and the terminator, so the name fits with nothing to spare.
  std::vector<char> name(16384);
  // Going in, the size counts the whole buffer with room for the terminator; coming out, it is the
  // length of the name without it. That is why it is set again before the second call.
  DWORD size = static_cast<DWORD>(name.size());
  ASSERT_EQ(ERROR_SUCCESS,
            RegEnumValueA(k.h, 0, name.data(), &size, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(longest, std::string(name.data(), size));
  size = static_cast<DWORD>(name.size());
  // Nothing at index 1 means that the refused name did not leave a second value.
  EXPECT_EQ(ERROR_NO_MORE_ITEMS,
            RegEnumValueA(k.h, 1, name.data(), &size, nullptr, nullptr, nullptr, nullptr));
}

TEST_F(Registry, NamesCompareCaseInsensitivelyAndKeepTheirSpelling) {
  Key a;
  DWORD disposition = 0;
  ASSERT_EQ(ERROR_SUCCESS, CreateKey(system_.h, "OrvaneServer\\Rack\\CommonEnclosure", true,
                                     a.out(), &disposition));
  EXPECT_EQ(REG_CREATED_NEW_KEY, disposition);
  // The same path in other letter case has to open the existing key, and the disposition is what
  // tells that from a second key beside it.
  Key b;
  ASSERT_EQ(ERROR_SUCCESS, CreateKey(system_.h, "orvaneserver\\RACK\\commonenclosure", true,
                                     b.out(), &disposition));
  EXPECT_EQ(REG_OPENED_EXISTING_KEY, disposition);
  Key c;
  // One backslash at the end of a path is accepted, while one at the start is refused with status
  // 161 in the test above.
  ASSERT_EQ(ERROR_SUCCESS,
            RegOpenKeyA(HKEY_LOCAL_MACHINE, "system\\OrvaneServer\\rack\\", c.out()));
  EXPECT_EQ(std::vector<std::string>{"CommonEnclosure"}, storetest::SubkeyNames(c.h));

  ASSERT_EQ(ERROR_SUCCESS, SetBinary(a.h, "CommonEnclosure000", {1, 2}));
  // Written through the other handle and in another spelling, with a different length, so reading
  // it back through a shows that both handles and both names reach one value.
  ASSERT_EQ(ERROR_SUCCESS, SetBinary(b.h, "COMMONENCLOSURE000", {3, 4, 5}));
  LSTATUS s;
  EXPECT_EQ((std::vector<BYTE>{3, 4, 5}), Query(a.h, "commonenclosure000", &s));
  EXPECT_EQ(ERROR_SUCCESS, s);
  // One value, under the name it was first written with.
  EXPECT_EQ(std::vector<std::string>{"CommonEnclosure000"}, storetest::ValueNames(a.h));
  EXPECT_EQ(ERROR_SUCCESS, RegDeleteValueA(a.h, "commonENCLOSURE000"));
  EXPECT_TRUE(storetest::ValueNames(a.h).empty());
}

TEST_F(Registry, QueryReportsTypeAndSize) {
  Key k;
  ASSERT_EQ(ERROR_SUCCESS, CreateKey(system_.h, "Test", false, k.out()));
  // 30000 is 0x7530, little-endian, padded to eight bytes.
  const BYTE eight[8] = {0x30, 0x75, 0, 0, 0, 0, 0, 0};
  ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(k.h, "Timeout", 0, REG_BINARY, eight, 8));
  // A REG_DWORD without data: the type is kept as given and is not checked against the size.
  ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(k.h, "Empty", 0, REG_DWORD, nullptr, 0));

  struct Case {
    const char* name;
    bool withData;
    DWORD bufferSize;
    LSTATUS status;
    DWORD type;
    DWORD sizeAfter;
  };
  // For a missing value neither output is touched: the type keeps its marker 0xEEEE and the size
  // stays 4. For a short buffer both are filled in, so a caller learns the 8 bytes it needs from
  // the failed call.
  const Case cases[] = {
      {"Timeout", true, 4, ERROR_MORE_DATA, REG_BINARY, 8},  // a 4-byte read of an 8-byte value
      {"Timeout", true, 7, ERROR_MORE_DATA, REG_BINARY, 8},
      {"Timeout", true, 8, ERROR_SUCCESS, REG_BINARY, 8},
      {"Timeout", true, 64, ERROR_SUCCESS, REG_BINARY, 8},
      {"Timeout", false, 0, ERROR_SUCCESS, REG_BINARY, 8},  // null data: the size only
      {"Empty", true, 4, ERROR_SUCCESS, REG_DWORD, 0},
      {"Missing", true, 4, ERROR_FILE_NOT_FOUND, 0xEEEE, 4},
  };
  for (const auto& c : cases) {
    BYTE buffer[64];
    // The pattern makes a write outside the expected range visible.
    std::memset(buffer, 0xAA, sizeof buffer);
    DWORD type = 0xEEEE;
    DWORD size = c.bufferSize;
    LSTATUS s = RegQueryValueExA(k.h, c.name, nullptr, &type, c.withData ? buffer : nullptr, &size);
    SCOPED_TRACE(std::string(c.name) + " buffer " + std::to_string(c.bufferSize));
    EXPECT_EQ(c.status, s);
    EXPECT_EQ(c.type, type);
    EXPECT_EQ(c.sizeAfter, size);
    // The size now holds what was written, so buffer[size] is the first byte that must be
    // untouched: index 8 for Timeout, even when 64 bytes were offered. For Empty the comparison
    // covers no bytes and index 0 is checked.
    if (s == ERROR_SUCCESS && c.withData) {
      EXPECT_EQ(0, std::memcmp(buffer, eight, size));
      EXPECT_EQ(0xAA, buffer[size]) << "nothing written past the value";
    }
    // On a short buffer only the bytes past the stated length are checked, here index 4 or 7. What
    // the call leaves inside the buffer is not part of the test.
    if (s == ERROR_MORE_DATA) {
      EXPECT_EQ(0xAA, buffer[c.bufferSize]);
    }
  }
  // The default value (null or empty name) is a value like any other.
  ASSERT_EQ(ERROR_SUCCESS,
            RegSetValueExA(k.h, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>("x"), 2));
  LSTATUS s;
  DWORD type = 0;
  // Set under a null name and read under an empty one, so the two have to mean the same value. The
  // 2 bytes are the letter and its terminator.
  EXPECT_EQ(2u, Query(k.h, "", &s, &type).size());
  EXPECT_EQ(static_cast<DWORD>(REG_SZ), type);
}

TEST_F(Registry, EnumerationGivesNamesTypesAndData) {
  Key k;
  ASSERT_EQ(ERROR_SUCCESS, CreateKey(system_.h, "Test", false, k.out()));
  for (const char* sub : {"beta", "Alpha", "gamma"}) {
    Key child;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyA(k.h, sub, child.out()));
  }
  // Subkeys come sorted without regard to case; values in the order they were created.
  EXPECT_EQ((std::vector<std::string>{"Alpha", "beta", "gamma"}), storetest::SubkeyNames(k.h));
  ASSERT_EQ(ERROR_SUCCESS, SetBinary(k.h, "Zed", {9, 9, 9}));
  ASSERT_EQ(ERROR_SUCCESS, SetBinary(k.h, "Ant", {1}));
  ASSERT_EQ(ERROR_SUCCESS, SetBinary(k.h, "zed", {7}));  // rewrites in place
  // The second write to zed keeps both the place and the first spelling of Zed. A delete followed
  // by an insert would have moved it behind Ant.
  EXPECT_EQ((std::vector<std::string>{"Zed", "Ant"}), storetest::ValueNames(k.h));

  char name[16];
  DWORD nameSize = sizeof name, type = 0, dataSize = 0;
  BYTE data[4];
  // Data too small: ERROR_MORE_DATA with the size needed.
  ASSERT_EQ(ERROR_SUCCESS, SetBinary(k.h, "Ant", {1, 2, 3, 4, 5, 6}));
  // Four bytes are offered for the six just stored in Ant, which is at index 1.
  dataSize = sizeof data;
  EXPECT_EQ(ERROR_MORE_DATA,
            RegEnumValueA(k.h, 1, name, &nameSize, nullptr, &type, data, &dataSize));
  EXPECT_EQ(6u, dataSize);
  // Both sizes are outputs of the call before and have to be set again before the next.
  nameSize = sizeof name;
  dataSize = 0;
  // With null data the call succeeds and gives the size alone, which is 1 because the rewrite of
  // Zed replaced three bytes by one.
  EXPECT_EQ(ERROR_SUCCESS,
            RegEnumValueA(k.h, 0, name, &nameSize, nullptr, &type, nullptr, &dataSize));
  EXPECT_STREQ("Zed", name);
  EXPECT_EQ(3u, nameSize);
  EXPECT_EQ(static_cast<DWORD>(REG_BINARY), type);
  EXPECT_EQ(1u, dataSize);
  FILETIME written{};
  nameSize = sizeof name;
  EXPECT_EQ(ERROR_SUCCESS,
            RegEnumKeyExA(k.h, 0, name, &nameSize, nullptr, nullptr, nullptr, &written));
  // A FILETIME counts steps of 100 nanoseconds from 1601, and its high half is zero only for the
  // first seven minutes or so.
  EXPECT_NE(0u, written.dwHighDateTime) << "a write time after 1601";
}

// Within one unit an enumeration by index meets the thread's own changes at once, and
// the children it lists are those of the boot id of each call.
TEST_F(Registry, AnEnumerationMeetsTheThreadsOwnChanges) {
  ::setenv("RACKAGENT_BOOT_ID", "boot-one", 1);
  Key k;
  ASSERT_EQ(ERROR_SUCCESS, CreateKey(system_.h, "Test", false, k.out()));
  for (const char* name : {"A", "B", "C"}) ASSERT_EQ(ERROR_SUCCESS, SetBinary(k.h, name, {1}));
  Key other;
  ASSERT_EQ(ERROR_SUCCESS, CreateKey(system_.h, "Other", false, other.out()));
  ASSERT_EQ(ERROR_SUCCESS, SetBinary(other.h, "O", {1}));
  // Gives an empty string when the call fails, so the status in s tells the end of the list from a
  // name. Without a key it reads from k.
  auto valueAt = [&](DWORD index, LSTATUS* s, HKEY key = nullptr) {
    char name[16];
    DWORD size = sizeof name;
    *s = RegEnumValueA(key != nullptr ? key : k.h, index, name, &size, nullptr, nullptr, nullptr,
                       nullptr);
    return *s == ERROR_SUCCESS ? std::string(name, size) : std::string();
  };
  auto childAt = [&](DWORD index, LSTATUS* s) {
    char name[16];
    DWORD size = sizeof name;
    *s = RegEnumKeyExA(k.h, index, name, &size, nullptr, nullptr, nullptr, nullptr);
    return *s == ERROR_SUCCESS ? std::string(name, size) : std::string();
  };
  LSTATUS s;
  EXPECT_EQ("A", valueAt(0, &s));
  // Placed between index 0 and index 1 of k, so a position remembered for one key must not be used
  // for the other.
  EXPECT_EQ("O", valueAt(0, &s, other.h)) << "each key lists its own";
  EXPECT_EQ("B", valueAt(1, &s));
  ASSERT_EQ(ERROR_SUCCESS, RegDeleteValueA(k.h, "B"));
  // With B gone the later values move up: C goes from index 2 to 1, and D, added next, takes index
  // 2.
  EXPECT_EQ("C", valueAt(1, &s));
  ASSERT_EQ(ERROR_SUCCESS, SetBinary(k.h, "D", {2}));
  EXPECT_EQ("D", valueAt(2, &s));
  valueAt(3, &s);
  EXPECT_EQ(ERROR_NO_MORE_ITEMS, s);

  for (const char* sub : {"x", "y"}) {
    Key child;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyA(k.h, sub, child.out()));
  }
  EXPECT_EQ("x", childAt(0, &s));
  {
    Key child;
    ASSERT_EQ(ERROR_SUCCESS, CreateKey(k.h, "w", true, child.out()));
  }
  // The new volatile key sorts before the others, so the list is now w, x, y and what was at index
  // 0 has moved to 1.
  EXPECT_EQ("w", childAt(0, &s));
  EXPECT_EQ("y", childAt(2, &s));
  ::setenv("RACKAGENT_BOOT_ID", "boot-two", 1);  // w belongs to the boot before
  // The same handle and the same unit now list x and y only. The boot id is read afresh at the
  // call, not remembered from the time the key was opened.
  EXPECT_EQ("x", childAt(0, &s));
  childAt(2, &s);
  EXPECT_EQ(ERROR_NO_MORE_ITEMS, s);
  ASSERT_EQ(ERROR_SUCCESS, RegDeleteKeyA(k.h, "x"));
  // y was at index 2 before the change of boot id, then at 1, and is at 0 now that x is deleted.
  EXPECT_EQ("y", childAt(0, &s));
}

// A reboot is played by changing the boot id in the environment. system_ stays open throughout,
// and since SYSTEM is stable its handle works before and after.
TEST_F(Registry, VolatileKeysAreGoneAfterARebootAndStableOnesStay) {
  ::setenv("RACKAGENT_BOOT_ID", "boot-one", 1);
  {
    Key vol, stable, nested;
    // OrvaneServer does not exist yet and is created on the way, as a volatile key too: after the
    // reboot the list of SYSTEM holds nothing but Config.
    ASSERT_EQ(ERROR_SUCCESS, CreateKey(system_.h, "OrvaneServer\\Rack", true, vol.out()));
    ASSERT_EQ(ERROR_SUCCESS, CreateKey(vol.h, "Asset", true, nested.out()));
    ASSERT_EQ(ERROR_SUCCESS, SetBinary(nested.h, "Asset000", {1, 2, 3}));
    ASSERT_EQ(ERROR_SUCCESS, CreateKey(system_.h, "Config", false, stable.out()));
    ASSERT_EQ(ERROR_SUCCESS, SetBinary(stable.h, "Timeout", {0x30, 0x75, 0, 0}));
    bool isVolatile = false;
    EXPECT_EQ(ERROR_SUCCESS, rackplat::RegKeyIsVolatile(nested.h, &isVolatile));
    EXPECT_TRUE(isVolatile);
    EXPECT_EQ(ERROR_SUCCESS, rackplat::RegKeyIsVolatile(stable.h, &isVolatile));
    EXPECT_FALSE(isVolatile);
  }
  // Same boot, another open: still there.
  {
    Key k;
    EXPECT_EQ(ERROR_SUCCESS, RegOpenKeyA(system_.h, "OrvaneServer\\Rack\\Asset", k.out()));
  }
  ::setenv("RACKAGENT_BOOT_ID", "boot-two", 1);
  Key gone;
  // A volatile key of an earlier boot counts as not found, not as deleted.
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegOpenKeyA(system_.h, "OrvaneServer\\Rack", gone.out()));
  EXPECT_EQ((std::vector<std::string>{"Config"}), storetest::SubkeyNames(system_.h));
  Key stable;
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyA(system_.h, "Config", stable.out()));
  LSTATUS s;
  EXPECT_EQ((std::vector<BYTE>{0x30, 0x75, 0, 0}), Query(stable.h, "Timeout", &s));

  // Created again at the next start: new and empty.
  DWORD disposition = 0;
  Key again;
  ASSERT_EQ(ERROR_SUCCESS,
            CreateKey(system_.h, "OrvaneServer\\Rack\\Asset", true, again.out(), &disposition));
  // It has to be reported as new, and the value Asset000 of the earlier boot must not come back
  // with it.
  EXPECT_EQ(REG_CREATED_NEW_KEY, disposition);
  EXPECT_TRUE(storetest::ValueNames(again.h).empty());
}

TEST_F(Registry, VolatileParentTakesOnlyVolatileChildren) {
  Key vol;
  ASSERT_EQ(ERROR_SUCCESS, CreateKey(system_.h, "Vol", true, vol.out()));
  HKEY out = nullptr;
  // Neither A nor B exists, so the refusal has to come before A is made; the check for an empty
  // list below would find it.
  EXPECT_EQ(ERROR_CHILD_MUST_BE_VOLATILE, CreateKey(vol.h, "A\\B", false, &out));
  // The rule holds for a volatile key met inside the path too, not only for the handle the path
  // starts from.
  EXPECT_EQ(ERROR_CHILD_MUST_BE_VOLATILE, CreateKey(system_.h, "Vol\\A", false, &out));
  EXPECT_TRUE(storetest::SubkeyNames(vol.h).empty()) << "nothing half-created";
  Key child;
  ASSERT_EQ(ERROR_SUCCESS, CreateKey(vol.h, "A\\B", true, child.out()));
  // An existing volatile child opens whatever the options say.
  Key again;
  DWORD disposition = 0;
  // Both keys are there already, so no new stable key would come into being and the rule has
  // nothing to refuse.
  EXPECT_EQ(ERROR_SUCCESS, CreateKey(vol.h, "A\\B", false, again.out(), &disposition));
  EXPECT_EQ(REG_OPENED_EXISTING_KEY, disposition);
  // A stable parent may take a volatile child.
  Key stable, volUnderStable;
  ASSERT_EQ(ERROR_SUCCESS, CreateKey(system_.h, "Stable", false, stable.out()));
  EXPECT_EQ(ERROR_SUCCESS, CreateKey(stable.h, "V", true, volUnderStable.out()));
}

TEST_F(Registry, DeleteRefusesAKeyWithSubkeysAndTakesItsValues) {
  Key area, child;
  ASSERT_EQ(ERROR_SUCCESS, CreateKey(system_.h, "Area", true, area.out()));
  ASSERT_EQ(ERROR_SUCCESS, SetBinary(area.h, "V000", {1}));
  ASSERT_EQ(ERROR_SUCCESS, CreateKey(area.h, "Child", true, child.out()));
  // Refused because of Child. Area's own value is no obstacle, as the successful delete further
  // down takes it along.
  EXPECT_EQ(ERROR_ACCESS_DENIED, RegDeleteKeyA(system_.h, "Area"));
  LSTATUS s;
  Query(area.h, "V000", &s);
  EXPECT_EQ(ERROR_SUCCESS, s) << "a refused delete keeps everything";

  // The child has to go first. Its path is given in another spelling, which reaches it all the
  // same.
  EXPECT_EQ(ERROR_SUCCESS, RegDeleteKeyA(system_.h, "AREA\\child"));
  EXPECT_EQ(ERROR_SUCCESS, RegDeleteKeyA(system_.h, "Area"));
  // Handles to the deleted key report it; a re-created key of that name is a new key.
  Query(area.h, "V000", &s);
  // A handle to a deleted key is still a handle, so the status differs both from that of an
  // invalid handle and from that of a missing value.
  EXPECT_EQ(ERROR_KEY_DELETED, s);
  EXPECT_EQ(ERROR_KEY_DELETED, SetBinary(area.h, "V001", {2}));
  EXPECT_EQ(ERROR_KEY_DELETED, SetBinary(child.h, "V", {2}));
  // The row the deleted value had may now hold another key's value: a set through the
  // old handle of the value this connection knew must not land there.
  Key other;
  ASSERT_EQ(ERROR_SUCCESS, CreateKey(system_.h, "Other", true, other.out()));
  ASSERT_EQ(ERROR_SUCCESS, SetBinary(other.h, "W000", {5}));
  EXPECT_EQ(ERROR_KEY_DELETED, SetBinary(area.h, "V000", {7}));
  EXPECT_EQ((std::vector<BYTE>{5}), Query(other.h, "W000", &s));
  HKEY out = nullptr;
  // Creating a subkey is refused as well, so nothing can be hung below a key that is gone.
  EXPECT_EQ(ERROR_KEY_DELETED, CreateKey(area.h, "Sub", true, &out));
  Key fresh;
  // area is still open here while a second key of the same name comes into being. The handle
  // belongs to the key it was opened on, not to the name.
  ASSERT_EQ(ERROR_SUCCESS, CreateKey(system_.h, "Area", true, fresh.out()));
  EXPECT_TRUE(storetest::ValueNames(fresh.h).empty());
  Query(area.h, "V000", &s);
  EXPECT_EQ(ERROR_KEY_DELETED, s) << "the old handle does not reach the new key";
}

TEST_F(Registry, HandlesWorkAcrossThreadsAndAfterTheirThreadEnds) {
  Key k;
  ASSERT_EQ(ERROR_SUCCESS, CreateKey(system_.h, "Test", false, k.out()));
  // Until its outermost key closes, this thread's unit is its own.
  ASSERT_EQ(ERROR_SUCCESS, system_.close());
  ASSERT_EQ(ERROR_SUCCESS, k.close());
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyA(HKEY_LOCAL_MACHINE, "SYSTEM\\Test", k.out()));
  // A plain handle and not a Key, so that nothing closes it when the thread's function returns.
  HKEY fromThread = nullptr;
  std::thread t([&] {
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyA(HKEY_LOCAL_MACHINE, "SYSTEM\\Test", &fromThread));
    ASSERT_EQ(ERROR_SUCCESS, SetBinary(fromThread, "FromThread", {1}));
  });
  // Joining also makes it correct to read fromThread here, which the other thread wrote without a
  // lock.
  t.join();
  // The thread's unit ended with the thread; its handle stays usable here.
  LSTATUS s;
  // k was opened before the thread wrote, so an open handle has to see what another thread has
  // added since.
  EXPECT_EQ((std::vector<BYTE>{1}), Query(k.h, "FromThread", &s));
  // The handle came from a thread that no longer exists, so neither its use nor its closing may
  // depend on the thread that opened it.
  EXPECT_EQ(ERROR_SUCCESS, SetBinary(fromThread, "FromMain", {2}));
  EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(fromThread));
  EXPECT_EQ(ERROR_INVALID_HANDLE, RegCloseKey(fromThread)) << "closed once only";
}

// Every key that a unit changes something under takes the time of that change, however
// many keys the unit touches.
TEST(RegistryWriteTimes, EveryKeyAUnitChangesTakesItsWriteTime) {
  racktest::TempRoot root;
  constexpr int kKeys = 40;
  // Names run from K100 to K139. Starting at 100 keeps them equally long, so their sorted order is
  // also the order of their numbers.
  auto name = [](int i) { return "K" + std::to_string(100 + i); };
  {
    Key parent;
    // The inner braces end the lives of these keys, and with them the unit, before the second
    // connection below changes the same rows.
    ASSERT_EQ(ERROR_SUCCESS, CreateKey(HKEY_LOCAL_MACHINE, "SYSTEM\\Times", false, parent.out()));
    for (int i = 0; i < kKeys; ++i) {
      Key k;
      ASSERT_EQ(ERROR_SUCCESS, CreateKey(parent.h, name(i).c_str(), false, k.out()));
    }
  }
  // Every write time back to 1601, from another connection.
  sqlite3* db = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open((root.path() + "/system.db").c_str(), &db));
  // With all write times at zero, a later time can only come from the changes made after this
  // point.
  EXPECT_EQ(SQLITE_OK,
            sqlite3_exec(db, "UPDATE reg_keys SET written = 0", nullptr, nullptr, nullptr));
  sqlite3_close(db);
  {
    Key parent;  // one unit for every change below
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyA(HKEY_LOCAL_MACHINE, "SYSTEM\\Times", parent.out()));
    for (int i = 0; i < kKeys; ++i) {
      // Opened and closed again in each round, but parent stays open around the loop, so closing k
      // does not end the unit.
      Key k;
      ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyA(parent.h, name(i).c_str(), k.out()));
      ASSERT_EQ(ERROR_SUCCESS, SetBinary(k.h, "V", {static_cast<BYTE>(i)}));
    }
  }
  Key parent;
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyA(HKEY_LOCAL_MACHINE, "SYSTEM\\Times", parent.out()));
  for (int i = 0; i < kKeys; ++i) {
    char child[256];
    DWORD size = sizeof child;
    FILETIME written{};
    // The index runs over the same forty keys, and the child's name is needed only to say which
    // one failed.
    ASSERT_EQ(ERROR_SUCCESS,
              RegEnumKeyExA(parent.h, i, child, &size, nullptr, nullptr, nullptr, &written));
    // A key the unit had lost track of would still have the zero written above, and its high half
    // would be zero.
    EXPECT_NE(0u, written.dwHighDateTime) << child;
  }
}

}  // namespace
