// The process helpers of the whole-process benchmarks (bench_process, bench_operator):
// children started as an operator starts them, their CPU and memory read through /proc,
// rack-hosts on the largest rack in roots of their own, and what `rackctl status --json`
// tells a live reader about a host's polls. Header only; BENCH_BIN_DIR and LARGEST_RACK
// come from the build.
#ifndef RACK_BENCH_HOSTS_H
#define RACK_BENCH_HOSTS_H

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace benchhosts {

using Clock = std::chrono::steady_clock;

inline std::string Bin(const char* name) {
  return std::string(BENCH_BIN_DIR) + "/" + name;
}

inline std::string MakeRoot(const std::string& tag) {
  std::string pattern = "/tmp/bench-" + tag + "-XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back(0);
  if (::mkdtemp(buf.data()) == nullptr) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  return buf.data();
}

inline void SleepMs(int ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Starts a command with its output (both streams) in the file out; its pid, or -1.
inline pid_t Spawn(const std::vector<std::string>& args, const std::string& out) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// The exit status of a child (128 + signal when killed), -1 when it cannot be waited for.
inline int Wait(pid_t pid) {
  int status = 0;
  if (pid <= 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs a command to its end; its wall time in seconds, or a negative value on failure.
inline double Timed(const std::vector<std::string>& args, const std::string& out) {
  auto start = Clock::now();
  if (Wait(Spawn(args, out)) != 0) return -1;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Nanoseconds on the processor of a process's live threads (schedstat), in all and of
// the busiest one.
struct ProcessCpu {
  unsigned long long totalNs = 0;
  unsigned long long busiestNs = 0;
  std::map<long, unsigned long long> tasks;  // by thread id
};

// The most any one thread ran between two readings: the worker's share of a window, which
// the busiest thread's total would miss while the main thread's start still outweighs it.
inline unsigned long long BusiestBetween(const ProcessCpu& before, const ProcessCpu& after) {
  unsigned long long most = 0;
  for (const auto& [tid, ns] : after.tasks) {
    auto it = before.tasks.find(tid);
    most = std::max(most, ns - (it != before.tasks.end() ? it->second : 0));
  }
  return most;
}

inline ProcessCpu CpuOf(pid_t pid) {
  ProcessCpu cpu;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream in(dir + "/" + e->d_name + "/schedstat");
      unsigned long long ns = 0;
      in >> ns;
      cpu.totalNs += ns;
      cpu.busiestNs = std::max(cpu.busiestNs, ns);
      cpu.tasks[std::atol(e->d_name)] = ns;
    }
    ::closedir(d);
  }
  return cpu;
}

// A field of /proc/PID/status in kB (VmRSS:, VmHWM:).
inline long StatusKb(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const size_t n = std::char_traits<char>::length(field);
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + n);
  return 0;
}

inline double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// What a live reader is told about a running host's polls: `rackctl status --json`'s
// poll record and whether the data is current. False when the host does not answer.
struct PollView {
  unsigned count = 0;
  unsigned publications = 0;
  bool current = false;
};

inline bool ReadPollView(const std::string& root, PollView* view) {
  const std::string out = root + "/status.json";
  if (Timed({Bin("rackctl"), "--root", root, "status", "--json"}, out) < 0) return false;
  nlohmann::json status = nlohmann::json::parse(ReadText(out), nullptr, false);
  if (status.is_discarded() || !status["poll"].is_object()) return false;
  view->count = status["poll"].value("count", 0u);
  view->publications = status["poll"].value("publications", 0u);
  view->current = !status.value("stale", true);
  return true;
}

struct Host {
  std::string root;
  pid_t pid = -1;
};

// rack-host on the largest rack in a new root, in the foreground; clockRecord: the
// clock's record in ROOT/clock.json at its end.
inline Host StartHost(const std::string& tag, const std::string& scale, uint32_t timeoutMs,
                      bool clockRecord) {
  Host h;
  h.root = MakeRoot(tag);
  std::vector<std::string> args = {
      Bin("rack-host"), "--root",       h.root, "--rack",       LARGEST_RACK,
      "--foreground",   "--time-scale", scale,  "--timeout-ms", std::to_string(timeoutMs)};
  if (clockRecord) {
    args.push_back("--clock-record");
    args.push_back(h.root + "/clock.json");
  }
  h.pid = Spawn(args, h.root + "/host.log");
  return h;
}

// SIGTERM and the end; true when the host stopped cleanly.
inline bool StopHost(Host& h) {
  if (h.pid <= 0) return false;
  ::kill(h.pid, SIGTERM);
  bool clean = Wait(h.pid) == 0;
  h.pid = -1;
  return clean;
}

// N hosts on the largest rack at a thousandth of the real pace, each in its own root,
// started one after another, each up once a reader is told of a published poll. At this
// pace a command's 10 s acknowledgement is 10 ms, which a start among many others can
// miss: such a host is started again, counted in *restarts. Fewer than N when starts keep
// failing.
inline std::vector<Host> StartFleet(int hosts, bool clockRecord, int* restarts) {
  std::vector<Host> fleet;
  *restarts = 0;
  while (int(fleet.size()) < hosts && *restarts <= 3 * hosts) {
    Host h = StartHost("fleet" + std::to_string(fleet.size()), "0.001", 60000, clockRecord);
    auto deadline = Clock::now() + std::chrono::seconds(10);
    // A host whose start missed its acknowledgement answers on its socket for a moment
    // before it stops.
    bool up = false, ended = false;
    while (!up && !ended && Clock::now() < deadline) {
      struct stat st;
      PollView view;
      up = ::stat((h.root + "/run/rack-host.sock").c_str(), &st) == 0 &&
           ReadPollView(h.root, &view) && view.publications > 0;
      ended = ::waitpid(h.pid, nullptr, WNOHANG) == h.pid;
      if (!up && !ended) SleepMs(5);
    }
    if (up) {
      fleet.push_back(h);
      continue;
    }
    if (!ended) StopHost(h);
    std::filesystem::remove_all(h.root);
    ++*restarts;
  }
  return fleet;
}

}  // namespace benchhosts

#endif
