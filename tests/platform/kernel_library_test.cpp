// Loading libraries by their Windows name.
#include <cstdlib>

#include "kernel_test_util.h"

using kerneltest::KernelTest;

namespace {

// Loads small test libraries with LoadLibraryA, looks up their exports with GetProcAddress and
// releases them with FreeLibrary, checking the last error on failure. RACKAGENT_LIBRARY_PATH
// steers the search and takes effect at the next load, so the tests set or unset it just before
// loading. The fixture puts the variable back afterwards, so a setting made in one test does not
// reach the next.
std::string TestLibDir() {
  return racktest::LibDir() + "/kerneltest";
}

class KernelLibraryTest : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    const char* prev = std::getenv("RACKAGENT_LIBRARY_PATH");
    // Copied into a string, since a later setenv can invalidate what getenv returned. The flag
    // tells a variable that was set to nothing from one that was absent.
    if (prev) saved_ = prev, hadSaved_ = true;
  }
  void TearDown() override {
    if (hadSaved_)
      setenv("RACKAGENT_LIBRARY_PATH", saved_.c_str(), 1);
    else
      unsetenv("RACKAGENT_LIBRARY_PATH");
    KernelTest::TearDown();
  }
  std::string saved_;
  bool hadSaved_ = false;
};

TEST_F(KernelLibraryTest, NamesMapToSharedObjectsOnTheSearchPath) {
  struct Case {
    const char* name;
    const char* path;  // RACKAGENT_LIBRARY_PATH, null: unset
    DWORD error;       // 0: loads
  };
  // The cases keep c_str() pointers into these strings, so the strings must stay unchanged until
  // the loop ends.
  const std::string dir = TestLibDir();
  const std::string list = "/nonexistent:" + dir;
  const std::string libDir = racktest::LibDir();
  // Joining libDir and "kerneltest/kerneltarget.dll" would lead into the directory that holds the
  // library, yet the load has to fail: a name with a directory part is refused, not looked up.
  const Case cases[] = {
      {"kerneltarget.dll", list.c_str(), 0},
      {"KERNELTARGET.DLL", list.c_str(), 0},
      {"kerneltarget", list.c_str(), 0},
      {"missing.dll", list.c_str(), ERROR_MOD_NOT_FOUND},
      {"../kerneltest/kerneltarget.dll", list.c_str(), ERROR_MOD_NOT_FOUND},
      {"kerneltest/kerneltarget.dll", libDir.c_str(), ERROR_MOD_NOT_FOUND},
      {"..\\kerneltarget.dll", list.c_str(), ERROR_MOD_NOT_FOUND},
      {".dll", list.c_str(), ERROR_MOD_NOT_FOUND},
      {"kerneltarget.dll", "/nonexistent", ERROR_MOD_NOT_FOUND},
      // Unset: the caller's directory, here the test program's, which does not hold it.
      {"kerneltarget.dll", nullptr, ERROR_MOD_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " on " + (c.path ? c.path : "(unset)"));
    if (c.path)
      setenv("RACKAGENT_LIBRARY_PATH", c.path, 1);
    else
      unsetenv("RACKAGENT_LIBRARY_PATH");
    SetLastError(0);
    HMODULE m = LoadLibraryA(c.name);
    if (c.error == 0) {
      ASSERT_NE(m, nullptr);
      auto answer = reinterpret_cast<int (*)()>(
          reinterpret_cast<void*>(GetProcAddress(m, "kernel_target_answer")));
      ASSERT_NE(answer, nullptr);
      EXPECT_EQ(answer(), 42);
      EXPECT_EQ(GetProcAddress(m, "kernel_target_absent"), nullptr);
      EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
      EXPECT_TRUE(FreeLibrary(m));
    } else {
      EXPECT_EQ(m, nullptr);
      EXPECT_EQ(GetLastError(), c.error);
    }
  }
}

TEST_F(KernelLibraryTest, WithoutAPathTheCallingLibrarysDirectoryIsSearched) {
  setenv("RACKAGENT_LIBRARY_PATH", TestLibDir().c_str(), 1);
  HMODULE asker = LoadLibraryA("kernelasker.dll");
  ASSERT_NE(asker, nullptr);
  auto load = reinterpret_cast<HMODULE (*)(const char*)>(
      reinterpret_cast<void*>(GetProcAddress(asker, "kernel_asker_load")));
  ASSERT_NE(load, nullptr);
  // The path was needed only to find the asker. From here the result depends on which library
  // makes the call.
  unsetenv("RACKAGENT_LIBRARY_PATH");
  HMODULE target = load("kerneltarget.dll");
  ASSERT_NE(target, nullptr) << "found beside the library that asked";
  EXPECT_NE(GetProcAddress(target, "kernel_target_answer"), nullptr);
  // Fails although the target is loaded at this moment: being loaded does not help a name that the
  // caller's own search misses.
  EXPECT_EQ(LoadLibraryA("kerneltarget.dll"), nullptr) << "not beside the test program";
  EXPECT_TRUE(FreeLibrary(target));
  EXPECT_TRUE(FreeLibrary(asker));
}

TEST_F(KernelLibraryTest, ModuleHandlesAreCheckedAndCounted) {
  setenv("RACKAGENT_LIBRARY_PATH", TestLibDir().c_str(), 1);
  HMODULE a = LoadLibraryA("kerneltarget.dll");
  HMODULE b = LoadLibraryA("kerneltarget.dll");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, b);
  EXPECT_TRUE(FreeLibrary(a));
  EXPECT_NE(GetProcAddress(b, "kernel_target_answer"), nullptr) << "one load left";
  EXPECT_TRUE(FreeLibrary(b));
  // Two loads gave one handle and two frees used them up, so the handle is now refused as invalid.
  EXPECT_FALSE(FreeLibrary(a));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(GetProcAddress(a, "kernel_target_answer"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(GetProcAddress(reinterpret_cast<HMODULE>(0x1234), "x"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

  HMODULE c = LoadLibraryA("kerneltarget.dll");
  // The export exists, so only the fail point can make this lookup fail; 127 is
  // ERROR_PROC_NOT_FOUND. TearDown clears the point.
  ASSERT_TRUE(rackplat::FailPointsSet("GetProcAddress:kernel_target_answer=127"));
  EXPECT_EQ(GetProcAddress(c, "kernel_target_answer"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
  EXPECT_EQ(rackplat::FailPointFired("GetProcAddress"), 1u);
  EXPECT_TRUE(FreeLibrary(c));
}

}  // namespace
