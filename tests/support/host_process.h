// rack-host and rackctl as child processes, for the host's tests and the end-to-end runs.
#ifndef RACK_TEST_HOST_PROCESS_H
#define RACK_TEST_HOST_PROCESS_H

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace hosttest {

inline std::string HostPath() {
  return racktest::BinDir() + "/rack-host";
}
inline std::string RackctlPath() {
  return racktest::BinDir() + "/rackctl";
}

// Conditions here often run rackctl: polled every 5 ms.
inline bool WaitFor(const std::function<bool()>& condition, int limitMs = 20000) {
  return racktest::WaitFor(condition, limitMs, 5);
}

// Runs rack-host to its end; its stdout and stderr in *output.
inline int RunHost(const std::string& root, std::vector<std::string> args, std::string* output,
                   int timeoutMs = 60000) {
  args.insert(args.begin(), {HostPath(), "--root", root});
  return racktest::RunProcess(args, {}, timeoutMs, output);
}

inline int Rackctl(const std::string& root, std::vector<std::string> args,
                   std::string* output = nullptr) {
  args.insert(args.begin(), {RackctlPath(), "--root", root});
  std::string ignored;
  return racktest::RunProcess(args, {}, 60000, output != nullptr ? output : &ignored);
}

// A rack-host that runs while the test talks to it.
class RunningHost {
 public:
  // stderr and stdout go to `logFile` (default <root>/rack-host.log), truncated in place.
  RunningHost(const std::string& root, std::vector<std::string> args, std::string logFile = "")
      : child_(HostArgs(root, std::move(args)), {},
               logFile.empty() ? root + "/rack-host.log" : logFile) {}

  pid_t pid() const { return child_.pid(); }
  void Signal(int signal) const { child_.Signal(signal); }
  // The exit status once the host has ended (128 + signal when killed), -1 after limitMs.
  int Wait(int limitMs = 60000) { return child_.Wait(limitMs); }
  std::string Log() const { return child_.Log(); }

 private:
  static std::vector<std::string> HostArgs(const std::string& root, std::vector<std::string> args) {
    args.insert(args.begin(), {HostPath(), "--root", root});
    return args;
  }
  racktest::ChildProcess child_;
};

inline bool SocketExists(const std::string& root) {
  struct stat st;
  return ::stat((root + "/run/rack-host.sock").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// `rackctl status --json` of the host serving the root; null when none answers.
inline nlohmann::json Status(const std::string& root) {
  std::string out;
  if (Rackctl(root, {"status", "--json"}, &out) != 0) return nullptr;
  nlohmann::json status = nlohmann::json::parse(out, nullptr, false);
  return status.is_discarded() ? nlohmann::json(nullptr) : status;
}

// `rackctl show --json` of the root; null when it fails or prints no JSON.
inline nlohmann::json ShowJson(const std::string& root) {
  std::string out;
  if (Rackctl(root, {"show", "--json"}, &out) != 0) return nullptr;
  nlohmann::json document = nlohmann::json::parse(out, nullptr, false);
  return document.is_discarded() ? nlohmann::json(nullptr) : document;
}

// The durations that rack-host's clock recorded (--clock-record), grouped by thread.
struct ClockEntry {
  std::string kind;
  uint32_t ms;
};
struct ClockRecord {
  uint32_t hostThread = 0;
  std::vector<std::pair<uint32_t, std::vector<ClockEntry>>> threads;  // in order of first entry
};

inline ClockRecord ReadClockRecord(const std::string& path) {
  ClockRecord record;
  std::ifstream in(path);
  nlohmann::json data = nlohmann::json::parse(in, nullptr, false);
  if (data.is_discarded()) return record;
  record.hostThread = data.value("hostThread", 0u);
  for (const auto& entry : data["entries"]) {
    uint32_t thread = entry["thread"];
    auto it = record.threads.begin();
    while (it != record.threads.end() && it->first != thread) ++it;
    if (it == record.threads.end()) {
      record.threads.push_back({thread, {}});
      it = record.threads.end() - 1;
    }
    it->second.push_back({entry["kind"], entry["ms"]});
  }
  return record;
}

// The worker: the one thread other than the host's whose waits have finite time-outs.
inline std::vector<ClockEntry> WorkerEntries(const ClockRecord& record) {
  for (const auto& [thread, entries] : record.threads) {
    if (thread == record.hostThread) continue;
    for (const ClockEntry& e : entries) {
      if (e.kind == "wait" && e.ms != 0xFFFFFFFFu) return entries;
    }
  }
  return {};
}

inline std::vector<uint32_t> FiniteWaits(const std::vector<ClockEntry>& entries) {
  std::vector<uint32_t> waits;
  for (const ClockEntry& e : entries) {
    if (e.kind == "wait" && e.ms != 0xFFFFFFFFu) waits.push_back(e.ms);
  }
  return waits;
}

}  // namespace hosttest

#endif
