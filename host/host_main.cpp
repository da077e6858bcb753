// rack-host: loads librackagent.so, hands it the configuration key with control code 1,
// starts polling with code 2, and turns signals and control-socket requests into the
// other codes. The main thread serves signals and clients (control_server.h) and never
// waits for the agent; every control call runs on the control thread (control_runner.h),
// one at a time, so a poll that takes its time holds no client, signal or status reply.
//
//   SIGHUP, `rackctl poll`      code 5 (poll now)
//   `rackctl pause` / `resume`  code 3 / code 2
//   SIGTERM, SIGINT             code 3, then code 4, then exit
//   `rackctl stop`              code 3, then code 4, answered, then exit 0
//   `rackctl reload`            codes 3 and 4, then 1 with the configuration key read
//                               again, and 2 unless the agent was paused
//
// Under a service manager (NOTIFY_SOCKET) the host reports ready once the agent has
// acknowledged its start and its first run command, and reports reloads and the stop.
//
// One rack-host per instance root: <root>/run/rack-host.lock is held (flock) for the life
// of the process, by timer mode and --once alike, and taken before anything of the root
// (store, shared section) is touched.
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agent_library.h"
#include "config_values.h"
#include "control_protocol.h"
#include "control_runner.h"
#include "control_server.h"
#include "host_config.h"
#include "host_log.h"
#include "host_options.h"
#include "host_status.h"
#include "rack_platform.h"
#include "rack_platform_test.h"
#include "rackagent.h"
#include "service_notify.h"

namespace rackhost {
namespace {

// Exit statuses of --once beyond 0 (published), 1 (failed) and 2 (usage).
constexpr int kExitNothingPolled = 3;

int g_readyFd = -1;     // the waiting parent of a detached host
int g_pollWakeFd = -1;  // written by the agent's worker after each poll

// Tells the parent of a detached host how the start went; it exits with that outcome.
void ReportReady(const std::string& outcome) {
  if (g_readyFd < 0) return;
  std::string text = outcome + "\n";
  ssize_t ignored = ::write(g_readyFd, text.data(), text.size());
  (void)ignored;
  ::close(g_readyFd);
  g_readyFd = -1;
}

[[noreturn]] void FailStart(const std::string& message) {
  Log(LOG_ERR, "%s", message.c_str());
  ReportReady("error: " + message);
  std::exit(1);
}

// Detaches from the terminal. The parent stays until the child has started the agent
// (or failed to), so that the command's exit status still tells whether it runs.
void Detach() {
  // syslog(3) drops every line when nothing listens at /dev/log: say so while a
  // terminal still reads it.
  struct stat logSocket;
  if (::stat("/dev/log", &logSocket) != 0 || !S_ISSOCK(logSocket.st_mode))
    std::fprintf(stderr,
                 "rack-host: no syslog daemon listens at /dev/log, so the detached host's log "
                 "is lost; --foreground logs to stderr (under systemd: the journal)\n");
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    std::fprintf(stderr, "rack-host: cannot detach: %s\n", std::strerror(errno));
    std::exit(1);
  }
  pid_t child = ::fork();
  if (child < 0) {
    std::fprintf(stderr, "rack-host: cannot detach: %s\n", std::strerror(errno));
    std::exit(1);
  }
  if (child > 0) {
    ::close(pipeFds[1]);
    std::string outcome;
    char buffer[512];
    ssize_t got;
    while ((got = ::read(pipeFds[0], buffer, sizeof(buffer))) > 0)
      outcome.append(buffer, static_cast<size_t>(got));
    if (outcome.rfind("ok", 0) == 0) std::exit(0);
    if (outcome.rfind("error: ", 0) == 0) {
      std::fprintf(stderr, "rack-host: %s", outcome.c_str() + 7);
    } else {
      std::fprintf(stderr, "rack-host: the service ended before its start was complete\n");
    }
    std::exit(1);
  }
  ::close(pipeFds[0]);
  g_readyFd = pipeFds[1];
  ::setsid();
  int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devNull >= 0) {
    ::dup2(devNull, 0);
    ::dup2(devNull, 1);
    ::dup2(devNull, 2);
    if (devNull > 2) ::close(devNull);
  }
  LogToSyslog();
}

// librackagent.so from the directories of RACKAGENT_LIBRARY_PATH, then from the lib/
// directory beside the executable's.
void* LoadAgent(std::string* error) {
  // The first file there is the library: one that does not load is not replaced by a
  // namesake further on.
  for (const std::string& file :
       rackagentlib::AgentLibraryFiles(rackagentlib::BesideExecutable::Always)) {
    if (::access(file.c_str(), F_OK) != 0) continue;
    void* module = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module != nullptr) return module;
    *error = "cannot load " + file + ": " + ::dlerror();
    return nullptr;
  }
  *error = "librackagent.so not found (looked in RACKAGENT_LIBRARY_PATH and " +
           rackagentlib::LibDirBesideExecutable() + ")";
  return nullptr;
}

// Held for the life of the process (the descriptor is never closed); the lock ends with it.
bool LockInstance(const std::string& root, std::string* error) {
  std::string path = root + "/run/" + RACK_HOST_LOCK_NAME;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    *error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    *error = errno == EWOULDBLOCK ? "another rack-host already serves the instance root " + root
                                  : "cannot lock " + path + ": " + std::strerror(errno);
    ::close(fd);
    return false;
  }
  return true;
}

// The agent state word of the shared set relay block.
DWORD AgentState() {
  auto* block = static_cast<SetRelayBlock*>(
      PlatformMapSharedSection(SET_RELAY_SECTION, sizeof(SetRelayBlock)));
  if (block == nullptr) return 0;
  return std::atomic_ref<DWORD>(block->agentState).load(std::memory_order_acquire);
}

std::string Dump(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

RackAgentPollRecordProc g_pollSource = nullptr;  // set before the agent starts

// On the agent's worker thread, after each poll. The main thread reads the record again
// only for what it logs (HostStatus::Refresh): a link that opened or was lost, an
// outcome that differs from the last poll's. A poll like the one before it wakes
// nothing; status replies read the record afresh anyway.
void OnPollEnded() {
  static DWORD lastOutcome = 0xFFFFFFFFu, lastLink = 0xFFFFFFFFu;
  if (g_pollSource != nullptr) {
    RackPollRecord now{};
    now.size = sizeof(now);
    if (g_pollSource(&now) == 0) {
      bool same = now.outcome == lastOutcome && now.linkOpen == lastLink;
      lastOutcome = now.outcome;
      lastLink = now.linkOpen;
      if (same) return;
    }
  }
  uint64_t one = 1;
  ssize_t ignored = ::write(g_pollWakeFd, &one, sizeof(one));
  (void)ignored;
}

enum class Phase { Starting, Running, Stopping };

struct Host {
  SubServiceControlProc control = nullptr;
  HostStatus status;
  std::optional<std::string> clockRecord;
  bool once = false;
  Phase phase = Phase::Starting;
  // Written by the control thread only while the main thread waits for its job.
  bool started = false;
  bool paused = false;
  DWORD controlThread = 0;
};

// On the control thread.
DWORD Control(Host* host, DWORD code) {
  DWORD status = host->control(code, nullptr);
  if (status != 0)
    Log(LOG_WARNING, "control code %u returned %s", (unsigned)code, DescribeStatus(status).c_str());
  return status;
}

void WriteClockRecord(const Host& host) {
  if (!host.clockRecord) return;
  nlohmann::json entries = nlohmann::json::array();
  for (const rackplat::ClockEntry& entry : rackplat::ClockRecord()) {
    entries.push_back({{"kind", entry.kind == rackplat::ClockKind::Sleep ? "sleep" : "wait"},
                       {"ms", entry.milliseconds},
                       {"thread", entry.threadId}});
  }
  nlohmann::json record = {{"hostThread", host.controlThread}, {"entries", entries}};
  std::ofstream out(*host.clockRecord, std::ios::trunc);
  out << record.dump() << "\n";
  if (!out) Log(LOG_ERR, "cannot write the clock record to %s", host.clockRecord->c_str());
}

// Code 3 then code 4: polling stops and the link closes before the worker leaves. On the
// control thread; 0 when both succeeded.
DWORD StopAgent(Host* host) {
  if (!host->started) return 0;
  DWORD pause = Control(host, CONTROL_PAUSE);
  DWORD stop = Control(host, CONTROL_STOP);
  host->started = false;
  if (pause != 0 || stop != 0) {
    Log(LOG_ERR, "the agent did not stop cleanly (pause %s, stop %s)",
        DescribeStatus(pause).c_str(), DescribeStatus(stop).c_str());
    return 1;
  }
  return 0;
}

// Stops the agent and starts it again with the configuration key as stored now; polling
// resumes unless the agent was paused. On the control thread; 0, or the status of the
// code that failed (the agent is not running then unless host->started says so).
DWORD RestartAgent(Host* host) {
  bool wasRunning = AgentState() == AGENT_RUNNING;
  DWORD status = StopAgent(host);
  if (status != 0) Log(LOG_WARNING, "reload: the agent did not stop cleanly");
  HKEY config = nullptr;
  status = RegOpenKeyExA(HKEY_LOCAL_MACHINE, kConfigKeyPath, 0, KEY_ALL_ACCESS, &config);
  if (status != ERROR_SUCCESS) return status;
  status = host->control(CONTROL_START, &config);
  RegCloseKey(config);
  host->started = status == 0;
  if (status != 0 || !wasRunning) return status;
  return Control(host, CONTROL_RUN);
}

class HostLoop;
struct Verb;

// A verb waiting for its control call, with every client that asked for it meanwhile.
struct Waiting {
  const Verb* verb;
  std::vector<int> clients;
};

// One request verb of the control socket: how a request is served and, for a verb that
// waits for a control call, the code it issues and what its end does (true when that
// answered the clients itself; null: they get the reply of the verb).
struct Verb {
  const char* name;
  void (HostLoop::*serve)(const Verb& verb, int client);
  bool refusedWhileStopping;
  DWORD code;  // for HostLoop::Queue
  bool (HostLoop::*ended)(const Waiting& waiting, DWORD status);
};

class HostLoop {
 public:
  HostLoop(Host* host, ControlServer* server, ControlRunner* runner, int signals)
      : host_(host),
        server_(server),
        runner_(runner),
        signals_(signals),
        clients_(ControlLimits()) {}

  // Runs until the agent has stopped; the process's exit status.
  int Run() {
    PostStart();
    std::vector<pollfd> fds;
    while (!finished_) {
      fds.assign(
          {{signals_, POLLIN, 0}, {runner_->doneFd(), POLLIN, 0}, {g_pollWakeFd, POLLIN, 0}});
      int timeout = clients_.Prepare(&fds);
      int ready = ::poll(fds.data(), fds.size(), timeout);
      if (ready < 0 && errno != EINTR) {
        Log(LOG_ERR, "poll failed: %s", std::strerror(errno));
        BeginStop(1);
        continue;
      }
      if (ready < 0) continue;
      if (fds[0].revents & POLLIN) ReadSignals();
      if (fds[2].revents & POLLIN) LogPollChange();
      if (fds[1].revents & POLLIN) TakeControlResults();
      ServeClients(fds);
    }
    return exitStatus_;
  }

  // The verbs of the control socket, each with its handler.
  static const Verb kVerbs[];

 private:
  // The start, and behind it at once the first code 2 (or, with --once, codes 2 and 5),
  // so that a request that comes meanwhile follows them. They do nothing after a failed
  // start, which ends the process.
  void PostStart() {
    // The key is opened on the thread that starts the agent: a thread's open keys hold
    // its unit of work in the store, which another thread's writes would wait for.
    startJob_ = runner_->Post([this] {
      host_->controlThread = GetCurrentThreadId();
      HKEY config = nullptr;
      DWORD status = RegOpenKeyExA(HKEY_LOCAL_MACHINE, kConfigKeyPath, 0, KEY_ALL_ACCESS, &config);
      if (status != ERROR_SUCCESS) return status;
      status = host_->control(CONTROL_START, &config);
      RegCloseKey(config);
      host_->started = status == 0;
      return status;
    });
    if (host_->once) {
      // The acknowledgement of code 5 follows its poll, so one full poll has ended
      // before the stop.
      onceJob_ = runner_->Post([this] {
        if (!host_->started) return DWORD(0);
        DWORD run = Control(host_, CONTROL_RUN);
        return run == 0 ? Control(host_, CONTROL_REFRESH) : run;
      });
    } else {
      runJob_ = runner_->Post([this] { return host_->started ? Control(host_, CONTROL_RUN) : 0; });
    }
  }

  // The agent's worker ended a poll unlike the one before it: the log says what changed.
  void LogPollChange() {
    uint64_t count;
    ssize_t ignored = ::read(g_pollWakeFd, &count, sizeof(count));
    (void)ignored;
    host_->status.Refresh(host_->paused);
  }

  void TakeControlResults() {
    for (const ControlRunner::Done& done : runner_->TakeDone()) Finished(done);
  }

  // The descriptors from position 3 on are the line server's.
  void ServeClients(const std::vector<pollfd>& fds) {
    requests_.clear();
    clients_.Process(fds, 3, &requests_);
    for (const rackline::Request& request : requests_) Serve(request);
  }

  void ReadSignals() {
    signalfd_siginfo info;
    while (::read(signals_, &info, sizeof(info)) == static_cast<ssize_t>(sizeof(info))) {
      if (info.ssi_signo == SIGHUP) {
        if (host_->phase == Phase::Running) {
          Log(LOG_INFO, "signal %u (SIGHUP): poll now", (unsigned)info.ssi_signo);
          Queue(*FindVerb("poll"), -1);
        }
        continue;
      }
      if (host_->phase == Phase::Stopping) continue;
      Log(LOG_NOTICE, "signal %u (%s): stopping", (unsigned)info.ssi_signo,
          info.ssi_signo == SIGINT ? "SIGINT" : "SIGTERM");
      signalled_ = int(info.ssi_signo);
      BeginStop(host_->once ? 128 + signalled_ : 0);
    }
  }

  // Pending requests are answered "stopping"; the stop runs after the call in progress.
  void BeginStop(int exitStatus) {
    if (host_->phase == Phase::Stopping) return;
    host_->phase = Phase::Stopping;
    ServiceNotify("STOPPING=1");
    exitStatus_ = exitStatus;
    clients_.SetListener(-1);
    CloseControlServer(server_);
    for (uint64_t id : runner_->CancelPending()) {
      auto it = waiting_.find(id);
      if (it == waiting_.end()) continue;
      for (int client : it->second.clients) Refuse(client, "rack-host is stopping");
      waiting_.erase(it);
    }
    stopJob_ = runner_->Post([this] {
      DWORD status = StopAgent(host_);
      WriteClockRecord(*host_);
      return status;
    });
  }

  void Finished(const ControlRunner::Done& done) {
    if (done.id == startJob_) return Started(done.status);
    if (done.id == runJob_) return Running(done.status);
    if (done.id == onceJob_) return PolledOnce(done.status);
    if (done.id == stopJob_) {
      finished_ = true;
      if (done.status != 0) exitStatus_ = 1;
      if (exitStatus_ == 0 || signalled_ != 0) Log(LOG_INFO, "stopped");
      for (int client : stopClients_) clients_.Reply(client, Reply("stop", done.status));
      return;
    }
    auto it = waiting_.find(done.id);
    if (it == waiting_.end()) return;
    Waiting waiting = std::move(it->second);
    waiting_.erase(it);
    if (waiting.verb->ended != nullptr && (this->*waiting.verb->ended)(waiting, done.status))
      return;
    host_->status.Refresh(host_->paused);
    for (int client : waiting.clients)
      clients_.Reply(client, Reply(waiting.verb->name, done.status));
  }

  bool Paused(const Waiting&, DWORD status) {
    if (status != 0) return false;
    host_->paused = true;
    Log(LOG_NOTICE, "paused: polling stopped and the bus link closed");
    return false;
  }

  bool Resumed(const Waiting&, DWORD status) {
    if (status != 0 || !host_->paused) return false;
    host_->paused = false;
    Log(LOG_NOTICE, "resumed");
    return false;
  }

  void Started(DWORD status) {
    if (host_->phase == Phase::Stopping) {  // the stop job follows
      if (status != 0) exitStatus_ = 1;
      return;
    }
    if (status != 0) {
      WriteClockRecord(*host_);
      CloseControlServer(server_);
      FailStart("the agent did not start (status " + DescribeStatus(status) +
                "): " + DescribeStartFailure(status));
    }
    Log(LOG_INFO, "agent started on %s", rackplat::InstanceRoot().c_str());
  }

  void Running(DWORD status) {
    if (host_->phase == Phase::Stopping) return;
    if (status != 0) {
      ReportReady("error: the agent did not start polling (status " + DescribeStatus(status) + ")");
      Log(LOG_ERR, "the agent did not start polling (status %s)", DescribeStatus(status).c_str());
      BeginStop(1);
      return;
    }
    host_->phase = Phase::Running;
    // Clients that connected during the start waited in the backlog until now: whoever
    // sees the socket is answered by a host that polls.
    clients_.SetListener(server_->fd);
    host_->status.Refresh(false);
    Log(LOG_INFO, "polling; control socket %s", server_->path.c_str());
    ReportReady("ok");
    ServiceNotify("READY=1");
  }

  // A configuration that the agent could not start with is refused before anything
  // stops; the agent runs on as it was.
  void ServeReload(const Verb& verb, int client) {
    std::string problem;
    if (!CheckStartConfig(&problem)) {
      Log(LOG_WARNING, "reload refused: %s", problem.c_str());
      return Refuse(client, "reload refused, the agent keeps running: " + problem);
    }
    ServiceNotify("RELOADING=1");
    QueueJob(verb, client, [this] { return RestartAgent(host_); });
  }

  bool Reloaded(const Waiting& waiting, DWORD status) {
    host_->status.Refresh(host_->paused);
    if (status != 0) {
      std::string error =
          "reload: the agent did not start again (status " + DescribeStatus(status) + "): " +
          (host_->started ? std::string("polling did not resume") : DescribeStartFailure(status));
      Log(LOG_ERR, "%s", error.c_str());
      for (int client : waiting.clients) Refuse(client, error);
      // Without a running agent the host would only pretend.
      BeginStop(1);
      return true;
    }
    std::string timeout, ignored;
    if (GetSetting("timeout", &timeout, &ignored) != SettingStatus::kOk) timeout = "unknown";
    Log(LOG_NOTICE, "reloaded the configuration (timeout %s)", timeout.c_str());
    ServiceNotify("READY=1");
    for (int client : waiting.clients) clients_.Reply(client, Reply(waiting.verb->name, 0));
    return true;
  }

  void PolledOnce(DWORD status) {
    if (host_->phase == Phase::Stopping) return;
    host_->status.Refresh(false);
    int exitStatus = 1;
    if (status == 0) {
      const RackPollRecord& record = host_->status.Last();
      if (!host_->status.Known() || record.outcome == POLL_OUTCOME_PUBLISHED) {
        exitStatus = 0;
      } else {
        Log(LOG_WARNING, "the poll published nothing: %s", PollOutcomeName(record.outcome));
        exitStatus = kExitNothingPolled;
      }
    }
    BeginStop(exitStatus);
  }

  // poll, pause and resume wait for their control call; a request for a verb already
  // waiting for its turn joins it.
  void Queue(const Verb& verb, int client) {
    for (auto& [id, waiting] : waiting_) {
      if (waiting.verb == &verb && runner_->Pending(id)) {
        if (client >= 0) waiting.clients.push_back(client);
        return;
      }
    }
    DWORD code = verb.code;
    QueueJob(verb, client, [this, code] { return Control(host_, code); });
  }

  void QueueJob(const Verb& verb, int client, std::function<DWORD()> job) {
    uint64_t id = runner_->Post(std::move(job));
    Waiting waiting{&verb, {}};
    if (client >= 0) waiting.clients.push_back(client);
    waiting_[id] = std::move(waiting);
  }

  void ServeStatus(const Verb& verb, int client) { clients_.Reply(client, Reply(verb.name, 0)); }

  // Answered once the agent has stopped, also when a stop is under way already.
  void ServeStop(const Verb&, int client) {
    stopClients_.push_back(client);
    BeginStop(0);
  }

  // The entry of kVerbs named name, or null.
  static const Verb* FindVerb(const std::string& name);

  void Serve(const rackline::Request& request) {
    if (request.kind == rackline::Request::kTooLong)
      return Refuse(request.client, "request too long");
    if (request.kind == rackline::Request::kNoLine)
      return Refuse(request.client, "no request received");
    const Verb* verb = FindVerb(request.line);
    if (verb == nullptr) return Refuse(request.client, "unknown request \"" + request.line + "\"");
    if (std::strcmp(verb->name, RACK_HOST_READ_VERB) != 0 && request.peerUid != ::geteuid() &&
        request.peerUid != 0)
      return Refuse(request.client,
                    std::string("only user ") + OwnName() +
                        ", who runs this rack-host, may ask for " + verb->name +
                        "; the members of its group may ask for " RACK_HOST_READ_VERB);
    if (verb->refusedWhileStopping && host_->phase == Phase::Stopping)
      return Refuse(request.client, "rack-host is stopping");
    (this->*verb->serve)(*verb, request.client);
  }

  static std::string OwnName() {
    const passwd* own = ::getpwuid(::geteuid());
    return own != nullptr ? own->pw_name : std::to_string(::geteuid());
  }

  void Refuse(int client, const std::string& error) {
    clients_.Reply(client, Dump({{"ok", false}, {"error", error}}));
  }

  std::string Reply(const std::string& verb, DWORD status) {
    host_->status.Refresh(host_->paused);
    DWORD agentState = AgentState();
    const char* state = host_->phase == Phase::Starting   ? "starting"
                        : host_->phase == Phase::Stopping ? "stopping"
                        : host_->paused                   ? "paused"
                                                          : "running";
    nlohmann::json reply = {{"ok", true},
                            {"verb", verb},
                            {"status", status},
                            {"state", state},
                            {"agentState", agentState},
                            {"agentStateName", AgentStateName(agentState)},
                            {"pid", ::getpid()}};
    reply["busy"] = BusyWith(runner_->Current());
    reply["pending"] = runner_->PendingCount();
    host_->status.AddTo(&reply);
    return Dump(reply);
  }

  // What the control thread is doing: the verb, "start", "stop", or null when idle.
  nlohmann::json BusyWith(uint64_t job) {
    if (job == 0) return nullptr;
    if (job == startJob_) return "start";
    if (job == runJob_ || job == onceJob_) return "run";
    if (job == stopJob_) return "stop";
    auto it = waiting_.find(job);
    return it != waiting_.end() ? nlohmann::json(it->second.verb->name) : nlohmann::json("control");
  }

  Host* host_;
  ControlServer* server_;
  ControlRunner* runner_;
  int signals_;
  rackline::LineServer clients_;
  std::vector<rackline::Request> requests_;
  std::map<uint64_t, Waiting> waiting_;
  std::vector<int> stopClients_;
  uint64_t startJob_ = 0, runJob_ = 0, onceJob_ = 0, stopJob_ = 0;
  bool finished_ = false;
  int exitStatus_ = 0;
  int signalled_ = 0;
};

const Verb HostLoop::kVerbs[] = {
    {"status", &HostLoop::ServeStatus, false, 0, nullptr},
    {"poll", &HostLoop::Queue, true, CONTROL_REFRESH, nullptr},
    {"pause", &HostLoop::Queue, true, CONTROL_PAUSE, &HostLoop::Paused},
    {"resume", &HostLoop::Queue, true, CONTROL_RUN, &HostLoop::Resumed},
    {"reload", &HostLoop::ServeReload, true, 0, &HostLoop::Reloaded},
    {"stop", &HostLoop::ServeStop, false, 0, nullptr},
};

const Verb* HostLoop::FindVerb(const std::string& name) {
  for (const Verb& verb : kVerbs)
    if (name == verb.name) return &verb;
  return nullptr;
}

int Run(const Options& options) {
  if (options.root) ::setenv("RACKAGENT_ROOT", options.root->c_str(), 1);
  if (options.rack) ::setenv("RACKAGENT_RACK", options.rack->c_str(), 1);
  if (options.libraryPath) ::setenv("RACKAGENT_LIBRARY_PATH", options.libraryPath->c_str(), 1);
  if (options.timeScale) {
    char scale[32];
    std::snprintf(scale, sizeof(scale), "%.17g", *options.timeScale);
    ::setenv("RACKAGENT_TIME_SCALE", scale, 1);
    rackplat::ClockSetScale(*options.timeScale);
  }

  // Blocked before any thread exists, so that every thread (the agent's too) leaves these
  // signals to the signal descriptor of the main loop.
  sigset_t handled;
  sigemptyset(&handled);
  sigaddset(&handled, SIGTERM);
  sigaddset(&handled, SIGINT);
  sigaddset(&handled, SIGHUP);
  ::pthread_sigmask(SIG_BLOCK, &handled, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  if (!options.foreground && !options.once) Detach();

  Host host;
  host.clockRecord = options.clockRecord;
  host.once = options.once;
  if (host.clockRecord) rackplat::ClockStartRecording();

  std::string root = rackplat::InstanceRoot();
  if (!rackplat::EnsureInstanceRoot()) FailStart("cannot create the instance root " + root);
  std::string message;
  if (!LockInstance(root, &message)) FailStart(message);

  int signals = ::signalfd(-1, &handled, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signals < 0) FailStart(std::string("cannot receive signals: ") + std::strerror(errno));
  g_pollWakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (g_pollWakeFd < 0) FailStart(std::string("cannot create an eventfd: ") + std::strerror(errno));

  HKEY config = nullptr;
  bool created = false;
  if (!PrepareConfigKey(options.timeoutMs, &config, &created, &message)) FailStart(message);
  RegCloseKey(config);
  if (created) {
    Log(LOG_NOTICE, "created the configuration key %s with %s\\%s = %u", kConfigKeyDisplay,
        kAgentSubkey, kTimeoutValue, (unsigned)options.timeoutMs.value_or(kFirstRunTimeoutMs));
  }

  ControlServer server;
  if (!options.once && !OpenControlServer(root, &server, &message)) FailStart(message);

  void* agent = LoadAgent(&message);
  if (agent == nullptr) FailStart(message);
  host.control = reinterpret_cast<SubServiceControlProc>(::dlsym(agent, SUB_SERVICE_CONTROL_NAME));
  if (host.control == nullptr) FailStart("librackagent.so does not export SubServiceControl");
  // The poll record is ours; an agent library without it still runs, its polls unknown.
  g_pollSource =
      reinterpret_cast<RackAgentPollRecordProc>(::dlsym(agent, RACK_AGENT_POLL_RECORD_NAME));
  host.status.SetSource(g_pollSource);
  if (auto watch =
          reinterpret_cast<RackAgentWatchPollsProc>(::dlsym(agent, RACK_AGENT_WATCH_POLLS_NAME)))
    watch(OnPollEnded);

  ControlRunner runner;
  if (!runner.Start(&message)) FailStart(message);
  HostLoop loop(&host, &server, &runner, signals);
  return loop.Run();
}

}  // namespace
}  // namespace rackhost

int main(int argc, char** argv) {
  return rackhost::HostMain(argc, argv, rackhost::Run);
}
