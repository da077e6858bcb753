// The soak: one rack-host on a simulated rack whose reads fail at random, for a bounded
// time, while the test injects alerts of every kind, switches enclosures from other
// processes, stops the bus link's dispatch client, asks for polls, lets the health device
// go away and come back, and live readers in other processes decode the published inventory
// again and again. Afterwards the host stops cleanly on SIGTERM, its memory is flat after
// the warm-up, its descriptors and threads are what they were, and the store is sound.
#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host_process.h"
#include "rack_platform_test.h"
#include "test_support.h"

namespace hosttest {
namespace {

int SoakSeconds() {
  const char* env = std::getenv("RACKAGENT_SOAK_SECONDS");
  int seconds = env != nullptr ? std::atoi(env) : 0;
  return seconds > 0 ? seconds : 20;
}

// The default rack with one read in fifty failing.
std::string WriteFaultyRack(const std::string& root) {
  void* sim = ::dlopen((racktest::LibDir() + "/liborvipmb.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  if (sim == nullptr) return "";
  auto description = reinterpret_cast<const char* (*)()>(::dlsym(sim, "sim_default_description"));
  if (description == nullptr) return "";
  nlohmann::json rack = nlohmann::json::parse(description());
  rack["faults"]["failureRate"] = 0.02;
  rack["faults"]["seed"] = 7;
  std::string path = root + "/rack.json";
  std::ofstream(path) << rack.dump();
  return path;
}

// Store descriptors are counted apart: each thread that uses the registry has a
// connection of its own (the file and its log), and the event log one more, opened at the
// first report, which may come at any time. They may vary with the threads; every other
// descriptor must stay as it was.
struct Usage {
  long rssKb = 0;
  int fds = 0;       // not the store's
  int storeFds = 0;  // system.db and its log and shared-memory files
  int threads = 0;
};

int CountStoreFds(const std::string& dir) {
  int n = 0;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      char target[512] = {};
      if (::readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1) > 0 &&
          std::strstr(target, "/system.db") != nullptr)
        ++n;
    }
    ::closedir(d);
  }
  return n;
}

int CountEntries(const std::string& dir) {
  int n = 0;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

Usage MeasureOnce(pid_t pid) {
  Usage u;
  const std::string proc = "/proc/" + std::to_string(pid);
  std::ifstream status(proc + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) u.rssKb = std::atol(line.c_str() + 6);
  u.storeFds = CountStoreFds(proc + "/fd");
  u.fds = CountEntries(proc + "/fd") - u.storeFds;
  u.threads = CountEntries(proc + "/task");
  return u;
}

// The fewest descriptors and threads over a few samples: a control connection being
// closed or a thread being joined at the moment of one sample is not growth.
Usage Measure(pid_t pid) {
  Usage least = MeasureOnce(pid);
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    Usage u = MeasureOnce(pid);
    least.fds = std::min(least.fds, u.fds);
    least.storeFds = std::min(least.storeFds, u.storeFds);
    least.threads = std::min(least.threads, u.threads);
    least.rssKb = u.rssKb;
  }
  return least;
}

// The descriptors of a process, for the message when they grew.
std::string DescribeFds(pid_t pid) {
  std::string text;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      char target[512] = {};
      ssize_t n = ::readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
      text += std::string(e->d_name) + " -> " + (n > 0 ? target : "?") + "\n";
    }
    ::closedir(d);
  }
  return text;
}

// What a live reader checks of one decoded inventory: it decodes, and nothing in it is
// malformed (a torn area shows as a record that does not fit its table).
bool ShowIsWhole(const std::string& root, std::string* why) {
  std::string out;
  int status = Rackctl(root, {"show", "--json"}, &out);
  if (status != 0) {
    *why = "show exited " + std::to_string(status) + ": " + out;
    return false;
  }
  nlohmann::json shown = nlohmann::json::parse(out, nullptr, false);
  if (shown.is_discarded()) {
    *why = "show printed no JSON: " + out;
    return false;
  }
  if (shown.contains("problems") && !shown["problems"].empty()) {
    *why = "malformed values: " + shown["problems"].dump();
    return false;
  }
  return true;
}

TEST(Soak, TheHostStaysSoundUnderAlertsLinkStopsPollsAndLiveReaders) {
  racktest::TempRoot root;
  const std::string rack = WriteFaultyRack(root.path());
  ASSERT_FALSE(rack.empty());
  // A twentieth of the real pace: a poll every 3 s, alerts 50 ms apart, and the 10 s
  // acknowledgement of a command still half a second.
  RunningHost host(root.path(), {"--rack", rack, "--foreground", "--time-scale", "0.05"});
  ASSERT_TRUE(WaitFor([&] { return SocketExists(root.path()); })) << host.Log();
  ASSERT_EQ(0, Rackctl(root.path(), {"poll"})) << host.Log();
  std::string why;
  ASSERT_TRUE(WaitFor([&] { return ShowIsWhole(root.path(), &why); })) << why;

  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::vector<std::string> readerFaults;
  std::mutex faultMutex;
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        std::string reason;
        if (!ShowIsWhole(root.path(), &reason)) {
          std::lock_guard<std::mutex> lock(faultMutex);
          readerFaults.push_back(reason);
        }
        ++reads;
      }
    });
  }

  // The health device goes away and comes back: rack-healthd serves for a while, is
  // killed at the end of its run, and is away for a moment before the next.
  std::atomic<int> healthRuns{0};
  std::thread health([&] {
    while (!stop.load()) {
      std::string out;
      racktest::RunProcess({racktest::BinDir() + "/rack-healthd", "--root", root.path(), "--log",
                            root.path() + "/healthd.log"},
                           {}, 1500, &out);
      ++healthRuns;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });

  const std::vector<std::vector<std::string>> actions = {
      {"set", "2", "off"},
      {"set", "2", "on"},
      {"set", "1", "on"},
      {"alert", "supply-pulled", "0x30", "2"},
      {"alert", "supply-inserted", "0x30", "2"},
      {"alert", "supply-failed", "0x30", "3"},
      {"alert", "supply-ok", "0x30", "3"},
      {"alert", "blade-fault", "0x20", "1", "2"},
      {"alert", "blade-fault", "0x20", "1", "0"},
      {"alert", "fuse-blown", "0x20", "4"},
      {"alert", "fuse-replaced", "0x20", "4"},
      {"alert", "enclosure-gone", "0x32"},
      {"alert", "enclosure-back", "0x32"},
      {"alert", "rack-text-changed", "2", "soak"},
      {"alert", "raw", "22", "0B", "01"},
      {"alert", "supply-state", "0x30", "1", "degraded"},
      {"alert", "supply-state", "0x30", "1", "ok"},
      {"alert", "power-state-a", "0x30", "2"},
      {"alert", "power-state-b", "0x32", "2"},
      {"alert", "power-flag", "0x30", "4", "on"},
      {"alert", "enclosure-alert", "0x20", "on"},
      {"alert", "enclosure-reset", "0x30", "on"},
      {"alert", "blade-alert", "0x20", "2", "on"},
      {"alert", "blade-trap", "0x20", "2"},
      {"alert", "blade-removed", "0x20", "5"},
      {"alert", "blade-inserted", "0x20", "5"},
      {"alert", "connector-removed", "0x20", "A"},
      {"alert", "connector-inserted", "0x20", "A"},
      {"alert", "enclosure-text-changed", "0x20", "soak"},
      {"alert", "stop-dispatch"},
      {"poll"},
  };
  std::mt19937 random(11);
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + std::chrono::seconds(SoakSeconds());
  const auto warm = start + std::chrono::seconds(SoakSeconds()) / 4;
  bool measured = false;
  Usage before;
  int polls = 0, pollsAnswered = 0, commands = 0;
  while (std::chrono::steady_clock::now() < end) {
    const auto& action = actions[random() % actions.size()];
    std::string out;
    const int status = Rackctl(root.path(), action, &out);
    ++commands;
    ASSERT_NE(-1, status) << action[0] << " hung";
    ASSERT_LT(status, 128) << action[0] << " killed: " << out;
    if (action[0] == "poll") {
      ++polls;
      if (status == 0) ++pollsAnswered;
    }
    ASSERT_EQ(0, ::kill(host.pid(), 0)) << "rack-host ended:\n" << host.Log();
    if (!measured && std::chrono::steady_clock::now() > warm) {
      // Counted with the link open after a poll, the state of the count at the end.
      ASSERT_TRUE(WaitFor([&] { return Rackctl(root.path(), {"poll"}) == 0; }));
      before = Measure(host.pid());
      measured = true;
    }
  }
  stop = true;
  for (std::thread& t : readers) t.join();
  health.join();
  // The link back and a poll through, so that threads and descriptors are counted in the
  // state they were counted in after the warm-up.
  ASSERT_TRUE(WaitFor([&] { return Rackctl(root.path(), {"poll"}) == 0; }));
  ASSERT_TRUE(ShowIsWhole(root.path(), &why)) << why;
  const Usage after = Measure(host.pid());

  std::printf(
      "soak: %d commands, %d of %d polls answered, %d reads, %d health device runs; rss %ld -> %ld "
      "kB, "
      "fds %d -> %d (store %d -> %d), threads %d -> %d\n",
      commands, pollsAnswered, polls, reads.load(), healthRuns.load(), before.rssKb, after.rssKb,
      before.fds, after.fds, before.storeFds, after.storeFds, before.threads, after.threads);
  EXPECT_TRUE(readerFaults.empty())
      << readerFaults.size() << " torn or failed reads, first: " << readerFaults.front();
  EXPECT_GT(reads.load(), 0);
  EXPECT_LE(after.fds, before.fds) << "descriptors grew:\n" << DescribeFds(host.pid());
  // The shared-memory file, then the file and its log for each thread and the event log.
  EXPECT_LE(after.storeFds, 1 + 2 * (after.threads + 1))
      << "store connections beyond one per thread:\n"
      << DescribeFds(host.pid());
  EXPECT_LE(after.threads, before.threads + 1) << "threads grew";
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // The sanitizers' own quarantine grows the heap; only a plain build measures it.
  EXPECT_LE(after.rssKb, before.rssKb + 4096) << "memory grew after the warm-up";
#endif

  host.Signal(SIGTERM);
  EXPECT_EQ(0, host.Wait()) << host.Log();
  EXPECT_EQ("ok", rackplat::StoreIntegrityCheck());
}

}  // namespace
}  // namespace hosttest
