// Fail points: named places where a platform call returns a chosen status instead of
// working. Every failure path of the agent is reachable through them, in-process from a
// test or for a whole process through RACKAGENT_FAILPOINTS. The check is cheap when no
// point is set (one relaxed load), since it sits on every platform call.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "internal.h"

namespace rackplat {
namespace {

struct FailPoint {
  std::string point;
  std::string pattern;  // empty: every call
  DWORD status = 0;
  unsigned skip = 0;
  long long times = -1;  // -1: for ever
  unsigned fired = 0;
};

std::mutex g_mutex;
std::vector<FailPoint> g_points;
std::vector<std::pair<std::string, unsigned>> g_fired;
std::atomic<bool> g_any{false};
std::once_flag g_envOnce;

char Lower(char c) {
  return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

bool EqualNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

// Case-insensitive match with '*' as any run of characters.
bool GlobMatch(const char* p, const char* s) {
  const char* star = nullptr;
  const char* resume = nullptr;
  while (*s) {
    if (*p == '*') {
      star = p++;
      resume = s;
    } else if (Lower(*p) == Lower(*s)) {
      ++p;
      ++s;
    } else if (star) {
      p = star + 1;
      s = ++resume;
    } else {
      return false;
    }
  }
  while (*p == '*') ++p;
  return *p == 0;
}

bool ParseNumber(const std::string& text, unsigned long long* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  if (errno != 0 || end == nullptr || *end != 0) return false;
  *out = v;
  return true;
}

bool ParseEntry(const std::string& entry, FailPoint* fp) {
  size_t eq = entry.rfind('=');
  if (eq == std::string::npos || eq == 0) return false;
  std::string left = entry.substr(0, eq);
  std::string right = entry.substr(eq + 1);
  size_t colon = left.find(':');
  fp->point = left.substr(0, colon);
  if (colon != std::string::npos) fp->pattern = left.substr(colon + 1);
  if (fp->point.empty()) return false;

  // A hex status ("0x...") also holds an 'x': only an 'x' after the status counts.
  std::string statusPart = right, skipPart, timesPart;
  size_t at = right.find('@');
  if (at != std::string::npos) {
    statusPart = right.substr(0, at);
    std::string rest = right.substr(at + 1);
    size_t rx = rest.find_first_of("xX");
    skipPart = rest.substr(0, rx);
    if (rx != std::string::npos) timesPart = rest.substr(rx + 1);
  } else {
    size_t start =
        (right.size() > 1 && right[0] == '0' && (right[1] == 'x' || right[1] == 'X')) ? 2 : 0;
    size_t x = right.find_first_of("xX", start);
    if (x != std::string::npos) {
      statusPart = right.substr(0, x);
      timesPart = right.substr(x + 1);
    }
  }
  unsigned long long v = 0;
  if (!ParseNumber(statusPart, &v) || v > 0xFFFFFFFFull) return false;
  fp->status = static_cast<DWORD>(v);
  if (!skipPart.empty()) {
    if (!ParseNumber(skipPart, &v)) return false;
    fp->skip = static_cast<unsigned>(v);
  }
  if (!timesPart.empty()) {
    if (!ParseNumber(timesPart, &v)) return false;
    fp->times = static_cast<long long>(v);
  }
  return true;
}

bool ParseSpec(const std::string& spec, std::vector<FailPoint>* out) {
  size_t pos = 0;
  while (pos <= spec.size()) {
    size_t semi = spec.find(';', pos);
    std::string entry =
        spec.substr(pos, semi == std::string::npos ? std::string::npos : semi - pos);
    // Trim blanks around an entry.
    size_t b = entry.find_first_not_of(" \t\n");
    size_t e = entry.find_last_not_of(" \t\n");
    if (b != std::string::npos) {
      FailPoint fp;
      if (!ParseEntry(entry.substr(b, e - b + 1), &fp)) return false;
      out->push_back(fp);
    }
    if (semi == std::string::npos) break;
    pos = semi + 1;
  }
  return true;
}

void LoadEnvironmentLocked() {
  const char* env = std::getenv("RACKAGENT_FAILPOINTS");
  if (env == nullptr || *env == 0) return;
  std::vector<FailPoint> parsed;
  if (!ParseSpec(env, &parsed)) {
    // A mistyped fail point must not silently test the success path instead. The process
    // ends with a status, not a core: the list is read when the layer loads.
    std::fprintf(stderr, "rackagent: RACKAGENT_FAILPOINTS does not parse: %s\n", env);
    std::_Exit(2);
  }
  g_points.insert(g_points.end(), parsed.begin(), parsed.end());
  g_any.store(!g_points.empty(), std::memory_order_release);
}

void EnsureEnvironment() {
  std::call_once(g_envOnce, [] {
    std::lock_guard<std::mutex> lock(g_mutex);
    LoadEnvironmentLocked();
  });
}

// RACKAGENT_FAILPOINTS_FIRED names a file that gets one line per fired point ("POINT
// DETAIL"), appended as it fires, so a test driving another process knows whether a run
// injected anything, even when the process then dies. Caller holds g_mutex.
void RecordFiredLocked(const char* point, const std::string& detail) {
  const char* path = std::getenv("RACKAGENT_FAILPOINTS_FIRED");
  if (path == nullptr || *path == 0) return;
  int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string line = std::string(point) + " " + detail + "\n";
  ssize_t ignored = ::write(fd, line.data(), line.size());
  (void)ignored;
  ::close(fd);
}

void CountFired(const std::string& point) {
  for (auto& f : g_fired)
    if (EqualNoCase(f.first, point)) {
      ++f.second;
      return;
    }
  g_fired.emplace_back(point, 1);
}

}  // namespace

bool FailPointsSet(const std::string& spec) {
  EnsureEnvironment();
  std::vector<FailPoint> parsed;
  if (!ParseSpec(spec, &parsed)) return false;
  std::lock_guard<std::mutex> lock(g_mutex);
  g_points = std::move(parsed);
  g_fired.clear();
  g_any.store(!g_points.empty(), std::memory_order_release);
  return true;
}

bool FailPointsAdd(const std::string& spec) {
  EnsureEnvironment();
  std::vector<FailPoint> parsed;
  if (!ParseSpec(spec, &parsed)) return false;
  std::lock_guard<std::mutex> lock(g_mutex);
  g_points.insert(g_points.end(), parsed.begin(), parsed.end());
  g_any.store(!g_points.empty(), std::memory_order_release);
  return true;
}

void FailPointsClear() {
  EnsureEnvironment();
  std::lock_guard<std::mutex> lock(g_mutex);
  g_points.clear();
  g_fired.clear();
  g_any.store(false, std::memory_order_release);
}

unsigned FailPointFired(const std::string& point) {
  std::lock_guard<std::mutex> lock(g_mutex);
  for (auto& f : g_fired)
    if (EqualNoCase(f.first, point)) return f.second;
  return 0;
}

bool FailPointsArmed() {
  EnsureEnvironment();
  return g_any.load(std::memory_order_acquire);
}

bool FailPointHit(FailPointId id, const std::string& detail, DWORD* status) {
  const char* point = FailPointName(id);
  EnsureEnvironment();
  if (!g_any.load(std::memory_order_acquire)) return false;
  std::lock_guard<std::mutex> lock(g_mutex);
  for (auto& fp : g_points) {
    if (!GlobMatch(fp.point.c_str(), point)) continue;
    if (!fp.pattern.empty() && !GlobMatch(fp.pattern.c_str(), detail.c_str())) continue;
    if (fp.times == 0) continue;
    if (fp.skip > 0) {
      --fp.skip;
      continue;
    }
    if (fp.times > 0) --fp.times;
    ++fp.fired;
    CountFired(fp.point);
    RecordFiredLocked(point, detail);
    if (status) *status = fp.status;
    return true;
  }
  return false;
}

// The list is read when the layer loads: a bad one ends the program before it starts.
[[maybe_unused]] const bool g_pointsReadAtLoad = (EnsureEnvironment(), true);

}  // namespace rackplat
