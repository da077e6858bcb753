// rackctl reg export/import: the JSON form, a round trip between two stores, and clear
// failures that leave the store as it was.
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "store_util.h"

namespace {

using storetest::CreateKey;
using storetest::Key;
using storetest::SetBinary;

std::string Rackctl() {
  return racktest::BinDir() + "/rackctl";
}

// The arguments come in by value, so putting the program and its --root in front leaves the
// caller's list alone. The result is what the tests compare with rackctl's exit code, and the JSON
// as well as any error text is read from output.
int RunRackctl(const std::string& root, std::vector<std::string> args, std::string* output) {
  args.insert(args.begin(), {Rackctl(), "--root", root});
  return racktest::RunProcess(args, {}, 60000, output);
}

// The stream is a temporary, so the file is flushed and closed before the path is returned and
// another process can read it at once. An existing file of that name is replaced, which lets a
// table of cases reuse one name. Binary mode keeps the bytes as given.
std::string WriteFile(const std::string& dir, const std::string& name, const std::string& text) {
  std::string path = dir + "/" + name;
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

// Builds a volatile branch, OrvaneServer\Rack, and a stable one, Config\Agent, through the
// registry calls of this process. The tests below address the result by index, so a key or value
// added here shifts what they look at. It returns void because the ASSERT macros need that.
void Fill() {
  Key system, rack, area, config;
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyA(HKEY_LOCAL_MACHINE, "SYSTEM", system.out()));
  ASSERT_EQ(ERROR_SUCCESS, CreateKey(system.h, "OrvaneServer\\Rack", true, rack.out()));
  ASSERT_EQ(ERROR_SUCCESS, CreateKey(rack.h, "CommonEnclosure", true, area.out()));
  // The factor 7 is odd, so the bytes run through all 256 values before they repeat, and 591 bytes
  // hold each value at least twice, zero included. At index 37 the product is 259, which is stored
  // as 3.
  std::vector<BYTE> record(591);
  for (size_t i = 0; i < record.size(); ++i) record[i] = static_cast<BYTE>(i * 7);
  ASSERT_EQ(ERROR_SUCCESS, SetBinary(area.h, "CommonEnclosure000", record));
  ASSERT_EQ(ERROR_SUCCESS, SetBinary(area.h, "CommonEnclosure001", {0xAB, 0x00, 0xFF}));
  // In the exported hex these bytes read 16021e000000, as 22 is 16 and 30 is 1e.
  ASSERT_EQ(ERROR_SUCCESS, SetBinary(rack.h, "MibStats", {22, 2, 30, 0, 0, 0}));
  ASSERT_EQ(ERROR_SUCCESS, CreateKey(system.h, "Config\\Agent", false, config.out()));
  // 30000 is 0x7530, so a little-endian machine stores the bytes 30 75 00 00, and the export test
  // expects exactly that hex.
  const DWORD timeout = 30000;
  ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(config.h, "Timeout", 0, REG_DWORD,
                                          reinterpret_cast<const BYTE*>(&timeout), 4));
  // The name holds quotes and a backslash, both of which JSON has to escape, so it shows whether
  // names survive the trip. The size 5 counts the four letters and one terminator.
  ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(config.h, "Name \"quoted\"\\x", 0, REG_SZ,
                                          reinterpret_cast<const BYTE*>("rack\0"), 5));
  // The default value, with an empty name, no type and no data. It has to come out as an entry of
  // its own and not be taken for a missing one.
  ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(config.h, "", 0, REG_NONE, nullptr, 0));
}

TEST(StoreRackctl, ExportImportExportGivesTheSameText) {
  // The order of these two matters: the root made last is the one the registry calls of this
  // process use. So Fill writes to first, and second stays without those keys until the import.
  racktest::TempRoot second;
  racktest::TempRoot first;  // RACKAGENT_ROOT of this process
  Fill();
  std::string exported;
  ASSERT_EQ(0, RunRackctl(first.path(), {"reg", "export", "--json"}, &exported)) << exported;

  // The whole output is parsed, so a stray message beside the JSON would make this throw and fail
  // the test.
  auto tree = nlohmann::json::parse(exported);
  EXPECT_EQ("HKEY_LOCAL_MACHINE", tree["path"]);
  EXPECT_EQ(false, tree["volatile"]);
  const auto& system = tree["subkeys"][0];
  EXPECT_EQ("HKEY_LOCAL_MACHINE\\SYSTEM", system["path"]);
  // Subkeys are listed by name, so Config is at index 0 and OrvaneServer at index 1 although Fill
  // creates them the other way round.
  const auto& config = system["subkeys"][0]["subkeys"][0];
  EXPECT_EQ("HKEY_LOCAL_MACHINE\\SYSTEM\\Config\\Agent", config["path"]);
  EXPECT_EQ(false, config["volatile"]);
  // Comparing the whole object also fails on an extra or missing member, while the order of
  // members does not matter. Type 4 is REG_DWORD. The outer parentheses keep the commas from
  // splitting the macro's arguments.
  EXPECT_EQ((nlohmann::json{{"name", "Timeout"}, {"type", 4}, {"data", "30750000"}}),
            config["values"][0]);
  const auto& rack = system["subkeys"][1]["subkeys"][0];
  EXPECT_EQ("HKEY_LOCAL_MACHINE\\SYSTEM\\OrvaneServer\\Rack", rack["path"]);
  EXPECT_EQ(true, rack["volatile"]);
  EXPECT_EQ("16021e000000", rack["values"][0]["data"]);
  EXPECT_EQ(true, rack["subkeys"][0]["volatile"]);
  // Values keep the order in which they were created, so index 1 is the three-byte record and
  // index 0 the one of 591 bytes.
  EXPECT_EQ("ab00ff", rack["subkeys"][0]["values"][1]["data"]);

  std::string file = WriteFile(first.path(), "tree.json", exported);
  std::string out;
  ASSERT_EQ(0, RunRackctl(second.path(), {"reg", "import", file}, &out)) << out;
  std::string again;
  ASSERT_EQ(0, RunRackctl(second.path(), {"reg", "export", "--json"}, &again)) << again;
  // The texts are compared, not the parsed trees, so the order of keys and values and the layout
  // have to match as well as the content.
  EXPECT_EQ(exported, again);

  // A subtree, named with or without the root and in any case, prints the stored spelling.
  std::string sub1, sub2, sub3;
  ASSERT_EQ(
      0, RunRackctl(first.path(), {"reg", "export", "--json", "SYSTEM\\OrvaneServer\\Rack"}, &sub1))
      << sub1;
  ASSERT_EQ(
      0, RunRackctl(first.path(),
                    {"reg", "export", "--json", "HKEY_LOCAL_MACHINE\\system\\orvaneserver\\RACK"},
                    &sub2));
  ASSERT_EQ(0, RunRackctl(second.path(), {"reg", "export", "--json", "SYSTEM\\OrvaneServer\\Rack"},
                          &sub3));
  EXPECT_EQ(sub1, sub2);
  EXPECT_EQ(sub1, sub3);
  // A subtree is printed just as it stands inside the full export, with its path still counted
  // from HKEY_LOCAL_MACHINE. That full path is what lets the file be imported on its own.
  EXPECT_EQ(rack, nlohmann::json::parse(sub1));

  // A subtree file imports below its own path, here through standard input.
  racktest::TempRoot third;
  std::string subFile = WriteFile(first.path(), "sub.json", sub1);
  // The shell is needed for the redirection, and the dash makes rackctl read standard input. The
  // third root has no OrvaneServer key yet, so the import has to create the parent on the way to
  // Rack.
  ASSERT_EQ(0, racktest::RunProcess(
                   {"/bin/sh", "-c",
                    Rackctl() + " --root " + third.path() + " reg import - < " + subFile},
                   {}, 60000, &out))
      << out;
  std::string fromThird;
  ASSERT_EQ(0, RunRackctl(third.path(), {"reg", "export", "--json", "SYSTEM\\OrvaneServer\\Rack"},
                          &fromThird));
  EXPECT_EQ(sub1, fromThird);
}

TEST(StoreRackctl, BadInputIsAClearFailureAndChangesNothing) {
  racktest::TempRoot root;
  Fill();
  std::string before;
  ASSERT_EQ(0, RunRackctl(root.path(), {"reg", "export", "--json"}, &before));
  const std::string good =
      R"({"path":"HKEY_LOCAL_MACHINE\\SYSTEM\\New","volatile":false,"values":[{"name":"A","type":3,"data":"00"}],"subkeys":[)";
  // Nested keys, each one level below the last, deeper than a key tree may be.
  std::string deepKeys, path = "HKEY_LOCAL_MACHINE\\\\SYSTEM";
  for (int i = 0; i < 3000; ++i) {
    path += "\\\\k";
    deepKeys += R"({"path":")" + path + R"(","subkeys":[)";
  }
  for (int i = 0; i < 3000; ++i) deepKeys += "]}";
  const std::string fifo = root.path() + "/import.fifo";
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
  struct Case {
    const char* what;
    std::vector<std::string> args;  // "@name" is replaced by a file holding text
    std::string text;
    int exitCode;
    const char* message;
  };
  const Case cases[] = {
      {"missing key",
       {"reg", "export", "--json", "SYSTEM\\Nope"},
       "",
       1,
       "no key HKEY_LOCAL_MACHINE\\SYSTEM\\Nope"},
      {"another root", {"reg", "export", "--json", "HKEY_USERS\\x"}, "", 2, "PATH lies below"},
      {"no --json", {"reg", "export"}, "", 2, "--json"},
      {"unknown action", {"reg", "list"}, "", 2, "unknown action"},
      {"no file", {"reg", "import", "/nonexistent/file.json"}, "", 1, "cannot read"},
      {"a directory", {"reg", "import", "/"}, "", 1, "cannot read"},
      {"not JSON", {"reg", "import", "@f"}, "{\"path\": ", 1, "is not JSON"},
      {"bad hex",
       {"reg", "import", "@f"},
       good +
           R"({"path":"HKEY_LOCAL_MACHINE\\SYSTEM\\New\\S","values":[{"name":"x","type":3,"data":"0g"}]}]})",
       1,
       "hex"},
      {"odd hex",
       {"reg", "import", "@f"},
       good +
           R"({"path":"HKEY_LOCAL_MACHINE\\SYSTEM\\New\\S","values":[{"name":"x","type":3,"data":"abc"}]}]})",
       1,
       "hex"},
      {"type as text",
       {"reg", "import", "@f"},
       good +
           R"({"path":"HKEY_LOCAL_MACHINE\\SYSTEM\\New\\S","values":[{"name":"x","type":"3","data":"00"}]}]})",
       1,
       "number"},
      {"subkey elsewhere",
       {"reg", "import", "@f"},
       good + R"({"path":"HKEY_LOCAL_MACHINE\\SYSTEM\\Other"}]})",
       1,
       "not one level below"},
      {"two levels down",
       {"reg", "import", "@f"},
       good + R"({"path":"HKEY_LOCAL_MACHINE\\SYSTEM\\New\\A\\B"}]})",
       1,
       "not one level below"},
      {"top outside the root",
       {"reg", "import", "@f"},
       R"({"path":"SYSTEM\\New"})",
       1,
       "does not start with"},
      {"NUL in a value name",
       {"reg", "import", "@f"},
       R"({"path":"HKEY_LOCAL_MACHINE\\SYSTEM\\Config\\Agent","values":[{"name":"Timeout\u0000x","type":4,"data":"00000000"}]})",
       1,
       "a value name with a NUL character: Timeout\\x00x"},
      {"NUL in a subkey name",
       {"reg", "import", "@f"},
       R"({"path":"HKEY_LOCAL_MACHINE\\SYSTEM","subkeys":[{"path":"HKEY_LOCAL_MACHINE\\SYSTEM\\Config\u0000x"}]})",
       1,
       "NUL character"},
      {"NUL in the top path",
       {"reg", "import", "@f"},
       R"({"path":"HKEY_LOCAL_MACHINE\\SYSTEM\\Config\u0000x\\Agent"})",
       1,
       "NUL character"},
      {"value name over 16383 characters",
       {"reg", "import", "@f"},
       R"({"path":"HKEY_LOCAL_MACHINE\\SYSTEM\\New","values":[{"name":")" +
           std::string(16384, 'n') + R"(","type":3,"data":"00"}]})",
       1,
       "longer than 16383"},
      {"stable below volatile",
       {"reg", "import", "@f"},
       R"({"path":"HKEY_LOCAL_MACHINE\\SYSTEM\\OrvaneServer\\Rack","volatile":true,"subkeys":[{"path":"HKEY_LOCAL_MACHINE\\SYSTEM\\OrvaneServer\\Rack\\Stable","volatile":false}]})",
       1,
       "status 1021"},
      {"empty name in the top path",
       {"reg", "import", "@f"},
       R"({"path":"HKEY_LOCAL_MACHINE\\SYSTEM\\\\New"})",
       1,
       "an empty key name"},
      {"80 KB of nested brackets",
       {"reg", "import", "@f"},
       std::string(80000, '['),
       1,
       "nested deeper than a key tree may be"},
      {"3000 nested keys", {"reg", "import", "@f"}, deepKeys, 1, "nested deeper than"},
      {"a device", {"reg", "import", "/dev/zero"}, "", 1, "/dev/zero: not a regular file"},
      {"a FIFO", {"reg", "import", fifo}, "", 1, "import.fifo: not a regular file"},
      {"refused after a new key and a value",
       {"reg", "import", "@f"},
       R"({"path":"HKEY_LOCAL_MACHINE\\SYSTEM\\Fresh","volatile":true,"values":[{"name":"A","type":3,"data":"01"}],"subkeys":[{"path":"HKEY_LOCAL_MACHINE\\SYSTEM\\Fresh\\Stable","volatile":false}]})",
       1,
       "status 1021"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = c.args;
    for (auto& a : args)
      if (a == "@f") a = WriteFile(root.path(), "case.json", c.text);
    std::string out;
    EXPECT_EQ(c.exitCode, RunRackctl(root.path(), args, &out));
    EXPECT_NE(std::string::npos, out.find(c.message)) << out;
  }
  std::string after;
  ASSERT_EQ(0, RunRackctl(root.path(), {"reg", "export", "--json"}, &after));
  EXPECT_EQ(before, after);
}

}  // namespace

namespace {

bool Exists(const std::string& path) {
  return ::access(path.c_str(), F_OK) == 0;
}

// Verbs that only look never create what they look at: on a missing root or a root
// without a store they say so and exit 1, and leave the file system as it was.
TEST(StoreRackctl, VerbsThatOnlyLookCreateNoRootAndNoStore) {
  racktest::TempRoot parent;
  // This path is only named and never made, while the one below gets a real, empty directory. The
  // two tell a missing root from a root that has no store.
  const std::string noRoot = parent.path() + "/absent";
  const std::string emptyRoot = parent.path() + "/empty";
  ASSERT_EQ(0, ::mkdir(emptyRoot.c_str(), 0700));
  struct Case {
    std::vector<std::string> args;
    const char* missingRoot;   // message on a root that does not exist
    const char* missingStore;  // message on a root without a store
  };
  // status gives the same answer for both roots because it reports on a running rack-host and not
  // on the store.
  const Case cases[] = {
      {{"show"}, "no instance root at", "no store at"},
      {{"show", "--json"}, "no instance root at", "no store at"},
      {{"reg", "export", "--json"}, "no instance root at", "no store at"},
      {{"reg", "export", "--json", "SYSTEM\\OrvaneServer"}, "no instance root at", "no store at"},
      {{"events"}, "no instance root at", "no store at"},
      {{"reports", "--json"}, "no instance root at", "no store at"},
      {{"status"}, "no rack-host is running", "no rack-host is running"},
  };
  for (const auto& c : cases) {
    // The trace shows the first two words only, so both reg export cases appear as "reg export"
    // when they fail.
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    std::string out;
    EXPECT_EQ(1, RunRackctl(noRoot, c.args, &out));
    EXPECT_NE(std::string::npos, out.find(c.missingRoot)) << out;
    // Checked after each run, since a root created by one verb would change what the next case
    // meets.
    EXPECT_FALSE(Exists(noRoot));
    EXPECT_EQ(1, RunRackctl(emptyRoot, c.args, &out));
    EXPECT_NE(std::string::npos, out.find(c.missingStore)) << out;
    // system.db is the store's own file, so a verb that opened the store in creating mode would be
    // caught here.
    EXPECT_FALSE(Exists(emptyRoot + "/system.db"));
    EXPECT_FALSE(Exists(emptyRoot + "/run"));
  }
}

// One value that cannot be read (a name longer than the registry keeps, written by an
// older version; a name that is not UTF-8; a failing read) is left out and named, and
// the rest of the tree is exported all the same.
TEST(StoreRackctl, ExportLeavesOutOnlyTheValueItCannotRead) {
  struct Case {
    const char* what;
    // Runs after Fill and before rackctl, and damages the store through this process. It stays
    // empty where the trouble comes from the environment instead.
    std::function<void()> spoil;
    // Handed to the rackctl process only, so the failing read does not touch the registry calls
    // made by the test itself.
    std::vector<std::string> env;
    const char* problem;
  };
  // The overlong name cannot be shown in the message, so the value is given by its index: Fill
  // writes values 0 to 2 below Agent, and the added one is number 3.
  const Case cases[] = {
      {"overlong name",
       [] {
         sqlite3* db = nullptr;
         ASSERT_EQ(SQLITE_OK,
                   sqlite3_open((std::string(std::getenv("RACKAGENT_ROOT")) + "/system.db").c_str(),
                                &db));
         // One character over the limit. The registry call refuses such a name, which is why the
         // row is written with SQL.
         const std::string name(16384, 'x');
         // Selecting from reg_keys supplies the id of the key that owns the new row; Fill makes
         // just one key named Agent, so one row is added. The name is already in lower case and
         // can serve for name_lc too.
         const std::string sql =
             "INSERT INTO reg_values(key, name, name_lc, type, data) SELECT id, '" + name + "', '" +
             name + "', 3, x'01' FROM reg_keys WHERE name = 'Agent'";
         EXPECT_EQ(SQLITE_OK, sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr));
         sqlite3_close(db);
       },
       {},
       "SYSTEM\\Config\\Agent: value 3 left out: its name is longer than 16383 characters"},
      {"name not UTF-8",
       [] {
         Key k;
         ASSERT_EQ(ERROR_SUCCESS,
                   RegOpenKeyA(HKEY_LOCAL_MACHINE, "SYSTEM\\Config\\Agent", k.out()));
         // The byte 0xFF never occurs in UTF-8. The registry call accepts it all the same, so the
         // trouble only appears when the name has to go into JSON.
         ASSERT_EQ(ERROR_SUCCESS, SetBinary(k.h, "Bad\xff", {1}));
       },
       {},
       "SYSTEM\\Config\\Agent: value \"Bad\xff\" left out: its name is not UTF-8"},
      {"failing read",
       [] {},
       {"RACKAGENT_FAILPOINTS=RegQueryValue:SYSTEM\\Config\\Agent\\Timeout=1016"},
       "SYSTEM\\Config\\Agent: value \"Timeout\" left out: status 1016"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    racktest::TempRoot root;
    Fill();
    c.spoil();
    std::string out;
    // The exit code is 1 even though a usable tree is printed, so a caller can tell that the
    // export is not complete.
    EXPECT_EQ(1, racktest::RunProcess({Rackctl(), "--root", root.path(), "reg", "export", "--json"},
                                      c.env, 60000, &out));
    // The output holds the JSON first and the messages after it. The first message marks where the
    // tree ends, and the search for the expected text starts from there.
    size_t problem = out.find("rackctl: reg export: ");
    ASSERT_NE(std::string::npos, problem) << out;
    EXPECT_NE(std::string::npos, out.find(c.problem, problem)) << out;
    // The last argument turns exceptions off: broken JSON then gives a discarded value, which the
    // next line reports together with the output.
    auto tree = nlohmann::json::parse(out.substr(0, problem), nullptr, false);
    ASSERT_FALSE(tree.is_discarded()) << out;
    const auto& system = tree["subkeys"][0];
    const auto& rack = system["subkeys"][1]["subkeys"][0];
    EXPECT_EQ("HKEY_LOCAL_MACHINE\\SYSTEM\\OrvaneServer\\Rack", rack["path"]);
    EXPECT_EQ("ab00ff", rack["subkeys"][0]["values"][1]["data"]);
    const auto& agent = system["subkeys"][0]["subkeys"][0];
    EXPECT_EQ("HKEY_LOCAL_MACHINE\\SYSTEM\\Config\\Agent", agent["path"]);
    std::vector<std::string> names;
    for (const auto& v : agent["values"]) names.push_back(v["name"]);
    // In the first two cases the bad value was added to those of Fill, so all three of Fill's
    // remain. In the failing read it is Timeout itself that drops out, leaving two.
    std::vector<std::string> expected = {"Timeout", "Name \"quoted\"\\x", ""};
    // Wrapped in a string so that the text is compared and not two pointers.
    if (std::string(c.what) == "failing read") expected.erase(expected.begin());
    EXPECT_EQ(expected, names);
  }
}

}  // namespace
