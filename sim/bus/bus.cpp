// The simulator's global state and the request side of the bus: whoami, the type
// question, reads and the attribute-6 write, with the request log, the latency and the
// injected faults. One mutex guards everything; no callback ever runs under it, and the
// latency is slept outside it, so concurrent requests overlap as on a real bus.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "rack_platform.h"
#include "sim_internal.h"

namespace sim {

namespace {
// Stays null until Global() has built the State, which lets ExistingGlobal() find out whether
// there is one without building it.
std::atomic<State*> g_state{nullptr};
}  // namespace

// The lambda runs once, on the first call; the language makes concurrent first callers wait for
// it, so they share one State. The reference comes back unlocked: Locked() is the way to get it
// with its mutex held.
State& Global() {
  static State* const state = [] {
    State* made = new State();  // never freed: see sim_internal.h
    g_state.store(made, std::memory_order_release);
    return made;
  }();
  return *state;
}

// Returns null while Global() has not run, so a caller must check. The acquire load pairs with the
// release store in Global(): a thread that sees the pointer also sees the fully constructed State.
State* ExistingGlobal() {
  return g_state.load(std::memory_order_acquire);
}

namespace {

// Only a regular file of at most kMaxRackFile bytes: a device or a FIFO would never end
// (or never begin), and a huge file is no rack. Opened without blocking, so a FIFO's open
// does not wait for a writer.
bool ReadFile(const std::string& path, std::string* body, std::string* error) {
#ifdef _WIN32
  int fd = ::open(path.c_str(), O_RDONLY | O_BINARY);
#else
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
#endif
  if (fd < 0) {
    *error = std::string("cannot read the file: ") + std::strerror(errno);
    return false;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    *error = "not a regular file; a rack description is read from a regular file only";
    return false;
  }
  if (st.st_size > off_t(kMaxRackFile)) {
    ::close(fd);
    *error = "the file has " + std::to_string(st.st_size) + " bytes, more than the " +
             std::to_string(kMaxRackFile) + " a rack description may have";
    return false;
  }
  body->clear();
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = std::string("cannot read the file: ") + std::strerror(errno);
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    body->append(buffer, size_t(n));
    if (body->size() > kMaxRackFile) {  // it grew while being read
      *error = "the file has more than the " + std::to_string(kMaxRackFile) +
               " bytes a rack description may have";
      ::close(fd);
      return false;
    }
  }
  ::close(fd);
  return true;
}

}  // namespace

// text: the description itself; null: the file named by RACKAGENT_RACK (or by origin
// when given), else the built-in default.
uint32_t LoadLocked(State& s, const std::string* text, const std::string& origin) {
  // The caller holds the mutex, since the rack, its valid flag and its error text must change
  // together. The source is chosen in the order text, origin, RACKAGENT_RACK, built-in default; an
  // empty variable counts as unset.
  std::string source = origin;
  std::string body;
  std::string error;
  if (text != nullptr) {
    body = *text;
  } else {
    if (source.empty()) {
      const char* env = std::getenv("RACKAGENT_RACK");
      if (env != nullptr) source = env;
    }
    if (source.empty()) {
      body = kDefaultRack;
      source = "built-in default rack";
    } else {
      // The result can be ignored because ReadFile sets error on each path that returns false, and
      // the test of error below then skips the parser.
      ReadFile(source, &body, &error);
    }
  }
  Rack rack;
  // Parsing goes into a local Rack, so a half-read description never lands in the State. Faults
  // and latency are part of the rack and are replaced with it; the request log and its counts
  // stay.
  if (error.empty() && ParseRack(body, &rack, &error)) {
    s.rack = std::move(rack);
    s.valid = true;
    s.error.clear();
    return 0;
  }
  // A failed load does not keep the previous rack: it is emptied and valid is cleared, so requests
  // answer SIM_STATUS_NOT_READY until a later load succeeds.
  s.rack = Rack();
  s.valid = false;
  s.error = "rack description " + source + ": " + error;
  std::fprintf(stderr, "orvipmb: %s; the simulator serves nothing\n", s.error.c_str());
  return SIM_STATUS_NOT_READY;
}

// Hands the lock to the caller through the pointer; the reference may be used only while that lock
// is held. The first call also loads the default description, so no entry point needs an init call
// before it.
State& Locked(std::unique_lock<std::mutex>* lock) {
  State& s = Global();
  *lock = std::unique_lock<std::mutex>(s.mu);
  if (!s.loaded) {
    // Set before the load and whatever its outcome, so a broken description is reported once and
    // not parsed again on each request.
    s.loaded = true;
    LoadLocked(s, nullptr, "");
  }
  return s;
}

void LogRequest(State& s, uint32_t op, uint32_t command, uint32_t address, uint32_t index,
                uint32_t kind, uint32_t status) {
  // counts[0] is the total over the operations, counts[op] the one of a single operation. The
  // bound keeps an unknown op out of the array while it still adds to the total.
  if (op < 9) ++s.counts[op];
  ++s.counts[0];
  SimRequest r{op, command, address, index, kind, status};
  if (s.log.size() < SIM_LOG_CAPACITY) {
    s.log.push_back(r);
  } else {
    // The full log is a ring: logStart is the oldest entry, which is overwritten, and the start
    // moves on by one. While the log is still growing logStart stays 0.
    s.log[s.logStart] = r;
    s.logStart = (s.logStart + 1) % SIM_LOG_CAPACITY;
  }
}

namespace {

// Advances the state by a fixed step and returns a mix of it, so the same seed gives the same
// sequence of failures on each run.
uint64_t NextRandom(uint64_t* state) {  // splitmix64
  uint64_t z = (*state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

bool Matches(uint32_t want, uint32_t value) {
  return want == SIM_ANY || want == value;
}

// The injected status for this call, or 0.
uint32_t InjectedFault(State& s, uint32_t op, uint32_t kind, uint32_t index, uint32_t address) {
  Faults& f = s.rack.faults;
  for (auto& r : f.rules) {
    // Rules are tried in the order they were added, and the first that matches and is not spent
    // decides; later ones are then not counted.
    if (r.rule.op != op || !Matches(r.rule.kind, kind) || !Matches(r.rule.index, index) ||
        !Matches(r.rule.address, address))
      continue;
    // With skip 2 and times 1, two matching calls pass, the third fails, and from the fourth on
    // the rule is passed over, so later rules get their turn. A times of 0 never runs out.
    if (r.rule.times != 0 && r.fired >= r.rule.times) continue;  // spent
    // The break ends the search through the rules but not the function: a read let through here
    // can still fail by the rate below.
    if (++r.seen <= r.rule.skip) break;                          // let through
    ++r.fired;
    return r.rule.status;
  }
  if (op == SIM_FAULT_READ && f.rate > 0) {
    // The shift leaves 53 bits, which a double holds exactly; divided by 2^53 they give a number
    // from 0 to just below 1. A rate of 1 therefore fails each read that gets here, and a rate of
    // 0 draws no number.
    double u = double(NextRandom(&f.rngState) >> 11) * (1.0 / 9007199254740992.0);
    if (u < f.rate) return f.rateStatus;
  }
  return 0;
}

uint32_t LatencyOf(State& s) {
  return s.valid ? s.rack.faults.latencyMs : 0;
}

void SleepLatency(uint32_t ms) {
  // This is the platform's Sleep, in which a thread that is being terminated may end, one more
  // reason for callers to release the mutex first. For 0 the call is left out, as it would still
  // yield the processor.
  if (ms != 0) Sleep(ms);
}

}  // namespace
}  // namespace sim

using sim::State;

extern "C" {

RACK_SIM_EXPORT uint32_t whoami(uint16_t* enclosureAddress, uint8_t* busAddress) {
  std::unique_lock<std::mutex> lock;
  State& s = sim::Locked(&lock);
  uint32_t status = 0;
  if (!s.valid)
    status = SIM_STATUS_NOT_READY;
  else if (enclosureAddress == nullptr || busAddress == nullptr)
    status = SIM_STATUS_INVALID_PARAMETER;
  // The outputs are written on success only; on an error the caller's variables keep their values.
  if (status == 0) {
    *enclosureAddress = s.rack.selfEnclosure;
    *busAddress = s.rack.selfBusAddress;
  }
  sim::LogRequest(s, SIM_OP_WHOAMI, 0, 0, 0, 0, status);
  return status;
}

RACK_SIM_EXPORT uint32_t is_server_enclosure(uint32_t typeCode) {
  std::unique_lock<std::mutex> lock;
  State& s = sim::Locked(&lock);
  // The range test comes before the cast, or 0x10001 would be looked up as type 1. 0xFFFFFFFF
  // means that no rack is loaded, and the answer is logged in the status field.
  uint32_t result = !s.valid                                                          ? 0xFFFFFFFFu
                    : (typeCode <= 0xFFFF && s.rack.IsServerType(uint16_t(typeCode))) ? 1
                                                                                      : 0;
  sim::LogRequest(s, SIM_OP_IS_SERVER, 0, typeCode, 0, 0, result);
  return result;
}

RACK_SIM_EXPORT uint32_t ipmb_get_data_ex(uint32_t command, uint32_t address, uint32_t index,
                                          uint32_t kind, void* buffer, uint32_t passThrough) {
  uint32_t latency;
  {
    std::unique_lock<std::mutex> lock;
    // The temporary lock lives only in this block, so the sleep below runs without it. The State
    // may change during the sleep, which is why it is locked and checked afresh afterwards.
    latency = sim::LatencyOf(sim::Locked(&lock));
  }
  sim::SleepLatency(latency);
  std::unique_lock<std::mutex> lock;
  State& s = sim::Locked(&lock);
  uint32_t status = 0;
  uint32_t size = BusKindSize(kind);
  if (!s.valid)
    status = SIM_STATUS_NOT_READY;
  else if (buffer == nullptr || size == 0 || command != sim::KindCommand(kind))
    status = SIM_STATUS_INVALID_PARAMETER;
  else
    status = sim::InjectedFault(s, SIM_FAULT_READ, kind, index, address);
  if (status == 0) {
    // The value is encoded here first, so a read that fails leaves the caller's buffer untouched.
    // The array must be at least as large as the largest size BusKindSize returns.
    uint8_t data[400];
    status = sim::EncodeRead(s.rack, address, index, kind, data);
    if (status == 0) std::memcpy(buffer, data, size);
  }
  sim::LogRequest(s, SIM_OP_GET, command, address, index, kind, status);
  return status;
}

RACK_SIM_EXPORT uint32_t ipmb_set_data(uint32_t command, uint32_t address, uint32_t index,
                                       uint32_t kind, const void* data) {
  uint32_t latency;
  {
    std::unique_lock<std::mutex> lock;
    latency = sim::LatencyOf(sim::Locked(&lock));
  }
  sim::SleepLatency(latency);
  std::unique_lock<std::mutex> lock;
  State& s = sim::Locked(&lock);
  uint32_t status = 0;
  if (!s.valid)
    status = SIM_STATUS_NOT_READY;
  else if (data == nullptr)
    status = SIM_STATUS_INVALID_PARAMETER;
  else if (command != 0x53 || kind != DK_ATTRIBUTE || index != 6)
    status = SIM_STATUS_NOT_SUPPORTED;
  else
    status = sim::InjectedFault(s, SIM_FAULT_WRITE, kind, index, address);
  sim::Enclosure* e = nullptr;
  if (status == 0) {
    // The address is tested before it is narrowed to 16 bits; otherwise 0x10020 would reach
    // enclosure 0x20.
    e = address <= 0xFFFF ? s.rack.FindPresent(uint16_t(address)) : nullptr;
    if (e == nullptr) status = SIM_STATUS_NO_DEVICE;
  }
  if (status == 0) {
    uint8_t header[12];
    sim::AttributeHeader(e->address, 6, header);
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    // The first 12 bytes must repeat the header of attribute 6 of this enclosure, and byte 12 is
    // the switch: 0 turns it off, another value on. The caller's data must thus hold at least 13
    // bytes.
    if (std::memcmp(bytes, header, sizeof header) != 0)
      status = SIM_STATUS_INVALID_DATA;
    else
      e->on = bytes[12] != 0;
  }
  sim::LogRequest(s, SIM_OP_SET, command, address, index, kind, status);
  return status;
}

// ---- the rack --------------------------------------------------------------------------

RACK_SIM_EXPORT uint32_t sim_load(const char* path) {
  std::unique_lock<std::mutex> lock;
  State& s = sim::Locked(&lock);
  // A null path is passed on as an empty origin, which makes LoadLocked take RACKAGENT_RACK or the
  // built-in default again.
  return sim::LoadLocked(s, nullptr, path != nullptr ? path : "");
}

RACK_SIM_EXPORT uint32_t sim_load_text(const char* json) {
  std::unique_lock<std::mutex> lock;
  State& s = sim::Locked(&lock);
  std::string text = json != nullptr ? json : "";
  return sim::LoadLocked(s, &text, "(text)");
}

RACK_SIM_EXPORT uint32_t sim_error(char* buf, uint32_t size) {
  std::unique_lock<std::mutex> lock;
  State& s = sim::Locked(&lock);
  if (buf != nullptr && size > 0) {
    // Leaves room for the ending zero: a text of 40 characters and a size of 16 give 15 characters
    // and the zero. The full length is returned, so a caller can tell that it was cut and ask
    // again.
    size_t n = std::min<size_t>(s.error.size(), size - 1);
    std::memcpy(buf, s.error.data(), n);
    buf[n] = 0;
  }
  return uint32_t(s.error.size());
}

RACK_SIM_EXPORT const char* sim_default_description(void) {
  return sim::kDefaultRack;
}

// ---- request log -----------------------------------------------------------------------

RACK_SIM_EXPORT uint32_t sim_request_count(uint32_t op) {
  std::unique_lock<std::mutex> lock;
  State& s = sim::Locked(&lock);
  return op < 9 ? s.counts[op] : 0;
}

RACK_SIM_EXPORT uint32_t sim_request_log(SimRequest* out, uint32_t capacity) {
  std::unique_lock<std::mutex> lock;
  State& s = sim::Locked(&lock);
  size_t n = s.log.size();
  // Copies oldest first. The log is either still growing, with logStart 0, or full, with n equal
  // to the capacity, so the modulo by n fits both. The result is the number held, not the number
  // copied.
  for (size_t i = 0; out != nullptr && i < n && i < capacity; ++i)
    out[i] = s.log[(s.logStart + i) % n];
  return uint32_t(n);
}

RACK_SIM_EXPORT void sim_clear_requests(void) {
  std::unique_lock<std::mutex> lock;
  State& s = sim::Locked(&lock);
  s.log.clear();
  // Must go back to 0 with the emptied log, since the log then grows from its front again.
  s.logStart = 0;
  std::memset(s.counts, 0, sizeof s.counts);
}

// ---- faults ------------------------------------------------------------------------------

RACK_SIM_EXPORT void sim_set_latency(uint32_t milliseconds) {
  std::unique_lock<std::mutex> lock;
  sim::Locked(&lock).rack.faults.latencyMs = milliseconds;
}

RACK_SIM_EXPORT uint32_t sim_set_failure_rate(double rate, uint64_t seed, uint32_t status) {
  // Written as a negated range so that a NaN, which fails both comparisons, is refused too. Status
  // 0 is refused with a positive rate because it would read as success.
  if (!(rate >= 0 && rate <= 1) || (rate > 0 && status == 0)) return SIM_STATUS_INVALID_PARAMETER;
  std::unique_lock<std::mutex> lock;
  sim::Faults& f = sim::Locked(&lock).rack.faults;
  f.rate = rate;
  // Setting the state back to the seed restarts the sequence, so repeating this call repeats the
  // same pattern of failures.
  f.seed = f.rngState = seed;
  f.rateStatus = status;
  return 0;
}

RACK_SIM_EXPORT uint32_t sim_add_fault(const SimFault* fault) {
  // Status 0 is refused because InjectedFault returns 0 for "no fault".
  if (fault == nullptr || fault->status == 0 || fault->op > SIM_FAULT_WRITE)
    return SIM_STATUS_INVALID_PARAMETER;
  std::unique_lock<std::mutex> lock;
  sim::FaultRule r;
  r.rule = *fault;
  sim::Locked(&lock).rack.faults.rules.push_back(r);
  return 0;
}

RACK_SIM_EXPORT void sim_fail_start(uint32_t status, uint32_t times) {
  std::unique_lock<std::mutex> lock;
  sim::Faults& f = sim::Locked(&lock).rack.faults;
  f.startStatus = status;
  f.startTimes = times;
}

RACK_SIM_EXPORT void sim_clear_faults(void) {
  std::unique_lock<std::mutex> lock;
  sim::Faults& f = sim::Locked(&lock).rack.faults;
  // Also drops the latency and the start failures, and faults that came with the loaded rack.
  f = sim::Faults();
}

}  // extern "C"
