// The host view of host_view.h.
#include "host_view.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "control_protocol.h"
#include "rack_platform_test.h"

namespace rackctl {
namespace {

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

AskResult AskHost(const std::string& verb, int timeoutMs, nlohmann::json* reply,
                  std::string* error) {
  std::string path = rackplat::InstanceRoot() + "/run/" + RACK_HOST_SOCKET_NAME;
  sockaddr_un address;
  std::memset(&address, 0, sizeof(address));
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof(address.sun_path)) {
    *error = "control socket path too long: " + path;
    return AskResult::kFailed;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = std::string("socket: ") + std::strerror(errno);
    return AskResult::kFailed;
  }
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    int failure = errno;
    ::close(fd);
    *error = "no rack-host is running for " + rackplat::InstanceRoot() + " (" + path + ": " +
             std::strerror(failure) + ")";
    return AskResult::kNoHost;
  }
  std::string line = verb + "\n";
  if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
    ::close(fd);
    *error = "cannot send the request to rack-host";
    return AskResult::kFailed;
  }
  std::string text;
  char buffer[4096];
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                       deadline - std::chrono::steady_clock::now())
                       .count());
    pollfd waiting{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&waiting, 1, left) <= 0) {
      ::close(fd);
      *error = "rack-host did not answer";
      return AskResult::kFailed;
    }
    ssize_t got = ::recv(fd, buffer, sizeof(buffer), 0);
    if (got <= 0) break;
    text.append(buffer, static_cast<size_t>(got));
    if (text.find('\n') != std::string::npos || text.size() > (1u << 20)) break;
  }
  ::close(fd);
  *reply = nlohmann::json::parse(text, nullptr, false);
  if (reply->is_discarded() || !reply->is_object()) {
    *error = "rack-host sent an unreadable answer";
    return AskResult::kFailed;
  }
  if (!reply->value("ok", false)) {
    const nlohmann::json& why = (*reply)["error"];
    *error = "rack-host: " + (why.is_string() ? why.get<std::string>() : std::string("refused"));
    return AskResult::kFailed;
  }
  return AskResult::kAnswered;
}

std::string FormatAge(int64_t ms) {
  if (ms < 0) ms = 0;
  if (ms < 10000) {
    char text[32];
    std::snprintf(text, sizeof(text), "%.1f s", double(ms) / 1000);
    return text;
  }
  int64_t s = ms / 1000;
  if (s < 120) return std::to_string(s) + " s";
  if (s < 7200) return std::to_string(s / 60) + " min " + std::to_string(s % 60) + " s";
  return std::to_string(s / 3600) + " h " + std::to_string(s / 60 % 60) + " min";
}

HostView ReadHostView() {
  HostView view;
  std::string error;
  nlohmann::json reply;
  if (AskHost("status", 10000, &reply, &error) != AskResult::kAnswered) {
    view.reason = error;
    return view;
  }
  view.running = true;
  view.status = reply;
  const nlohmann::json& poll = reply["poll"];
  if (poll.is_object() && poll.value("publications", 0) > 0 && poll.contains("lastPublicationMs")) {
    view.nothingPolled = false;
    view.ageMs = NowMs() - poll["lastPublicationMs"].get<int64_t>();
  }
  std::string state = reply.value("state", std::string());
  int64_t interval = reply.value("intervalMs", int64_t(0));
  if (state == "paused") {
    view.reason = "rack-host is paused";
  } else if (state != "running") {
    view.reason = "rack-host is " + state;
  } else if (!poll.is_object()) {
    view.reason = "the agent does not say what its polls did";
  } else if (view.nothingPolled) {
    view.reason = poll.value("count", 0) == 0
                      ? std::string("nothing published yet: no poll has ended")
                      : "nothing published yet: " + poll.value("outcome", std::string());
  } else if (interval > 0 && view.ageMs > 2 * interval) {
    view.reason = "no publication for " + FormatAge(view.ageMs) + " (the poll interval is " +
                  FormatAge(interval) + ")";
  }
  view.stale = !view.reason.empty();
  return view;
}

nlohmann::json HostJson(const HostView& view) {
  nlohmann::json host = {
      {"running", view.running},
      {"stale", view.stale},
      {"staleReason", view.reason.empty() ? nlohmann::json() : nlohmann::json(view.reason)}};
  if (view.ageMs >= 0) host["publicationAgeMs"] = view.ageMs;
  if (!view.running) return host;
  for (const char* key : {"pid", "state", "agentState", "agentStateName", "busy", "pending", "link",
                          "poll", "nextPoll", "nextPollMs", "intervalMs", "timeScale"}) {
    if (view.status.contains(key)) host[key] = view.status[key];
  }
  return host;
}

}  // namespace rackctl
