// rackctl poll | pause | resume | stop | reload | status [--json]: requests to a running
// rack-host over its control socket <root>/run/rack-host.sock (control_protocol.h).
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "control_protocol.h"
#include "eventlog_query.h"
#include "host_view.h"
#include "rackagent.h"
#include "rackctl.h"

namespace {

// A poll holds the host until it is over; the agent gives up on a command after 10 s.
constexpr int kReplyTimeoutMs = 60000;
// After its answer to stop, rack-host unloads the agent and closes the store.
constexpr int kExitTimeoutMs = 30000;

int Request(const std::string& verb, nlohmann::json* reply) {
  std::string error;
  if (rackctl::AskHost(verb, kReplyTimeoutMs, reply, &error) != rackctl::AskResult::kAnswered)
    return rackctl::Fail(error);
  return 0;
}

std::string Hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof(text), "0x%08X", (unsigned)value);
  return text;
}

// The verbs that change the agent are its user's; its group may only look.
std::string NotTheOwner(const std::string& verb) {
  return ::geteuid() == 0 ? std::string() : rackctl::OtherUsersRoot(verb, {});
}

int Command(const std::string& verb, const std::vector<std::string>& args) {
  if (!args.empty()) return rackctl::UsageError(verb + " takes no arguments");
  if (std::string other = NotTheOwner(verb); !other.empty()) return rackctl::Fail(other);
  nlohmann::json reply;
  if (int failed = Request(verb, &reply); failed != 0) return failed;
  unsigned status = reply.value("status", 0u);
  if (status != 0) return rackctl::Fail(verb + ": the agent returned status " + Hex(status));
  std::printf("ok\n");
  return 0;
}

int Poll(const std::vector<std::string>& args) {
  return Command("poll", args);
}
int Pause(const std::vector<std::string>& args) {
  return Command("pause", args);
}
int Resume(const std::vector<std::string>& args) {
  return Command("resume", args);
}

// Answers once the host process has ended, so that a new rack-host may start at once: the
// host's lock on the root is free only then. Probed without waiting on it, to hold it
// for no longer than a new host could notice.
int Stop(const std::vector<std::string>& args) {
  if (!args.empty()) return rackctl::UsageError("stop takes no arguments");
  if (std::string other = NotTheOwner("stop"); !other.empty()) return rackctl::Fail(other);
  const std::string lockPath = rackplat::InstanceRoot() + "/run/" + RACK_HOST_LOCK_NAME;
  nlohmann::json reply;
  if (int failed = Request("stop", &reply); failed != 0) return failed;
  unsigned status = reply.value("status", 0u);
  if (status != 0) return rackctl::Fail("stop: the agent returned status " + Hex(status));
  int lock = ::open(lockPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (lock < 0 && errno != ENOENT)
    return rackctl::Fail("the agent stopped, but whether rack-host has exited is unknown (" +
                         lockPath + ": " + std::strerror(errno) + ")");
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kExitTimeoutMs);
  while (lock >= 0 && ::flock(lock, LOCK_SH | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::close(lock);
      return rackctl::Fail("the agent stopped, but rack-host has not exited within " +
                           std::to_string(kExitTimeoutMs / 1000) + " s");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (lock >= 0) ::close(lock);
  std::printf("ok\n");
  return 0;
}
int Reload(const std::vector<std::string>& args) {
  return Command("reload", args);
}

// The newest report of the agent in the root's event log; null when there is none.
nlohmann::json LastReport() {
  std::vector<rackctl::ReportRecord> reports;
  std::string error;
  if (!rackctl::ReadReports(&reports, &error) || reports.empty()) return nullptr;
  const rackctl::ReportRecord& r = reports.back();
  const RackAgentReport* known = FindRackAgentReport(r.id);
  return {{"time", rackctl::FormatUtc(r.time)},
          {"id", Hex(r.id)},
          {"name", known != nullptr ? known->name : ""},
          {"meaning", known != nullptr ? known->meaning : ""},
          {"code", r.code}};
}

std::string TimeText(const nlohmann::json& object, const char* key) {
  const nlohmann::json& value = object[key];
  return value.is_string() ? value.get<std::string>() : std::string("-");
}

void PrintStatus(const rackctl::HostView& view, const nlohmann::json& report) {
  const nlohmann::json& s = view.status;
  unsigned agentState = s.value("agentState", 0u);
  std::printf("rack-host:    %s (pid %d)\n", s.value("state", std::string()).c_str(),
              s.value("pid", 0));
  std::printf("agent state:  %u (%s)\n", agentState,
              s.value("agentStateName", std::string("unknown")).c_str());
  if (s["busy"].is_string())
    std::printf("control:      %s in progress, %u waiting\n", s["busy"].get<std::string>().c_str(),
                s.value("pending", 0u));
  std::printf("data:         %s\n", view.stale ? ("stale: " + view.reason).c_str() : "current");
  const nlohmann::json& link = s["link"];
  std::printf("bus link:     %s\n", link.is_string() ? link.get<std::string>().c_str() : "unknown");
  const nlohmann::json& poll = s["poll"];
  if (!poll.is_object()) {
    std::printf("last poll:    unknown (the agent library does not say)\n");
  } else if (poll.value("count", 0) == 0) {
    std::printf("last poll:    none yet\n");
  } else {
    std::printf("last poll:    %s, %lld ms, %u bus requests (%u failed), %s\n",
                TimeText(poll, "lastStart").c_str(), (long long)poll.value("durationMs", 0),
                poll.value("requestsSent", 0u), poll.value("requestsFailed", 0u),
                poll.value("outcome", std::string()).c_str());
    std::printf("polls:        %u, of them %u published\n", poll.value("count", 0u),
                poll.value("publications", 0u));
  }
  if (poll.is_object() && poll.contains("lastPublication")) {
    std::printf("published:    %s (%s ago)\n", TimeText(poll, "lastPublication").c_str(),
                rackctl::FormatAge(view.ageMs).c_str());
  }
  std::printf("next poll:    %s\n", s["nextPoll"].is_string()
                                        ? s["nextPoll"].get<std::string>().c_str()
                                        : "none scheduled");
  if (report.is_null()) {
    std::printf("last report:  none\n");
  } else {
    std::string name = report.value("name", std::string());
    std::string about = name.empty() ? "" : " " + name + " (" + report.value("meaning", "") + ")";
    std::printf("last report:  %s %s%s, code %u\n", report.value("time", std::string()).c_str(),
                report.value("id", std::string()).c_str(), about.c_str(), report.value("code", 0u));
  }
}

int Status(const std::vector<std::string>& args) {
  bool json = false;
  for (const std::string& arg : args) {
    if (arg != "--json") return rackctl::UsageError("status: unknown argument " + arg);
    json = true;
  }
  rackctl::HostView view = rackctl::ReadHostView();
  if (!view.running) return rackctl::Fail(view.reason);
  nlohmann::json report = LastReport();
  if (json) {
    nlohmann::json out = rackctl::HostJson(view);
    out.erase("running");
    out["lastReport"] = report;
    std::printf("%s\n", out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    return 0;
  }
  PrintStatus(view, report);
  return 0;
}

RACKCTL_VERB("poll", "ask the running rack-host for a poll now", Poll);
RACKCTL_VERB("pause", "stop polling and close the bus link", Pause);
RACKCTL_VERB("resume", "resume polling after a pause", Resume);
RACKCTL_VERB("status",
             "[--json]  the running rack-host: its agent, the last poll, whether the data "
             "is current, the last report",
             Status, nullptr, {{"--json", "one JSON object instead of text"}});
RACKCTL_VERB("stop", "stop the agent (codes 3 and 4) and end the running rack-host", Stop,
             "Answers once the agent has stopped and rack-host has exited (with status 0).");
RACKCTL_VERB("reload", "stop the agent, re-read the configuration key and start it again", Reload,
             "The new \"Timeout\" applies from then on; a paused host stays paused. A "
             "configuration that the agent cannot start with is refused and the agent keeps "
             "running as it was. The trap-records switch is read once per load of the agent: "
             "it takes effect when rack-host starts again.");

}  // namespace
