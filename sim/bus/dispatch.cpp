// The dispatch client: while it runs, one thread of the simulator delivers the queued
// alerts to every registered handler, serves the control socket <root>/run/orvipmb.sock
// (0600), and, when told to stop the client, calls the agent's stop callback. Control
// connections are served from the same poll as the wake-up (line_server.h). On Windows
// the thread waits on an event and there is no control socket; the commands of
// RACKAGENT_SIM_COMMANDS (control.cpp) reach the rack there.
//
// Nothing here waits for a callback that might wait for the caller: stop_dispatch_client
// waits only for the thread to leave its loop (at once when called on that thread, as
// the stop callback and the alert callbacks do), and the stop callback itself runs after
// the client is already marked stopped, so a new client can start while it runs. Each run
// has its own state, shared with its thread, so a finishing thread never touches a newer
// run. The only wait on a callback is remove_alert_handler's, for a delivery to that very
// handler in progress on another thread: after it returns, the handler is never called.
#ifdef _WIN32
#include <windows.h>
#else
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "line_server.h"
#include "rack_platform_test.h"
#endif

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "sim_internal.h"

namespace sim {

uint32_t CurrentTid() {
#ifdef _WIN32
  return uint32_t(::GetCurrentThreadId());
#else
  return uint32_t(::gettid());
#endif
}

namespace {

constexpr size_t kMaxCommand = 8192;
// A client has this long (real time) for its whole command line, and this many may be
// connected at once; none holds the alert delivery or a stop.
constexpr int kRequestMs = 2000;
constexpr size_t kMaxClients = 16;

void DeliverAlerts(State& s, const std::shared_ptr<DispatchRun>& r,
                   std::unique_lock<std::mutex>& lock) {
  while (!r->stopping && !r->alerts.empty()) {
    std::vector<uint8_t> bytes = std::move(r->alerts.front());
    r->alerts.pop_front();
    std::vector<Handler> handlers = s.handlers;
    for (const Handler& h : handlers) {
      if (r->stopping) break;
      bool registered = false;
      for (const Handler& now : s.handlers) registered |= now.handle == h.handle;
      if (!registered) continue;
      s.inFlight.push_back({h.handle, r->tid});
      // The callback gets its own copy, scribbled over afterwards: its bytes are valid
      // only during the call.
      std::vector<uint8_t> copy = bytes;
      lock.unlock();
      h.callback(uint32_t(copy.size()), copy.data());
      std::memset(copy.data(), 0xDD, copy.size());
      lock.lock();
      for (size_t i = 0; i < s.inFlight.size(); ++i) {
        if (s.inFlight[i].handle == h.handle && s.inFlight[i].tid == r->tid) {
          s.inFlight.erase(s.inFlight.begin() + long(i));
          break;
        }
      }
      s.cv.notify_all();
    }
  }
  if (r->stopping) r->alerts.clear();  // a stopped client delivers nothing more
  s.cv.notify_all();
}

#ifdef _WIN32
void WakeLocked(DispatchRun& r) {
  if (r.wakeEvent != nullptr) ::SetEvent(r.wakeEvent);
}

bool OpenWake(DispatchRun& r) {
  r.wakeEvent = ::CreateEventA(nullptr, FALSE, FALSE, nullptr);
  return r.wakeEvent != nullptr;
}

void CloseWake(DispatchRun& r) {
  ::CloseHandle(r.wakeEvent);
  r.wakeEvent = nullptr;
}

bool OpenSocket(DispatchRun&, std::string*) {
  return true;
}

void CloseSocketLocked(DispatchRun&) {}

// Until the client stops: the alerts queued are delivered at each wake-up.
void WaitLoop(State& s, const std::shared_ptr<DispatchRun>& r, std::unique_lock<std::mutex>& lock) {
  while (!r->stopping) {
    lock.unlock();
    ::WaitForSingleObject(r->wakeEvent, INFINITE);
    lock.lock();
    DeliverAlerts(s, r, lock);
  }
}
#else
void WakeLocked(DispatchRun& r) {
  if (r.wakeFd < 0) return;
  uint64_t one = 1;
  ssize_t n = ::write(r.wakeFd, &one, sizeof one);
  (void)n;  // a full counter is already a wake-up
}

bool OpenWake(DispatchRun& r) {
  r.wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return r.wakeFd >= 0;
}

void CloseWake(DispatchRun& r) {
  ::close(r.wakeFd);
  r.wakeFd = -1;
}

std::string SocketPath() {
  return rackplat::InstanceRoot() + "/run/orvipmb.sock";
}

// The socket is bound 0600 under a temporary name and renamed into place; a live
// simulator already listening there keeps it.
bool OpenSocket(DispatchRun& r, std::string* error) {
  if (!rackplat::EnsureInstanceRoot()) {
    *error = "cannot create " + rackplat::InstanceRoot() + "/run";
    return false;
  }
  std::string path = SocketPath();
  rackline::Listener listener;
  if (!rackline::Listen(path, &listener, error)) {
    if (error->rfind("another server", 0) == 0) *error = "another simulator listens at " + path;
    return false;
  }
  r.listenFd = listener.fd;
  r.socketPath = listener.path;
  r.socketInode = listener.inode;
  return true;
}

void CloseSocketLocked(DispatchRun& r) {
  if (r.listenFd < 0) return;
  rackline::Listener listener{r.listenFd, r.socketPath, r.socketInode};
  rackline::Unlisten(&listener);
  r.listenFd = -1;
  r.socketPath.clear();
}

rackline::Limits ControlLimits() {
  rackline::Limits limits;
  limits.maxLine = kMaxCommand;
  limits.requestMs = kRequestMs;
  limits.maxClients = kMaxClients;
  limits.busyReply = "error: too many connections to the simulator; try again\n";
  return limits;
}

// One request line per connection; the reply follows and the connection closes.
void AnswerRequests(rackline::LineServer& server, const std::vector<rackline::Request>& requests) {
  for (const rackline::Request& request : requests) {
    std::string reply;
    if (request.kind == rackline::Request::kTooLong)
      reply = "error: command too long\n";
    else if (request.kind == rackline::Request::kNoLine)
      reply = "error: no command received\n";
    else
      RunCommand(request.line, &reply);
    server.Reply(request.client, reply);
  }
}

// Until the client stops: the alerts queued are delivered, and the control socket's
// requests answered, at each wake-up.
void WaitLoop(State& s, const std::shared_ptr<DispatchRun>& r, std::unique_lock<std::mutex>& lock) {
  // Connections are this thread's alone; a stop ends them with the loop.
  rackline::LineServer server(ControlLimits());
  server.SetListener(r->listenFd);
  std::vector<pollfd> fds;
  std::vector<rackline::Request> requests;
  while (!r->stopping) {
    lock.unlock();
    fds.assign(1, pollfd{r->wakeFd, POLLIN, 0});
    int timeout = server.Prepare(&fds);
    int n = ::poll(fds.data(), fds.size(), timeout);
    if (n > 0 && (fds[0].revents & POLLIN) != 0) {
      uint64_t count;
      ssize_t got = ::read(fds[0].fd, &count, sizeof count);
      (void)got;
    }
    requests.clear();
    if (n >= 0) server.Process(fds, 1, &requests);
    AnswerRequests(server, requests);
    lock.lock();
    DeliverAlerts(s, r, lock);
  }
  server.CloseAll();
}
#endif

void ServiceLoop(std::shared_ptr<DispatchRun> r) {
  State& s = Global();
  std::unique_lock<std::mutex> lock(s.mu);
  r->tid = CurrentTid();
  s.cv.notify_all();
  WaitLoop(s, r, lock);
  CloseSocketLocked(*r);
  CloseWake(*r);
  r->finished = true;
  BusStopCallback callback = r->stopFault ? r->stop : nullptr;
  s.cv.notify_all();
  lock.unlock();
  if (callback != nullptr) callback();
  lock.lock();
  --s.liveThreads;
  s.cv.notify_all();
}

void StopRunLocked(State& s, bool fault) {
  std::shared_ptr<DispatchRun> r = s.run;
  if (!r) return;
  s.run = nullptr;
  r->stopping = true;
  r->stopFault = fault;
  WakeLocked(*r);
}

// Stops a running client when the library is unloaded or the process exits, without
// calling the agent back; waits for the thread, which must not outlive the code. The limit
// is far beyond any scheduling delay and only keeps a wedged process from hanging at exit.
// On Windows a process's exit ends its other threads before modules are unloaded, and
// the agent never unloads the bus library: nothing is left to wait for.
#ifndef _WIN32
__attribute__((destructor)) void StopOnUnload() {
  State* existing = ExistingGlobal();
  if (existing == nullptr) return;
  State& s = *existing;
  std::unique_lock<std::mutex> lock(s.mu);
  StopRunLocked(s, false);
  s.cv.wait_for(lock, std::chrono::seconds(30), [&] { return s.liveThreads == 0; });
}
#endif

}  // namespace

uint32_t QueueAlertLocked(State& s, std::vector<uint8_t> bytes) {
  if (!s.run) return SIM_STATUS_NOT_RUNNING;
  s.run->alerts.push_back(std::move(bytes));
  WakeLocked(*s.run);
  return 0;
}

std::vector<uint8_t> MakeAlert(State& s, const AlertBody& body) {
  if (++s.alertNumber == 0) s.alertNumber = 1;
  std::vector<uint8_t> a(kAlertLength, 0);
  a[0] = uint8_t(kAlertLength);
  uint8_t* b = a.data() + 5;
  b[0] = body.kind;
  b[1] = body.code;
  b[2] = s.alertNumber;
  b[4] = body.state;
  b[6] = uint8_t(body.address >> 8);  // high byte first
  b[7] = uint8_t(body.address);
  b[8] = body.unit;
  b[9] = body.detail;
  return a;
}

// The commands of RACKAGENT_SIM_COMMANDS (separated by ';'), run once in a process, when
// the first alert handler is registered while a dispatch client runs: alerts for a host
// that no control socket reaches (Windows), queued as its bus link opens. Each failure is
// said on stderr.
void RunStartCommands() {
#ifdef _WIN32
  char buffer[4096];
  DWORD n = ::GetEnvironmentVariableA("RACKAGENT_SIM_COMMANDS", buffer, sizeof buffer);
  std::string commands = n > 0 && n < sizeof buffer ? std::string(buffer, n) : std::string();
#else
  const char* env = std::getenv("RACKAGENT_SIM_COMMANDS");
  std::string commands = env != nullptr ? env : "";
#endif
  size_t start = 0;
  while (start < commands.size()) {
    size_t end = commands.find(';', start);
    if (end == std::string::npos) end = commands.size();
    std::string line = commands.substr(start, end - start);
    start = end + 1;
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    std::string reply;
    if (RunCommand(line, &reply) != 0)
      std::fprintf(stderr, "orvipmb: RACKAGENT_SIM_COMMANDS: %s: %s", line.c_str(), reply.c_str());
  }
}

uint32_t RequestStopFaultLocked(State& s) {
  if (!s.run) return SIM_STATUS_NOT_RUNNING;
  StopRunLocked(s, true);
  return 0;
}

}  // namespace sim

using sim::State;

extern "C" {

RACK_SIM_EXPORT uint32_t start_dispatch_client(BusStopCallback stopCallback) {
  std::unique_lock<std::mutex> lock;
  State& s = sim::Locked(&lock);
  sim::Faults& f = s.rack.faults;
  uint32_t status = 0;
  if (!s.valid)
    status = SIM_STATUS_NOT_READY;
  else if (stopCallback == nullptr)
    status = SIM_STATUS_INVALID_PARAMETER;
  else if (f.startStatus != 0) {
    status = f.startStatus;
    if (f.startTimes > 0 && --f.startTimes == 0) f.startStatus = 0;
  } else if (s.run)
    status = SIM_STATUS_ALREADY_RUNNING;
  if (status != 0) {
    sim::LogRequest(s, SIM_OP_START, 0, 0, 0, 0, status);
    return status;
  }
  auto r = std::make_shared<sim::DispatchRun>();
  r->stop = stopCallback;
  if (!sim::OpenWake(*r)) status = SIM_STATUS_NO_RESOURCES;
  if (status == 0) {
    std::string error;
    if (!sim::OpenSocket(*r, &error))
      std::fprintf(stderr, "orvipmb: no control socket: %s; the dispatch client runs without it\n",
                   error.c_str());
    try {
      std::thread(sim::ServiceLoop, r).detach();
      ++s.liveThreads;
      s.run = r;
      s.cv.wait(lock, [&] { return r->tid != 0; });
    } catch (const std::system_error&) {
      sim::CloseSocketLocked(*r);
      sim::CloseWake(*r);
      status = SIM_STATUS_NO_RESOURCES;
    }
  }
  sim::LogRequest(s, SIM_OP_START, 0, 0, 0, 0, status);
  return status;
}

RACK_SIM_EXPORT uint32_t stop_dispatch_client(void) {
  std::unique_lock<std::mutex> lock;
  State& s = sim::Locked(&lock);
  // A client that runs is stopped even when the rack has become invalid since.
  std::shared_ptr<sim::DispatchRun> r = s.run;
  uint32_t status = (s.valid || r) ? 0 : SIM_STATUS_NOT_READY;
  if (r) {
    sim::StopRunLocked(s, false);
    if (r->tid != sim::CurrentTid()) s.cv.wait(lock, [&] { return r->finished; });
  }
  sim::LogRequest(s, SIM_OP_STOP, 0, 0, 0, 0, status);
  return status;
}

RACK_SIM_EXPORT uint32_t setup_alert_handler(BusAlertCallback callback) {
  std::unique_lock<std::mutex> lock;
  State& s = sim::Locked(&lock);
  uint32_t handle = 0;
  if (s.valid && callback != nullptr) {
    handle = s.nextHandle++;
    if (s.nextHandle == 0) s.nextHandle = 1;
    s.handlers.push_back({handle, callback});
  }
  sim::LogRequest(s, SIM_OP_SETUP, 0, 0, 0, 0, handle);
  bool runCommands = handle != 0 && s.run && !s.startCommandsRun;
  if (runCommands) s.startCommandsRun = true;
  lock.unlock();
  if (runCommands) sim::RunStartCommands();
  return handle;
}

RACK_SIM_EXPORT uint32_t remove_alert_handler(uint32_t handle) {
  std::unique_lock<std::mutex> lock;
  State& s = sim::Locked(&lock);
  uint32_t status = SIM_STATUS_INVALID_HANDLE;
  for (size_t i = 0; i < s.handlers.size(); ++i) {
    if (s.handlers[i].handle != handle) continue;
    s.handlers.erase(s.handlers.begin() + long(i));
    status = 0;
    uint32_t self = sim::CurrentTid();
    s.cv.wait(lock, [&] {
      for (const auto& d : s.inFlight)
        if (d.handle == handle && d.tid != self) return false;
      return true;
    });
    break;
  }
  sim::LogRequest(s, SIM_OP_REMOVE, 0, 0, handle, 0, status);
  return status;
}

RACK_SIM_EXPORT uint32_t sim_inject_alert(const uint8_t* bytes, uint32_t length) {
  if (bytes == nullptr || length == 0 || length > sim::kMaxRawAlert)
    return SIM_STATUS_INVALID_PARAMETER;
  std::unique_lock<std::mutex> lock;
  State& s = sim::Locked(&lock);
  return sim::QueueAlertLocked(s, std::vector<uint8_t>(bytes, bytes + length));
}

RACK_SIM_EXPORT uint32_t sim_wait_alerts_delivered(uint32_t timeoutMs) {
  std::unique_lock<std::mutex> lock;
  State& s = sim::Locked(&lock);
  bool done = s.cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
    return (!s.run || s.run->alerts.empty()) && s.inFlight.empty();
  });
  return done ? 0 : SIM_STATUS_TIMEOUT;
}

RACK_SIM_EXPORT uint32_t sim_stop_dispatch(void) {
  std::unique_lock<std::mutex> lock;
  return sim::RequestStopFaultLocked(sim::Locked(&lock));
}

RACK_SIM_EXPORT uint32_t sim_dispatch_running(void) {
  std::unique_lock<std::mutex> lock;
  return sim::Locked(&lock).run ? 1 : 0;
}

RACK_SIM_EXPORT uint32_t sim_dispatch_thread_id(void) {
  std::unique_lock<std::mutex> lock;
  State& s = sim::Locked(&lock);
  return s.run ? s.run->tid : 0;
}

RACK_SIM_EXPORT uint32_t sim_socket_path(char* buf, uint32_t size) {
  std::unique_lock<std::mutex> lock;
  State& s = sim::Locked(&lock);
  std::string path = s.run ? s.run->socketPath : std::string();
  if (buf != nullptr && size > 0) {
    size_t n = std::min<size_t>(path.size(), size - 1);
    std::memcpy(buf, path.data(), n);
    buf[n] = 0;
  }
  return uint32_t(path.size());
}

}  // extern "C"
