// rack-host: loads librackagent.so, hands it the configuration key with control code 1,
// starts polling with code 2, and turns signals and control-socket requests into the
// other codes, one control call at a time. Everything runs on the main thread, which is
// also the thread that the agent's control calls block.
//
//   SIGHUP, `rackctl poll`      code 5 (poll now)
//   `rackctl pause` / `resume`  code 3 / code 2
//   SIGTERM, SIGINT             code 3, then code 4, then exit
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "control_server.h"
#include "host_config.h"
#include "host_options.h"
#include "rack_platform.h"
#include "rack_platform_test.h"
#include "rackagent.h"

namespace rackhost {
namespace {

bool g_syslog = false;
int g_readyFd = -1;  // the waiting parent of a detached host

void Log(int priority, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Log(int priority, const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  if (g_syslog) {
    syslog(priority, "%s", text);
  } else {
    std::fprintf(stderr, "rack-host: %s\n", text);
  }
}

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
  ::openlog("rack-host", LOG_PID, LOG_DAEMON);
  g_syslog = true;
}

std::string ExecutableDir() {
  char path[4096];
  ssize_t n = ::readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (n <= 0) return ".";
  path[n] = 0;
  std::string text(path);
  size_t slash = text.rfind('/');
  return slash == std::string::npos ? "." : text.substr(0, slash);
}

// librackagent.so from the directories of RACKAGENT_LIBRARY_PATH, else from the lib/
// directory beside the executable's.
void* LoadAgent(std::string* error) {
  std::vector<std::string> candidates;
  if (const char* path = std::getenv("RACKAGENT_LIBRARY_PATH"); path != nullptr) {
    std::string list(path);
    size_t start = 0;
    while (start <= list.size()) {
      size_t colon = list.find(':', start);
      std::string dir =
          list.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
      if (!dir.empty()) candidates.push_back(dir + "/librackagent.so");
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
  }
  candidates.push_back(ExecutableDir() + "/../lib/librackagent.so");
  for (const std::string& file : candidates) {
    if (::access(file.c_str(), F_OK) != 0) continue;
    void* module = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module != nullptr) return module;
    *error = "cannot load " + file + ": " + ::dlerror();
    return nullptr;
  }
  *error = "librackagent.so not found (looked in RACKAGENT_LIBRARY_PATH and " + ExecutableDir() +
           "/../lib)";
  return nullptr;
}

std::string Hex(DWORD value) {
  char text[16];
  std::snprintf(text, sizeof(text), "0x%08X", (unsigned)value);
  return text;
}

// The agent state word of the shared set relay block.
DWORD AgentState() {
  auto* block = static_cast<SetRelayBlock*>(
      PlatformMapSharedSection(SET_RELAY_SECTION, sizeof(SetRelayBlock)));
  return std::atomic_ref<DWORD>(block->agentState).load(std::memory_order_acquire);
}

struct Host {
  SubServiceControlProc control = nullptr;
  bool paused = false;
  std::optional<std::string> clockRecord;
  DWORD mainThread = 0;
};

DWORD Control(Host* host, DWORD code) {
  DWORD status = host->control(code, nullptr);
  if (status != 0)
    Log(LOG_WARNING, "control code %u returned %s", (unsigned)code, Hex(status).c_str());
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
  nlohmann::json record = {{"hostThread", host.mainThread}, {"entries", entries}};
  std::ofstream out(*host.clockRecord, std::ios::trunc);
  out << record.dump() << "\n";
  if (!out) Log(LOG_ERR, "cannot write the clock record to %s", host.clockRecord->c_str());
}

// Code 3 then code 4: polling stops and the link closes before the worker leaves.
int Stop(Host* host) {
  DWORD pause = Control(host, CONTROL_PAUSE);
  DWORD stop = Control(host, CONTROL_STOP);
  WriteClockRecord(*host);
  if (pause != 0 || stop != 0) {
    Log(LOG_ERR, "the agent did not stop cleanly (pause %s, stop %s)", Hex(pause).c_str(),
        Hex(stop).c_str());
    return 1;
  }
  Log(LOG_INFO, "stopped");
  return 0;
}

std::string Reply(const Host& host, const std::string& verb, DWORD status) {
  nlohmann::json reply = {{"ok", true},
                          {"verb", verb},
                          {"status", status},
                          {"state", host.paused ? "paused" : "running"},
                          {"agentState", AgentState()},
                          {"pid", ::getpid()}};
  return reply.dump();
}

void ServeRequest(Host* host, ControlServer* server) {
  int client = -1;
  std::string verb;
  if (!AcceptRequest(server, &client, &verb)) return;
  DWORD status = 0;
  if (verb == "poll") {
    status = Control(host, CONTROL_REFRESH);
  } else if (verb == "pause") {
    status = Control(host, CONTROL_PAUSE);
    if (status == 0) host->paused = true;
  } else if (verb == "resume") {
    status = Control(host, CONTROL_RUN);
    if (status == 0) host->paused = false;
  } else if (verb != "status") {
    SendReply(
        client,
        nlohmann::json({{"ok", false}, {"error", "unknown request \"" + verb + "\""}}).dump());
    return;
  }
  SendReply(client, Reply(*host, verb, status));
}

int Serve(Host* host, ControlServer* server, int signals) {
  pollfd fds[2] = {{signals, POLLIN, 0}, {server->fd, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      Log(LOG_ERR, "poll failed: %s", std::strerror(errno));
      CloseControlServer(server);
      Stop(host);
      return 1;
    }
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo info;
      if (::read(signals, &info, sizeof(info)) == static_cast<ssize_t>(sizeof(info))) {
        if (info.ssi_signo == SIGHUP) {
          Control(host, CONTROL_REFRESH);
        } else {
          Log(LOG_INFO, "signal %u: stopping", info.ssi_signo);
          CloseControlServer(server);
          return Stop(host);
        }
      }
    }
    if (fds[1].revents & POLLIN) ServeRequest(host, server);
  }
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
  host.mainThread = GetCurrentThreadId();
  if (host.clockRecord) rackplat::ClockStartRecording();

  std::string root = rackplat::InstanceRoot();
  if (!rackplat::EnsureInstanceRoot()) FailStart("cannot create the instance root " + root);

  HKEY config = nullptr;
  bool created = false;
  std::string message;
  if (!PrepareConfigKey(options.timeoutMs, &config, &created, &message)) FailStart(message);
  if (created) {
    Log(LOG_NOTICE, "created the configuration key %s with %s\\%s = %u", kConfigKeyDisplay,
        kAgentSubkey, kTimeoutValue, (unsigned)options.timeoutMs.value_or(kFirstRunTimeoutMs));
  }

  ControlServer server;
  if (!options.once && !OpenControlServer(root, &server, &message)) {
    RegCloseKey(config);
    FailStart(message);
  }

  void* agent = LoadAgent(&message);
  if (agent == nullptr) FailStart(message);
  host.control = reinterpret_cast<SubServiceControlProc>(::dlsym(agent, SUB_SERVICE_CONTROL_NAME));
  if (host.control == nullptr) FailStart("librackagent.so does not export SubServiceControl");

  DWORD status = host.control(CONTROL_START, &config);
  RegCloseKey(config);
  if (status != 0) {
    CloseControlServer(&server);
    WriteClockRecord(host);
    FailStart("the agent did not start (status " + Hex(status) +
              "): " + DescribeStartFailure(status));
  }
  Log(LOG_INFO, "agent started on %s", root.c_str());

  if (options.once) {
    // The acknowledgement of code 5 follows its poll, so one full poll has published
    // before the stop.
    DWORD run = Control(&host, CONTROL_RUN);
    DWORD refresh = Control(&host, CONTROL_REFRESH);
    int stopped = Stop(&host);
    return run == 0 && refresh == 0 && stopped == 0 ? 0 : 1;
  }

  status = Control(&host, CONTROL_RUN);
  if (status != 0) {
    Control(&host, CONTROL_STOP);
    CloseControlServer(&server);
    WriteClockRecord(host);
    FailStart("the agent did not start polling (status " + Hex(status) + ")");
  }
  int signals = ::signalfd(-1, &handled, SFD_CLOEXEC);
  if (signals < 0) {
    Control(&host, CONTROL_STOP);
    CloseControlServer(&server);
    FailStart(std::string("cannot receive signals: ") + std::strerror(errno));
  }
  Log(LOG_INFO, "polling; control socket %s", server.path.c_str());
  ReportReady("ok");
  return Serve(&host, &server, signals);
}

}  // namespace
}  // namespace rackhost

int main(int argc, char** argv) {
  rackhost::Options options;
  std::string error;
  if (!rackhost::ParseOptions(std::vector<std::string>(argv + 1, argv + argc), &options, &error)) {
    std::fprintf(stderr, "rack-host: %s\n%s", error.c_str(), rackhost::UsageText());
    return 2;
  }
  if (options.help) {
    std::fputs(rackhost::UsageText(), stdout);
    return 0;
  }
  return rackhost::Run(options);
}
