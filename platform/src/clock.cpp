// The one clock of the layer. Every Sleep and every wait asks it how long to really
// wait: RACKAGENT_TIME_SCALE (read once, default 1) or ClockSetScale multiplies every
// finite duration, so that a test or the demo runs the agent's real schedule faster;
// INFINITE stays infinite and 0 stays 0. GetTickCount runs at the same pace (real
// milliseconds divided by the scale), so elapsed times measured by the code agree with
// the durations it asked for. While recording is on, every request is kept unscaled,
// so that tests assert the exact durations the code asked for.
#include <time.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "kernel.h"

namespace rackplat {
namespace {

std::once_flag g_envOnce;
std::atomic<double> g_scale{1.0};
// GetTickCount = g_tickOffset + monotonic ms / scale; the offset keeps the count
// continuous when the scale changes.
std::atomic<double> g_tickOffset{0.0};
std::mutex g_scaleMutex;

std::atomic<bool> g_recording{false};
std::mutex g_recordMutex;
std::vector<ClockEntry> g_record;

bool ValidScale(double s) {
  return std::isfinite(s) && s > 0.0;
}

void LoadScaleFromEnvironment() {
  std::call_once(g_envOnce, [] {
    const char* env = std::getenv("RACKAGENT_TIME_SCALE");
    if (env == nullptr || *env == 0) return;
    char* end = nullptr;
    double s = std::strtod(env, &end);
    if (end == env || *end != 0 || !ValidScale(s)) {
      // A mistyped scale must not silently run the real schedule (minutes per step). The
      // process ends with a status, not a core: the scale is read when the layer loads,
      // before any thread of the program runs.
      std::fprintf(stderr, "rackagent: RACKAGENT_TIME_SCALE is not a positive number: %s\n", env);
      std::_Exit(2);
    }
    g_scale.store(s, std::memory_order_relaxed);
  });
}

double MonotonicMillisExact() {
  return static_cast<double>(MonotonicMicros()) / 1000.0;
}

void Record(ClockKind kind, DWORD milliseconds) {
  if (!g_recording.load(std::memory_order_acquire)) return;
  ClockEntry entry{kind, milliseconds, GetCurrentThreadId()};
  std::lock_guard<std::mutex> lock(g_recordMutex);
  if (g_recording.load(std::memory_order_relaxed)) g_record.push_back(entry);
}

}  // namespace

uint64_t MonotonicMicros() {
  struct timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

void ClockSetScale(double scale) {
  LoadScaleFromEnvironment();
  if (!ValidScale(scale)) return;
  std::lock_guard<std::mutex> lock(g_scaleMutex);
  double now = MonotonicMillisExact();
  double old = g_scale.load(std::memory_order_relaxed);
  double tick = g_tickOffset.load(std::memory_order_relaxed) + now / old;
  g_tickOffset.store(tick - now / scale, std::memory_order_relaxed);
  g_scale.store(scale, std::memory_order_relaxed);
}

double ClockScale() {
  LoadScaleFromEnvironment();
  return g_scale.load(std::memory_order_relaxed);
}

void ClockStartRecording() {
  std::lock_guard<std::mutex> lock(g_recordMutex);
  g_record.clear();
  g_recording.store(true, std::memory_order_release);
}

void ClockStopRecording() {
  std::lock_guard<std::mutex> lock(g_recordMutex);
  g_recording.store(false, std::memory_order_release);
}

std::vector<ClockEntry> ClockRecord() {
  std::lock_guard<std::mutex> lock(g_recordMutex);
  return g_record;
}

void ClockClearRecord() {
  std::lock_guard<std::mutex> lock(g_recordMutex);
  g_record.clear();
}

uint64_t ClockRequestMicros(ClockKind kind, DWORD milliseconds) {
  Record(kind, milliseconds);
  if (milliseconds == INFINITE) return kForever;
  if (milliseconds == 0) return 0;
  double us = std::round(static_cast<double>(milliseconds) * 1000.0 * ClockScale());
  // A finite request never turns into "forever" nor into "do not wait at all".
  const double maxUs = static_cast<double>(INFINITE - 1) * 1000.0;
  if (us > maxUs) us = maxUs;
  if (us < 1.0) us = 1.0;
  return static_cast<uint64_t>(us);
}

DWORD ClockRequest(ClockKind kind, DWORD milliseconds) {
  uint64_t us = ClockRequestMicros(kind, milliseconds);
  if (us == kForever) return INFINITE;
  if (us == 0) return 0;
  uint64_t ms = (us + 500) / 1000;
  return static_cast<DWORD>(ms == 0 ? 1 : ms);
}

// The scale is read when the layer loads: a bad one ends the program before it starts.
[[maybe_unused]] const bool g_scaleReadAtLoad = (LoadScaleFromEnvironment(), true);

}  // namespace rackplat

extern "C" DWORD WINAPI GetTickCount(void) {
  using namespace rackplat;
  double scale = ClockScale();
  double tick = g_tickOffset.load(std::memory_order_relaxed) + MonotonicMillisExact() / scale;
  // Wraps after 49.7 days, as the Windows count does.
  return static_cast<DWORD>(static_cast<uint64_t>(tick));
}
