// What the frame's tests share: a private instance root with the scripted fake bus, a
// configuration key for code 1, the reports recorded in the store, and the durations
// that the worker asked the clock for.
#ifndef RACK_TEST_FRAME_FIXTURE_H
#define RACK_TEST_FRAME_FIXTURE_H

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/agent_context.h"
#include "fakebus.h"
#include "frame/agent_control.h"
#include "frame/set_relay_block.h"
#include "rack_platform.h"
#include "rack_platform_test.h"
#include "store_view.h"
#include "test_support.h"

namespace frametest {

// The worker's waits run at their own length unless a test means one of them to run out:
// a 10 s acknowledgement then outlasts any delay of a loaded machine, and the 60 s interval
// never ends in the middle of a test, so that every poll is one the test caused. No test
// waits for one of them to run out at this pace.
constexpr double kTimeScale = 1.0;
// The pace for the waits a test lets run out (60 s: 0.6 s). A test sets it only where no
// wait that must succeed is asked for meanwhile.
constexpr double kFastScale = 0.01;

// A configuration key of the test's own, with or without the subkey "ORVRACK".
inline HKEY MakeConfigKey(bool withSubkey = true) {
  HKEY config = nullptr;
  EXPECT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\FrameTestHost", 0, nullptr,
                                           0, KEY_ALL_ACCESS, nullptr, &config, nullptr));
  if (withSubkey) {
    HKEY subkey = nullptr;
    EXPECT_EQ(ERROR_SUCCESS, RegCreateKeyExA(config, "ORVRACK", 0, nullptr, 0, KEY_ALL_ACCESS,
                                             nullptr, &subkey, nullptr));
    RegCloseKey(subkey);
  }
  return config;
}

inline void SetConfigValue(HKEY config, DWORD type, const void* data, DWORD size) {
  HKEY subkey = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(config, "ORVRACK", 0, KEY_ALL_ACCESS, &subkey));
  ASSERT_EQ(ERROR_SUCCESS,
            RegSetValueExA(subkey, "Timeout", 0, type, static_cast<const BYTE*>(data), size));
  RegCloseKey(subkey);
}

inline void SetTimeout(HKEY config, DWORD timeoutMs) {
  SetConfigValue(config, REG_DWORD, &timeoutMs, 4);
}

using racktest::WaitFor;

// The durations that one thread asked for, of one kind.
inline std::vector<DWORD> Durations(DWORD threadId, rackplat::ClockKind kind) {
  std::vector<DWORD> found;
  for (const rackplat::ClockEntry& entry : rackplat::ClockRecord()) {
    if (entry.threadId == threadId && entry.kind == kind) found.push_back(entry.milliseconds);
  }
  return found;
}

// The finite waits of a thread: on the worker, the time-outs of its one wait (the link
// guard and the queue mutex are waited for without a time-out).
inline std::vector<DWORD> FiniteWaits(DWORD threadId) {
  std::vector<DWORD> found;
  for (DWORD ms : Durations(threadId, rackplat::ClockKind::Wait)) {
    if (ms != INFINITE) found.push_back(ms);
  }
  return found;
}

// True while the thread (its kernel id) sleeps in the system call of a wait of the layer:
// the wait has taken the clock's scale by then, so a scale set afterwards does not change
// how long it lasts.
inline bool SleepsInAWait(pid_t thread) {
  std::ifstream in("/proc/self/task/" + std::to_string(thread) + "/syscall");
  long number = -1;
  in >> number;  // "running" when it is not in a system call
  return static_cast<bool>(in) && number == SYS_ppoll;
}

// A control call on a thread of its own, so that the test can act while the call waits
// for the worker's acknowledgement.
class Poster {
 public:
  explicit Poster(DWORD code)
      : thread_([this, code] {
          kernelId_ = ::gettid();
          result_ = SubServiceControl(code, nullptr);
          done_ = true;
        }) {}
  ~Poster() {
    if (thread_.joinable()) thread_.join();
  }
  Poster(const Poster&) = delete;
  Poster& operator=(const Poster&) = delete;

  // Waits until the call sleeps in its wait for the acknowledgement (false if it ended).
  bool WaitUntilWaiting() {
    return WaitFor([&] { return done_ || (kernelId_ != 0 && SleepsInAWait(kernelId_)); }) && !done_;
  }
  DWORD Join() {
    thread_.join();
    return result_;
  }

 private:
  std::atomic<pid_t> kernelId_{0};
  std::atomic<bool> done_{false};
  DWORD result_ = 0xFFFFFFFFu;
  std::thread thread_;
};

// True once a call of op waits in the fake bus's hold (fakebus_hold).
inline bool HeldAt(uint32_t op) {
  return WaitFor([op] { return fakebus_waiting(op) > 0; });
}

// Wakes the worker for a poll and waits until that poll is held at op; the wake-up the
// worker did not take (the random delay may have run out first) is taken back, so that
// exactly one poll comes once op is let go.
inline bool WakeIntoHeldPoll(AgentContext* context, uint32_t op) {
  if (!SetEvent(context->alertEvent) || !HeldAt(op)) return false;
  WaitForSingleObject(context->alertEvent, 0);
  return true;
}

inline uint32_t CountGets(uint32_t kind, uint32_t index) {
  uint32_t total = fakebus_request_count(0);
  std::vector<FakebusRequest> log(total);
  uint32_t held = fakebus_request_log(log.data(), 0, total);
  uint32_t count = 0;
  for (uint32_t i = 0; i < held && i < total; ++i) {
    if (log[i].op == FAKEBUS_OP_GET && log[i].kind == kind && log[i].index == index) ++count;
  }
  return count;
}

// A private root, the fake bus found by LoadLibraryA, the clock scaled and recording.
class AgentFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("RACKAGENT_LIBRARY_PATH", FAKEBUS_DIR, 1);
    fakebus_reset();
    rackplat::ClockSetScale(kTimeScale);
    rackplat::ClockStartRecording();
  }

  void TearDown() override {
    rackplat::ClockSetScale(kTimeScale);
    AgentContext* context = TheAgentContext();
    DWORD exitCode = 0;
    if (context->workerThread != nullptr && GetExitCodeThread(context->workerThread, &exitCode) &&
        exitCode == STILL_ACTIVE) {
      SubServiceControl(CONTROL_PAUSE, nullptr);
      SubServiceControl(CONTROL_STOP, nullptr);
    }
    fakebus_reset();
  }

  // Code 1 with a configuration key holding "Timeout".
  DWORD Start(DWORD timeoutMs = 60000) {
    config_ = MakeConfigKey();
    SetTimeout(config_, timeoutMs);
    DWORD status = SubServiceControl(CONTROL_START, &config_);
    RegCloseKey(config_);
    return status;
  }

  DWORD WorkerId() const { return TheAgentContext()->workerThreadId; }

  racktest::TempRoot root_;
  HKEY config_ = nullptr;
};

}  // namespace frametest

#endif
