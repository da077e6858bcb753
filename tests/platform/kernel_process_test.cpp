// Named events and shared sections across processes. The second process is this test
// program again, running KernelChild.Run with the role in RACK_KERNEL_CHILD.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "kernel_test_util.h"

using kerneltest::KernelTest;
using kerneltest::kLongWait;
using kerneltest::Signalled;

namespace {

constexpr size_t kSectionSize = 24;

std::vector<std::string> ChildArgs() {
  return {racktest::SelfPath(), "--gtest_filter=KernelChild.Run"};
}
std::vector<std::string> ChildEnv(const std::string& role, const std::string& root = "") {
  std::vector<std::string> env = {"RACK_KERNEL_CHILD=" + role, "RACKAGENT_TIME_SCALE=0.01"};
  if (!root.empty()) env.push_back("RACKAGENT_ROOT=" + root);
  return env;
}

int RunChild(const std::string& role, std::string* output = nullptr, const std::string& root = "") {
  return racktest::RunProcess(ChildArgs(), ChildEnv(role, root), 60000, output);
}

// The child's side of each test; skipped unless started by one.
TEST(KernelChild, Run) {
  const char* role = std::getenv("RACK_KERNEL_CHILD");
  if (role == nullptr) GTEST_SKIP() << "runs only as the child of another test";
  std::string r = role;
  if (r == "requester") {
    // The set relay's requester: set the request event, wait for the completion.
    HANDLE request = OpenEventA(EVENT_MODIFY_STATE, FALSE, "KernelRequest");
    HANDLE done = OpenEventA(SYNCHRONIZE, FALSE, "KernelDone");
    ASSERT_NE(request, nullptr) << GetLastError();
    ASSERT_NE(done, nullptr) << GetLastError();
    ASSERT_TRUE(SetEvent(request));
    EXPECT_EQ(WaitForSingleObject(done, kLongWait), WAIT_OBJECT_0);
  } else if (r == "killed-holder") {
    HANDLE e = CreateEventA(nullptr, FALSE, FALSE, "KernelKilled");
    ASSERT_NE(e, nullptr);
    ASSERT_TRUE(SetEvent(e));
    ::kill(::getpid(), SIGKILL);
  } else if (r == "killed-manual-holder") {
    HANDLE e = CreateEventA(nullptr, TRUE, TRUE, "KernelKilled");
    ASSERT_NE(e, nullptr);
    ::kill(::getpid(), SIGKILL);
  } else if (r == "auto-opener") {
    // The parent made the name an auto-reset event: two sets release one wait.
    HANDLE e = OpenEventA(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, "KernelKilled");
    ASSERT_NE(e, nullptr) << GetLastError();
    ASSERT_TRUE(SetEvent(e));
    ASSERT_TRUE(SetEvent(e));
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
  } else if (r == "section-killed" || r == "section-holder") {
    PlatformMapSharedSection("rckTest", kSectionSize);
    if (r == "section-killed") ::kill(::getpid(), SIGKILL);
    ::pause();  // until the parent kills it
  } else if (r == "section-first" || r == "section-again") {
    auto* bytes = static_cast<unsigned char*>(PlatformMapSharedSection("rckTest", kSectionSize));
    if (r == "section-first") {
      for (size_t i = 0; i < kSectionSize; ++i) EXPECT_EQ(bytes[i], 0) << i;
      std::memset(bytes, 0x5A, kSectionSize);
    } else {
      // The parent holds the section: the child sees its bytes and answers in them.
      EXPECT_EQ(bytes[0], 0xA5);
      bytes[1] = 0x3C;
    }
  } else {
    FAIL() << "unknown role " << r;
  }
}

TEST_F(KernelTest, NamedEventsWakeWaitersInAnotherProcess) {
  HANDLE request = CreateEventA(nullptr, FALSE, FALSE, "KernelRequest");
  HANDLE done = CreateEventA(nullptr, FALSE, FALSE, "KernelDone");
  ASSERT_TRUE(request && done);
  for (int round = 0; round < 3; ++round) {
    int status = -2;
    std::string output;
    std::thread child([&] { status = RunChild("requester", &output); });
    EXPECT_EQ(WaitForSingleObject(request, kLongWait), WAIT_OBJECT_0);
    EXPECT_TRUE(SetEvent(done));
    child.join();
    EXPECT_EQ(status, 0) << output;
    EXPECT_FALSE(Signalled(request)) << "one set, one release";
  }
}

TEST_F(KernelTest, ANameWhoseHolderWasKilledNoLongerOpens) {
  std::string output;
  ASSERT_EQ(RunChild("killed-holder", &output), 128 + SIGKILL) << output;
  EXPECT_EQ(OpenEventA(SYNCHRONIZE, FALSE, "KernelKilled"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  HANDLE fresh = CreateEventA(nullptr, FALSE, FALSE, "KernelKilled");
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS) << "a new object, not the dead one";
  EXPECT_FALSE(Signalled(fresh)) << "the dead holder's signal died with it";
}

// What a dead holder left in the name's files (its reset kind, bytes beyond it) does not
// shape the next object of the name, as another process finds it.
TEST_F(KernelTest, ANewObjectOfANameTakesNothingFromItsDeadHolder) {
  std::string output;
  ASSERT_EQ(RunChild("killed-manual-holder", &output), 128 + SIGKILL) << output;
  {
    std::ofstream lock(root() + "/run/named/KernelKilled.lock", std::ios::app);
    lock << "MMMM";
  }
  HANDLE fresh = CreateEventA(nullptr, FALSE, FALSE, "KernelKilled");
  ASSERT_NE(fresh, nullptr);
  EXPECT_FALSE(Signalled(fresh));
  EXPECT_EQ(RunChild("auto-opener", &output), 0) << output;
}

TEST_F(KernelTest, SharedSectionIsOneMemoryForAllProcessesOfTheRoot) {
  std::string output;
  // Each child is the only holder while it runs: it finds the section zero-filled.
  ASSERT_EQ(RunChild("section-first", &output), 0) << output;
  ASSERT_EQ(RunChild("section-first", &output), 0) << output;

  auto* bytes = static_cast<unsigned char*>(PlatformMapSharedSection("rckTest", kSectionSize));
  for (size_t i = 0; i < kSectionSize; ++i) ASSERT_EQ(bytes[i], 0) << i;
  EXPECT_EQ(PlatformMapSharedSection("rckTest", kSectionSize), bytes) << "the same mapping";
  EXPECT_EQ(PlatformMapSharedSection("rckTest", 8), bytes);
  EXPECT_NE(PlatformMapSharedSection("rckOther", kSectionSize), bytes);
  bytes[0] = 0xA5;
  ASSERT_EQ(RunChild("section-again", &output), 0) << output;
  EXPECT_EQ(bytes[1], 0x3C) << "the child's write is in our memory";
}

// Killed processes leave their section behind; once their root is gone too, the next
// process that maps a section removes it, and leaves alone one that a live process holds.
TEST_F(KernelTest, TheNextMapperRemovesASectionLeftByKilledProcessesOfARemovedRoot) {
  const std::string killedRoot = root() + "/killed", heldRoot = root() + "/held";
  ASSERT_EQ(0, ::mkdir(killedRoot.c_str(), 0700));
  ASSERT_EQ(0, ::mkdir(heldRoot.c_str(), 0700));
  std::string output;
  ASSERT_EQ(RunChild("section-killed", &output, killedRoot), 128 + SIGKILL) << output;
  const std::vector<std::string> killed = rackplat::SharedSectionsOf(killedRoot);
  ASSERT_EQ(1u, killed.size());
  racktest::ChildProcess holder(ChildArgs(), ChildEnv("section-holder", heldRoot),
                                root() + "/holder.log");
  std::vector<std::string> held;
  // Mapped once its object is longer than its first page.
  ASSERT_TRUE(racktest::WaitFor([&] {
    held = rackplat::SharedSectionsOf(heldRoot);
    struct stat st;
    return held.size() == 1 && ::stat(("/dev/shm/" + held[0]).c_str(), &st) == 0 &&
           st.st_size > 8192;
  })) << holder.Log();
  auto exists = [](const std::string& name) {
    return ::access(("/dev/shm/" + name).c_str(), F_OK) == 0;
  };

  // Their roots still exist: the objects are their users' business.
  ASSERT_EQ(RunChild("section-first", &output), 0) << output;
  EXPECT_TRUE(exists(killed[0]));
  std::filesystem::remove_all(killedRoot);
  std::filesystem::remove_all(heldRoot);
  ASSERT_EQ(RunChild("section-first", &output), 0) << output;
  EXPECT_FALSE(exists(killed[0])) << "left by a killed process of a removed root";
  EXPECT_TRUE(exists(held[0])) << "a live process holds it";
  // Other tests' live processes may be named beside it.
  std::vector<std::string> stillHeld = rackplat::SweepLeftoverSections();
  EXPECT_NE(stillHeld.end(), std::find(stillHeld.begin(), stillHeld.end(), held[0]));
  holder.Stop(SIGKILL);
  rackplat::SweepLeftoverSections();
  EXPECT_FALSE(exists(held[0]));
}

// A forked child shares its parent's holder locks: its exit or close must not end them.
TEST_F(KernelTest, AForkedChildLeavesItsParentsNamesAndSectionsAlone) {
  HANDLE e = CreateEventA(nullptr, FALSE, FALSE, "KernelForked");
  auto* bytes = static_cast<unsigned char*>(PlatformMapSharedSection("rckTest", kSectionSize));
  ASSERT_TRUE(e && bytes);
  bytes[0] = 0xA5;
  pid_t pid = ::fork();
  if (pid == 0) {
    CloseHandle(e);
    std::exit(0);  // runs the layer's exit-time clean-up in the child
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  HANDLE again = OpenEventA(SYNCHRONIZE, FALSE, "KernelForked");
  EXPECT_NE(again, nullptr) << "the name still has its holder";
  std::string output;
  ASSERT_EQ(RunChild("section-again", &output), 0) << output;
  EXPECT_EQ(bytes[1], 0x3C);
}

TEST_F(KernelTest, SharedSectionsOfTwoRootsAreApart) {
  auto* first = static_cast<unsigned char*>(PlatformMapSharedSection("rckTest", kSectionSize));
  first[0] = 1;
  racktest::TempRoot other;
  auto* second = static_cast<unsigned char*>(PlatformMapSharedSection("rckTest", kSectionSize));
  EXPECT_NE(first, second);
  EXPECT_EQ(second[0], 0);
}

// A section that cannot be mapped is null with the status as the last error and leaves no
// lock file behind; once the cause is gone the same call maps it, zero-filled.
TEST_F(KernelTest, ASectionThatCannotBeMappedIsNullAndLeavesNothing) {
  const std::string lockFile = root() + "/run/named/section-rckFailing.lock";
  for (const char* point : {"SectionLock:rckFailing=5", "MapSection:rckFail*=8"}) {
    SCOPED_TRACE(point);
    ASSERT_TRUE(rackplat::FailPointsSet(point));
    SetLastError(0);
    EXPECT_EQ(nullptr, PlatformMapSharedSection("rckFailing", kSectionSize));
    EXPECT_EQ(point[0] == 'S' ? 5u : 8u, GetLastError());
    EXPECT_NE(0, ::access(lockFile.c_str(), F_OK)) << "no lock file is left";
    rackplat::FailPointsClear();
  }
  auto* bytes = static_cast<unsigned char*>(PlatformMapSharedSection("rckFailing", kSectionSize));
  ASSERT_NE(nullptr, bytes);
  for (size_t i = 0; i < kSectionSize; ++i) ASSERT_EQ(bytes[i], 0) << i;

  // A root whose lock directory cannot be made: null, and so is every later try.
  racktest::TempRoot other;
  ASSERT_EQ(0, ::mkdir((other.path() + "/run").c_str(), 0700));
  std::ofstream(other.path() + "/run/named") << "a file";
  EXPECT_EQ(nullptr, PlatformMapSharedSection("rckFailing", kSectionSize));
  EXPECT_NE(0u, GetLastError());
  EXPECT_EQ(nullptr, PlatformMapSharedSection("rckFailing", kSectionSize));
}

}  // namespace
