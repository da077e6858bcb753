// The scriptable fake bus library: every entry point logs its call and answers from the
// scripts that the fakebus_* functions set. One mutex guards all state and is never held
// while a callback of the agent runs; callbacks run on one delivery thread of the fake.
#include "fakebus.h"

#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

// Internal state has internal linkage, so the nine-name variant loaded beside this
// library never binds to this library's state.
#define FAKEBUS_API extern "C"

namespace {

// Answers bus calls from one shared State: the control functions write scripts into it, and the
// entry points lock it, apply their script and update the dispatch and handler state. Alerts and
// stops take another path: Queue numbers a job and wakes the delivery thread, DeliveryLoop runs
// the callback, then publishes the job as done to whoever waits for its number. Holds keep a call
// inside an entry point until it is let go, and StopDuring fires a stop in the middle of one.
// fakebus_reset waits for jobs and held calls to finish before it clears the scripts.
struct GetRule {
  uint32_t kind, index, address, result, skip, times, fired;
};

// Map key for scripted data. The ordering compares kind, then index, then address, and FAKEBUS_ANY
// is stored as an ordinary value; FindData gives it its wildcard meaning.
struct DataKey {
  uint32_t kind, index, address;
  bool operator<(const DataKey& o) const {
    if (kind != o.kind) return kind < o.kind;
    if (index != o.index) return index < o.index;
    return address < o.address;
  }
};

// A scripted result for the next `left` calls (0: for ever) of one entry point.
struct Script {
  bool active = false;
  uint32_t result = 0;
  uint32_t left = 0;
  // Takes the scripted result when one applies.
  bool take(uint32_t* out) {
    if (!active) return false;
    *out = result;
    // With left at 2, two calls take the result and the second one ends the script. With left at 0
    // the decrement is skipped and the script stays active.
    if (left != 0 && --left == 0) active = false;
    return true;
  }
  void set(uint32_t r, uint32_t times) {
    active = true;
    result = r;
    left = times;
  }
};

// Calls of one entry point held inside the library (fakebus_hold). Each held call takes a
// ticket; it goes on once its ticket is passed, so a call released once never waits again,
// even when the hold is on again before it has run.
struct Hold {
  bool on = false;
  // Number of the last ticket given out. Tickets are never reset, so a number is not used twice.
  uint64_t tickets = 0;
  // Highest ticket allowed to go on. With tickets and passed both at 3, the next held call draws 4
  // and waits until passed reaches 4.
  uint64_t passed = 0;
  uint32_t waiting = 0;
};

// Lists the operations whose entry points call WaitWhileHeld. The control functions also use it as
// the bounds check before they index State::holds with a caller's op.
bool Holdable(uint32_t op) {
  return op == FAKEBUS_OP_WHOAMI || op == FAKEBUS_OP_IS_SERVER || op == FAKEBUS_OP_GET ||
         op == FAKEBUS_OP_SET || op == FAKEBUS_OP_START || op == FAKEBUS_OP_SETUP;
}

// One callback to run: a stop, or an alert with its own copy of the bytes. hasBytes tells a null
// pointer from an empty buffer, and length is passed on in both cases.
struct Job {
  bool stop;
  bool hasBytes;
  std::vector<uint8_t> bytes;
  uint32_t length;
  bool keepResult;  // a caller waits for this job's result
};

struct State {
  std::mutex mutex;
  // Shared by the waits for jobs, finished callbacks and held calls. Changes are announced with
  // notify_all, since notify_one could wake a thread whose condition is still false.
  std::condition_variable changed;

  std::vector<FakebusRequest> log;
  std::map<std::thread::id, uint32_t> threadNumbers;

  std::vector<GetRule> getRules;
  // Results keyed by call number, where the first call after a reset is 1.
  std::map<uint32_t, uint32_t> getCallResults;
  uint32_t getCalls = 0;
  uint32_t defaultGetResult = 0;
  std::map<DataKey, std::vector<uint8_t>> data;

  std::map<uint32_t, uint32_t> setCallResults;
  uint32_t setCalls = 0;
  uint32_t defaultSetResult = 0;
  std::vector<uint8_t> lastSetData;

  uint16_t whoEnclosure = 0;
  uint8_t whoBus = 0;
  uint32_t whoResult = 0;
  std::map<uint32_t, uint32_t> serverAnswers;
  uint32_t serverDefault = 1;

  Script startScript, stopScript, setupScript, removeScript;
  BusStopCallback stopCallback = nullptr;
  bool dispatchRunning = false;
  BusAlertCallback alertCallback = nullptr;
  uint32_t alertHandle = 0;
  uint32_t setupCalls = 0;
  // Operation during which a stop is to fire, or 0 for none. StopDuring clears it when it fires.
  uint32_t stopDuringOp = 0;

  int32_t extractResult = FAKEBUS_EXTRACT_SPLIT;

  Hold holds[FAKEBUS_OP_EXTRACT_MULTI + 1];

  // Delivery thread.
  std::thread deliverer;
  // Lets an entry point see that it runs inside a callback. Until the thread starts it holds the
  // default id, which no running thread has.
  std::thread::id delivererId;
  std::deque<Job> jobs;
  bool delivering = false;  // a job's callback is running
  bool quit = false;
  // Jobs are numbered from 1 in queue order and finished in that order by one thread, so a job is
  // done once jobsDone has reached its number.
  uint64_t jobsQueued = 0;
  uint64_t jobsDone = 0;
  std::map<uint64_t, uint32_t> jobResults;
  uint32_t alertsDelivered = 0;
  uint32_t stopsFired = 0;

  // The lock is released before the join because the delivery thread needs the mutex to see quit.
  // Jobs still queued are delivered first, as the loop returns only when the queue is empty.
  ~State() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      quit = true;
    }
    changed.notify_all();
    if (deliverer.joinable()) deliverer.join();
  }
};

State& S() {
  static State state;
  return state;
}

// Numbers threads from 1 in the order of their first logged call, so a log can tell threads apart
// without raw ids. The caller holds the mutex.
uint32_t ThreadNumber(State& s) {
  auto id = std::this_thread::get_id();
  auto it = s.threadNumbers.find(id);
  if (it != s.threadNumbers.end()) return it->second;
  uint32_t n = static_cast<uint32_t>(s.threadNumbers.size()) + 1;
  s.threadNumbers.emplace(id, n);
  return n;
}

void Log(State& s, uint32_t op, uint32_t command, uint32_t address, uint32_t index, uint32_t kind,
         uint32_t result) {
  s.log.push_back(FakebusRequest{op, command, address, index, kind, result, ThreadNumber(s)});
}

// Only the rule's side is a wildcard; a call that itself passes FAKEBUS_ANY does not match a rule
// for a definite value.
bool Matches(uint32_t want, uint32_t have) {
  return want == FAKEBUS_ANY || want == have;
}

// Tries the exact key first, then drops the address, then the index, then both, and last the kind
// as well. Data stored for any kind is therefore found only if index and address are FAKEBUS_ANY
// too. The pointer leads into the map, so it may be used only while the mutex is held.
const std::vector<uint8_t>* FindData(State& s, uint32_t kind, uint32_t index, uint32_t address) {
  const uint32_t any = FAKEBUS_ANY;
  const DataKey keys[] = {{kind, index, address},
                          {kind, index, any},
                          {kind, any, address},
                          {kind, any, any},
                          {any, any, any}};
  for (const DataKey& key : keys) {
    auto it = s.data.find(key);
    if (it != s.data.end()) return &it->second;
  }
  return nullptr;
}

void DeliveryLoop() {
  State& s = S();
  std::unique_lock<std::mutex> lock(s.mutex);
  for (;;) {
    // Releases the mutex while it sleeps. A quit does not end the loop while jobs remain.
    s.changed.wait(lock, [&] { return s.quit || !s.jobs.empty(); });
    if (s.jobs.empty()) return;  // quit with nothing left
    Job job = std::move(s.jobs.front());
    s.jobs.pop_front();
    // Equals the number that Queue returned for this job, because only this thread advances
    // jobsDone and jobs leave in the order they came.
    uint64_t number = s.jobsDone + 1;
    uint32_t result = FAKEBUS_NO_CALLBACK;
    if (job.stop) {
      // Read at delivery, not when the job was queued. If the callback has gone in the meantime,
      // the job ends with FAKEBUS_NO_CALLBACK and is not counted.
      BusStopCallback callback = s.stopCallback;
      if (callback != nullptr) {
        s.dispatchRunning = false;
        s.delivering = true;
        ++s.stopsFired;
        // The callback may call back into entry points such as stop_dispatch_client, which lock
        // this mutex; holding it here would deadlock.
        lock.unlock();
        result = callback();
        lock.lock();
        s.delivering = false;
      }
    } else {
      BusAlertCallback callback = s.alertCallback;
      if (callback != nullptr) {
        s.delivering = true;
        ++s.alertsDelivered;
        lock.unlock();
        result = callback(job.length, job.hasBytes ? job.bytes.data() : nullptr);
        lock.lock();
        s.delivering = false;
      }
    }
    // Kept only for jobs with a waiter, which erases the entry again; results of asynchronous jobs
    // would otherwise pile up.
    if (job.keepResult) s.jobResults[number] = result;
    s.jobsDone = number;
    s.changed.notify_all();
  }
}

// Queues a job for the delivery thread (started on first use); returns its number.
uint64_t Queue(State& s, Job job) {
  // The new thread blocks on the mutex that the caller holds, so delivererId is set before any
  // callback can run.
  if (!s.deliverer.joinable()) {
    s.deliverer = std::thread(DeliveryLoop);
    s.delivererId = s.deliverer.get_id();
  }
  s.jobs.push_back(std::move(job));
  s.changed.notify_all();
  return ++s.jobsQueued;
}

// Blocks until the job has run and hands over its result. The wait releases the caller's lock, so
// state read earlier may have changed. Calling this on the delivery thread would never return.
uint32_t WaitJob(std::unique_lock<std::mutex>& lock, State& s, uint64_t number) {
  s.changed.wait(lock, [&] { return s.jobsDone >= number; });
  auto it = s.jobResults.find(number);
  uint32_t result = it == s.jobResults.end() ? FAKEBUS_NO_CALLBACK : it->second;
  s.jobResults.erase(number);
  return result;
}

// Runs the stop callback on the delivery thread from inside the call of `op`, when
// fakebus_stop_during asked for it, and waits for the callback to return.
void StopDuring(std::unique_lock<std::mutex>& lock, State& s, uint32_t op) {
  // Without a stop callback the request is left pending for a later call of op.
  if (s.stopDuringOp != op || s.stopCallback == nullptr) return;
  if (std::this_thread::get_id() == s.delivererId) return;  // would wait for itself
  // Cleared before the wait lets go of the mutex, so another thread entering the same operation
  // does not fire a second stop.
  s.stopDuringOp = 0;
  uint64_t number = Queue(s, Job{true, false, {}, 0, false});
  s.changed.wait(lock, [&] { return s.jobsDone >= number; });
}

// Waits while calls of op are held and this call's ticket is not passed.
void WaitWhileHeld(std::unique_lock<std::mutex>& lock, State& s, uint32_t op) {
  Hold& hold = s.holds[op];
  if (!hold.on) return;
  // Drawn under the lock, so a later release covers this call exactly if it had already arrived.
  uint64_t ticket = ++hold.tickets;
  ++hold.waiting;
  s.changed.notify_all();
  s.changed.wait(lock, [&] { return ticket <= hold.passed; });
  --hold.waiting;
  // fakebus_reset waits for the waiting counts to reach zero and needs this wake-up.
  s.changed.notify_all();
}

bool NoneHeld(const State& s) {
  for (const Hold& hold : s.holds) {
    if (hold.waiting != 0) return false;
  }
  return true;
}

// Copies the bytes, because an asynchronous caller's buffer may be gone or reused by the time the
// job runs.
Job AlertJob(const void* bytes, uint32_t length, bool keepResult) {
  Job job{false, bytes != nullptr, {}, length, keepResult};
  if (bytes != nullptr) {
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    job.bytes.assign(p, p + length);
  }
  return job;
}

}  // namespace

// ---- entry points ------------------------------------------------------------------------

FAKEBUS_API uint32_t whoami(uint16_t* enclosureAddress, uint8_t* busAddress) {
  State& s = S();
  std::unique_lock<std::mutex> lock(s.mutex);
  // The hold comes before the script is read, so answers changed while the call is held still
  // apply to it.
  WaitWhileHeld(lock, s, FAKEBUS_OP_WHOAMI);
  // The outputs are written even when the scripted result is a failure.
  if (enclosureAddress != nullptr) *enclosureAddress = s.whoEnclosure;
  if (busAddress != nullptr) *busAddress = s.whoBus;
  Log(s, FAKEBUS_OP_WHOAMI, 0, 0, 0, 0, s.whoResult);
  return s.whoResult;
}

FAKEBUS_API uint32_t is_server_enclosure(uint32_t typeCode) {
  State& s = S();
  std::unique_lock<std::mutex> lock(s.mutex);
  WaitWhileHeld(lock, s, FAKEBUS_OP_IS_SERVER);
  auto it = s.serverAnswers.find(typeCode);
  uint32_t answer = it == s.serverAnswers.end() ? s.serverDefault : it->second;
  Log(s, FAKEBUS_OP_IS_SERVER, 0, typeCode, 0, 0, answer);
  return answer;
}

FAKEBUS_API uint32_t ipmb_get_data_ex(uint32_t command, uint32_t address, uint32_t index,
                                      uint32_t kind, void* buffer, uint32_t passThrough) {
  State& s = S();
  std::unique_lock<std::mutex> lock(s.mutex);
  WaitWhileHeld(lock, s, FAKEBUS_OP_GET);
  // Counted after the hold, so call numbers follow the order in which calls get past it.
  uint32_t call = ++s.getCalls;
  uint32_t result = s.defaultGetResult;
  bool decided = false;
  auto byCall = s.getCallResults.find(call);
  if (byCall != s.getCallResults.end()) {
    result = byCall->second;
    decided = true;
  }
  // A result set for this call number wins over the rules, and a rule wins over the default. The
  // rules are walked even when the call number has decided, so their skip and times counts still
  // advance.
  for (GetRule& rule : s.getRules) {
    if (!Matches(rule.kind, kind) || !Matches(rule.index, index) || !Matches(rule.address, address))
      continue;
    // With skip 2 and times 1, the first two matching calls end the search here, the third gets
    // the rule's result, and from the fourth on the search continues with later rules.
    if (rule.skip > 0) {
      --rule.skip;
      break;  // this matching call goes through
    }
    if (rule.times != 0 && rule.fired >= rule.times) continue;
    ++rule.fired;
    if (!decided) {
      result = rule.result;
      decided = true;
    }
    break;
  }
  if (result == 0 && buffer != nullptr) {
    if (const std::vector<uint8_t>* data = FindData(s, kind, index, address)) {
      // Copies no more than the kind's size, whatever was scripted. Shorter data leaves the rest
      // of the caller's buffer as it was, and so does having no data at all.
      size_t n = data->size() < BusKindSize(kind) ? data->size() : BusKindSize(kind);
      std::memcpy(buffer, data->data(), n);
    }
  }
  Log(s, FAKEBUS_OP_GET, command, address, index, kind, result);
  return result;
}

FAKEBUS_API uint32_t ipmb_set_data(uint32_t command, uint32_t address, uint32_t index,
                                   uint32_t kind, const void* data) {
  State& s = S();
  std::unique_lock<std::mutex> lock(s.mutex);
  WaitWhileHeld(lock, s, FAKEBUS_OP_SET);
  uint32_t call = ++s.setCalls;
  auto it = s.setCallResults.find(call);
  uint32_t result = it == s.setCallResults.end() ? s.defaultSetResult : it->second;
  // Recorded whatever the result, so a test can inspect the bytes of a write that was answered
  // with an error. A null pointer leaves the record empty.
  s.lastSetData.clear();
  if (data != nullptr) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    // The size comes from the kind alone, so the caller's buffer must hold at least
    // BusKindSize(kind) bytes.
    s.lastSetData.assign(p, p + BusKindSize(kind));
  }
  Log(s, FAKEBUS_OP_SET, command, address, index, kind, result);
  return result;
}

FAKEBUS_API uint32_t start_dispatch_client(BusStopCallback stopCallback) {
  State& s = S();
  std::unique_lock<std::mutex> lock(s.mutex);
  WaitWhileHeld(lock, s, FAKEBUS_OP_START);
  uint32_t result = 0;
  s.startScript.take(&result);
  // A failed start leaves an earlier callback and the running flag as they were.
  if (result == 0) {
    s.stopCallback = stopCallback;
    s.dispatchRunning = true;
  }
  Log(s, FAKEBUS_OP_START, 0, 0, 0, 0, result);
  // Comes after the log entry, so calls that the stop callback makes are logged behind this start.
  if (result == 0) StopDuring(lock, s, FAKEBUS_OP_START);
  return result;
}

FAKEBUS_API uint32_t stop_dispatch_client(void) {
  State& s = S();
  std::unique_lock<std::mutex> lock(s.mutex);
  uint32_t result = 0;
  s.stopScript.take(&result);
  Log(s, FAKEBUS_OP_STOP, 0, 0, 0, 0, result);
  StopDuring(lock, s, FAKEBUS_OP_STOP);
  // Cleared whatever result was scripted. The stop callback stays set, so a stop can still be
  // fired after this call.
  s.dispatchRunning = false;
  return result;
}

FAKEBUS_API uint32_t setup_alert_handler(BusAlertCallback callback) {
  State& s = S();
  std::unique_lock<std::mutex> lock(s.mutex);
  WaitWhileHeld(lock, s, FAKEBUS_OP_SETUP);
  // The first call after a reset yields 0x101, the second 0x102. A scripted handle replaces the
  // number, but the call still counts.
  uint32_t handle = 0x100u + ++s.setupCalls;
  s.setupScript.take(&handle);
  // Handle 0 means that registration failed; an earlier handler then stays in place.
  if (handle != 0) {
    s.alertCallback = callback;
    s.alertHandle = handle;
  }
  Log(s, FAKEBUS_OP_SETUP, 0, 0, 0, 0, handle);
  StopDuring(lock, s, FAKEBUS_OP_SETUP);
  return handle;
}

FAKEBUS_API uint32_t remove_alert_handler(uint32_t handle) {
  State& s = S();
  std::unique_lock<std::mutex> lock(s.mutex);
  uint32_t result = 0;
  s.removeScript.take(&result);
  // The scripted result does not matter here: a matching handle is removed even when the call
  // reports an error, and another handle removes nothing.
  if (s.alertCallback != nullptr && handle == s.alertHandle) {
    s.alertCallback = nullptr;
    s.alertHandle = 0;
  }
  // Once this returns to another thread, a callback that was running has finished, and queued
  // alerts find no handler. On the delivery thread the wait is left out, since the running
  // callback is the caller itself.
  if (std::this_thread::get_id() != s.delivererId)
    s.changed.wait(lock, [&] { return !s.delivering; });
  Log(s, FAKEBUS_OP_REMOVE, 0, 0, handle, 0, result);
  StopDuring(lock, s, FAKEBUS_OP_REMOVE);
  return result;
}

FAKEBUS_API int32_t extract_strings(uint32_t count, const void* descriptor, const void* textArea,
                                    uint32_t outSize, char* out, char** strings) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  int32_t result = s.extractResult;
  // FAKEBUS_EXTRACT_SPLIT asks for real splitting; any other value is returned as it is, without
  // touching the outputs. The split walks NUL-terminated strings in the text area and does not use
  // the descriptor.
  if (result == FAKEBUS_EXTRACT_SPLIT) {
    result = -1;
    if (textArea != nullptr && out != nullptr && strings != nullptr && outSize > 0) {
      const char* text = static_cast<const char*>(textArea);
      uint32_t in = 0, at = 0;
      bool fits = true;
      for (uint32_t i = 0; i < count && fits; ++i) {
        uint32_t start = at;
        // The text area is taken to be 256 bytes. Once it is used up, the remaining strings come
        // out empty.
        while (in < 256 && text[in] != '\0') {
          // Keeps one byte free for the terminator.
          if (at + 1 >= outSize) {
            fits = false;
            break;
          }
          out[at++] = text[in++];
        }
        if (!fits || at >= outSize) {
          fits = false;
          break;
        }
        out[at++] = '\0';
        if (in < 256) ++in;  // past the NUL
        // For the text one, two, three, the starts are 0, 4 and 8, so strings[2] is out + 8. If a
        // later string does not fit, the pointers already set remain although the result is -1.
        strings[i] = out + start;
      }
      if (fits) result = static_cast<int32_t>(count);
    }
  }
  Log(s, FAKEBUS_OP_EXTRACT, 0, outSize, count, 0, static_cast<uint32_t>(result));
  return result;
}

#ifndef FAKEBUS_NINE_NAMES
// Logs the call, with recordCount in the kind field, and reports failure without touching the
// outputs.
FAKEBUS_API int32_t extract_multi_strings(uint32_t recordCount, uint32_t count,
                                          const void* const* descriptors,
                                          const void* const* textAreas, uint32_t outSize, char* out,
                                          char** strings) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  Log(s, FAKEBUS_OP_EXTRACT_MULTI, 0, outSize, count, recordCount, 0xFFFFFFFFu);
  return -1;
}
#endif

// ---- control -----------------------------------------------------------------------------

FAKEBUS_API void fakebus_reset(void) {
  State& s = S();
  std::unique_lock<std::mutex> lock(s.mutex);
  for (Hold& hold : s.holds) {
    hold.on = false;
    // Lets held calls run to their end, so that none of them wakes up after the scripts have been
    // cleared.
    hold.passed = hold.tickets;
  }
  s.changed.notify_all();
  // Must finish before anything is cleared, because a running callback may still use the state.
  // Called from inside a callback it would wait for itself. The job and ticket counters are not
  // reset below, so numbers already given out stay valid.
  s.changed.wait(lock, [&] { return s.jobs.empty() && !s.delivering && NoneHeld(s); });
  s.log.clear();
  s.threadNumbers.clear();
  s.getRules.clear();
  s.getCallResults.clear();
  s.getCalls = 0;
  s.defaultGetResult = 0;
  s.data.clear();
  s.setCallResults.clear();
  s.setCalls = 0;
  s.defaultSetResult = 0;
  s.lastSetData.clear();
  s.whoEnclosure = 0;
  s.whoBus = 0;
  s.whoResult = 0;
  s.serverAnswers.clear();
  s.serverDefault = 1;
  s.startScript = Script();
  s.stopScript = Script();
  s.setupScript = Script();
  s.removeScript = Script();
  s.stopCallback = nullptr;
  s.dispatchRunning = false;
  s.alertCallback = nullptr;
  s.alertHandle = 0;
  s.setupCalls = 0;
  s.stopDuringOp = 0;
  s.extractResult = FAKEBUS_EXTRACT_SPLIT;
  s.jobResults.clear();
  s.alertsDelivered = 0;
  s.stopsFired = 0;
}

// Drops the entries and asks for their memory back; call counters, scripts and thread numbers
// stay.
FAKEBUS_API void fakebus_clear_log(void) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.log.clear();
  s.log.shrink_to_fit();
}

FAKEBUS_API uint32_t fakebus_request_count(uint32_t op) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (op == 0) return static_cast<uint32_t>(s.log.size());
  uint32_t n = 0;
  for (const FakebusRequest& r : s.log) n += r.op == op ? 1 : 0;
  return n;
}

// Copies entries from first on, up to capacity, and returns the length of the whole log rather
// than the number copied.
FAKEBUS_API uint32_t fakebus_request_log(FakebusRequest* out, uint32_t first, uint32_t capacity) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  for (uint32_t i = 0; out != nullptr && i < capacity && first + i < s.log.size(); ++i)
    out[i] = s.log[first + i];
  return static_cast<uint32_t>(s.log.size());
}

FAKEBUS_API void fakebus_add_get_result(uint32_t kind, uint32_t index, uint32_t address,
                                        uint32_t result, uint32_t skip, uint32_t times) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Rules are tried in the order they were added, so a narrow rule must be added before a broad
  // one that also matches.
  s.getRules.push_back(GetRule{kind, index, address, result, skip, times, 0});
}

FAKEBUS_API void fakebus_set_get_call_result(uint32_t callNumber, uint32_t result) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.getCallResults[callNumber] = result;
}

FAKEBUS_API void fakebus_set_default_get_result(uint32_t result) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.defaultGetResult = result;
}

FAKEBUS_API void fakebus_set_data(uint32_t kind, uint32_t index, uint32_t address, const void* data,
                                  uint32_t size) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Replaces what the key held. Null data leaves an empty slot, which FindData still finds: it
  // hides broader keys and leaves the caller's buffer unchanged.
  std::vector<uint8_t>& slot = s.data[DataKey{kind, index, address}];
  slot.clear();
  if (data != nullptr) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    slot.assign(p, p + size);
  }
}

FAKEBUS_API void fakebus_set_set_result(uint32_t callNumber, uint32_t result) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.setCallResults[callNumber] = result;
}

FAKEBUS_API void fakebus_set_default_set_result(uint32_t result) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.defaultSetResult = result;
}

FAKEBUS_API uint32_t fakebus_last_set_data(void* out, uint32_t size) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  uint32_t n = static_cast<uint32_t>(s.lastSetData.size());
  if (n > size) n = size;
  if (out != nullptr && n > 0) std::memcpy(out, s.lastSetData.data(), n);
  // Returns the full size of the last write, which may exceed what was copied: with 112 bytes
  // recorded and a size of 16, it copies 16 and returns 112.
  return static_cast<uint32_t>(s.lastSetData.size());
}

FAKEBUS_API void fakebus_set_whoami(uint16_t enclosureAddress, uint8_t busAddress,
                                    uint32_t result) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.whoEnclosure = enclosureAddress;
  s.whoBus = busAddress;
  s.whoResult = result;
}

FAKEBUS_API void fakebus_set_server_enclosure(uint32_t typeCode, uint32_t answer) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (typeCode == FAKEBUS_ANY)
    s.serverDefault = answer;
  else
    s.serverAnswers[typeCode] = answer;
}

FAKEBUS_API void fakebus_set_start_result(uint32_t result, uint32_t times) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.startScript.set(result, times);
}

FAKEBUS_API void fakebus_set_stop_result(uint32_t result, uint32_t times) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.stopScript.set(result, times);
}

// A handle of 0 makes the registration fail for the given number of calls, or for good when times
// is 0.
FAKEBUS_API void fakebus_set_setup_result(uint32_t handle, uint32_t times) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.setupScript.set(handle, times);
}

FAKEBUS_API void fakebus_set_remove_result(uint32_t result, uint32_t times) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.removeScript.set(result, times);
}

FAKEBUS_API uint32_t fakebus_dispatch_running(void) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.dispatchRunning ? 1 : 0;
}

FAKEBUS_API uint32_t fakebus_handler_registered(void) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.alertCallback != nullptr ? 1 : 0;
}

// Delivers one alert behind the jobs already queued and returns the callback's own result.
// FAKEBUS_NO_CALLBACK can also mean that the handler was removed before the alert's turn came.
FAKEBUS_API uint32_t fakebus_inject_alert(const void* bytes, uint32_t length) {
  State& s = S();
  std::unique_lock<std::mutex> lock(s.mutex);
  if (s.alertCallback == nullptr) return FAKEBUS_NO_CALLBACK;
  uint64_t number = Queue(s, AlertJob(bytes, length, true));
  return WaitJob(lock, s, number);
}

// A result of 0 says only that the alert was queued; the handler may be gone by the time it is
// delivered.
FAKEBUS_API uint32_t fakebus_inject_alert_async(const void* bytes, uint32_t length) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.alertCallback == nullptr) return FAKEBUS_NO_CALLBACK;
  Queue(s, AlertJob(bytes, length, false));
  return 0;
}

// Must be called from outside a callback, because it waits for the delivery thread.
FAKEBUS_API uint32_t fakebus_fire_stop(void) {
  State& s = S();
  std::unique_lock<std::mutex> lock(s.mutex);
  if (s.stopCallback == nullptr) return FAKEBUS_NO_CALLBACK;
  uint64_t number = Queue(s, Job{true, false, {}, 0, true});
  return WaitJob(lock, s, number);
}

FAKEBUS_API uint32_t fakebus_fire_stop_async(void) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.stopCallback == nullptr) return FAKEBUS_NO_CALLBACK;
  Queue(s, Job{true, false, {}, 0, false});
  return 0;
}

FAKEBUS_API void fakebus_hold(uint32_t op, uint32_t hold) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (!Holdable(op)) return;
  s.holds[op].on = hold != 0;
  // Ending a hold also releases the calls that already wait; clearing the flag alone would affect
  // only later calls.
  if (hold == 0) s.holds[op].passed = s.holds[op].tickets;
  s.changed.notify_all();
}

FAKEBUS_API void fakebus_pass_waiting(uint32_t op) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (!Holdable(op)) return;
  // The hold itself stays on: calls waiting now go on, while the next one draws a higher ticket
  // and waits.
  s.holds[op].passed = s.holds[op].tickets;
  s.changed.notify_all();
}

FAKEBUS_API uint32_t fakebus_waiting(uint32_t op) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  return Holdable(op) ? s.holds[op].waiting : 0;
}

FAKEBUS_API void fakebus_stop_during(uint32_t op) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.stopDuringOp = op;
}

FAKEBUS_API void fakebus_wait_idle(void) {
  State& s = S();
  std::unique_lock<std::mutex> lock(s.mutex);
  // jobsQueued is read again at each wake-up, so jobs queued during the wait are waited for as
  // well.
  s.changed.wait(lock, [&] { return s.jobsDone >= s.jobsQueued; });
}

// Counted just before the callback runs, so the number may include an alert whose callback has not
// returned yet.
FAKEBUS_API uint32_t fakebus_alerts_delivered(void) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.alertsDelivered;
}

FAKEBUS_API uint32_t fakebus_stops_fired(void) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.stopsFired;
}

FAKEBUS_API void fakebus_set_extract_result(int32_t result) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.extractResult = result;
}
