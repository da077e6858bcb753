// What the end-to-end runs share: the simulated rack with a latency that makes every bus
// request visible in the worker's clock record, and the requests of each poll counted
// from that record.
#ifndef RACK_TEST_E2E_SUPPORT_H
#define RACK_TEST_E2E_SUPPORT_H

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "host_process.h"
#include "test_support.h"

namespace hosttest {

// The simulator's default rack with a latency of 1 ms per request: every bus request of
// the worker then shows in its clock record as one 1 ms sleep.
inline std::string WriteRackWithLatency(const std::string& root) {
  void* sim = ::dlopen((racktest::LibDir() + "/liborvipmb.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  EXPECT_NE(nullptr, sim) << ::dlerror();
  if (sim == nullptr) return "";
  auto description = reinterpret_cast<const char* (*)()>(::dlsym(sim, "sim_default_description"));
  EXPECT_NE(nullptr, description);
  nlohmann::json rack = nlohmann::json::parse(description());
  rack["faults"]["latencyMs"] = 1;
  std::string path = root + "/rack.json";
  std::ofstream(path) << rack.dump();
  return path;
}

// Bus requests of each poll: the 1 ms sleeps between one time-out of the worker's wait and
// the next (the first group follows the wait that the first CMD_RUN scheduled).
inline std::vector<size_t> RequestsPerPoll(const std::vector<ClockEntry>& worker) {
  std::vector<size_t> groups;
  bool started = false;
  for (const ClockEntry& e : worker) {
    if (e.kind == "wait" && e.ms != 0xFFFFFFFFu) {
      groups.push_back(0);
      started = true;
    } else if (started && e.kind == "sleep" && e.ms == 1) {
      ++groups.back();
    }
  }
  return groups;
}

}  // namespace hosttest

#endif
