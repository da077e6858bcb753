// A fleet of blades on one machine for the fleet's tests: each blade its own instance
// root with its rack-host on the simulated rack, stopped with SIGTERM at the end so that
// nothing of it outlives the test.
#ifndef RACK_TEST_FLEET_SUPPORT_H
#define RACK_TEST_FLEET_SUPPORT_H

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "host_process.h"
#include "test_support.h"

namespace fleettest {

// The default rack's pace scaled down ten times: a poll every 6 s, the control codes'
// acknowledgement within 1 s, still room for a loaded two-core machine.
constexpr const char* kScale = "0.1";
constexpr int kLimitMs = 90000;

// The rack of sim/bus/racks/largest.json with blades in all eight bays of its server
// enclosure BLENC-01, seen from the blade in `bay`.
inline std::string WriteRack(const std::string& path, int bay) {
  std::ifstream in(racktest::SourceDir() + "/sim/bus/racks/largest.json");
  nlohmann::json rack = nlohmann::json::parse(in, nullptr, false);
  char address[8];
  std::snprintf(address, sizeof address, "0x%02X", 0xB0 + 2 * (bay - 1));
  rack["self"]["busAddress"] = address;
  nlohmann::json& enclosure = rack["enclosures"][0];
  enclosure["blades"] = nlohmann::json::array();
  for (int b = 1; b <= 8; ++b) enclosure["blades"].push_back({{"bay", b}});
  enclosure["attributes"]["4"] = "blade-host-" + std::to_string(bay);
  std::ofstream(path) << rack.dump(2);
  return path;
}

struct Blade {
  std::string name;  // blade-1 ...
  int bay = 0;       // its bay of BLENC-01
  std::string root;
  std::unique_ptr<hosttest::RunningHost> host;

  void Start() {
    host = std::make_unique<hosttest::RunningHost>(
        root,
        std::vector<std::string>{"--foreground", "--time-scale", kScale, "--rack",
                                 root + "/rack.json"},
        root + "/rack-host.log");
  }
  // SIGTERM, and the host's exit status.
  int Stop() {
    if (!host) return 0;
    host->Signal(SIGTERM);
    int status = host->Wait(kLimitMs);
    host.reset();
    return status;
  }
  std::string Log() const { return racktest::ReadFile(root + "/rack-host.log"); }
};

// N blades (in bays 1 to 8, again from 1 past eight) below one temporary directory, each host
// started and polled once, so that every blade's data is current when the constructor returns (ok()
// says whether it is).
class Fleet {
 public:
  explicit Fleet(size_t n) {
    for (size_t i = 0; i < n; ++i) {
      Blade b;
      b.name = "blade-" + std::to_string(i + 1);
      b.bay = int(i % 8) + 1;
      b.root = base_.path() + "/" + b.name;
      ::mkdir(b.root.c_str(), 0700);
      WriteRack(b.root + "/rack.json", b.bay);
      b.Start();
      blades_.push_back(std::move(b));
    }
    for (Blade& b : blades_) {
      if (!WaitCurrent(b)) {
        problem_ = b.name + " has no current data:\n" + b.Log();
        return;
      }
    }
  }
  ~Fleet() {
    for (Blade& b : blades_) b.Stop();
  }
  Fleet(const Fleet&) = delete;
  Fleet& operator=(const Fleet&) = delete;

  // A started host answers, polls, and publishes.
  static bool WaitCurrent(const Blade& b) {
    if (!hosttest::WaitFor([&] { return hosttest::SocketExists(b.root); }, kLimitMs)) return false;
    hosttest::Rackctl(b.root, {"poll"});
    return hosttest::WaitFor(
        [&] {
          nlohmann::json status = hosttest::Status(b.root);
          return status.is_object() && status.value("dataState", "") == "current";
        },
        kLimitMs);
  }

  bool ok() const { return problem_.empty(); }
  const std::string& problem() const { return problem_; }
  const std::string& dir() const { return base_.path(); }
  std::vector<Blade>& blades() { return blades_; }
  Blade& operator[](size_t i) { return blades_[i]; }
  size_t size() const { return blades_.size(); }

 private:
  racktest::TempRoot base_;
  std::vector<Blade> blades_;
  std::string problem_;
};

}  // namespace fleettest

#endif
