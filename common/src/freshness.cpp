// The rule of freshness.h and the control-socket client it asks with.
#include "freshness.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "control_protocol.h"
#include "rack_platform_test.h"

namespace rackinv {

int64_t WallClockMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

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
  const nlohmann::json& ok = (*reply)["ok"];
  if (!ok.is_boolean() || !ok.get<bool>()) {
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

const char* DataStateName(DataState state) {
  switch (state) {
    case DataState::kCurrent:
      return "current";
    case DataState::kStale:
      return "stale";
    default:
      return "unknown";
  }
}

Freshness JudgeFreshness(AskResult asked, const nlohmann::json& reply, const std::string& error,
                         int64_t nowMs) {
  Freshness f;
  if (asked != AskResult::kAnswered || !reply.is_object()) {
    f.reason = asked == AskResult::kAnswered ? "rack-host sent an unreadable answer" : error;
    return f;
  }
  f.hostRunning = true;
  f.status = reply;
  const nlohmann::json& poll = reply.contains("poll") ? reply["poll"] : nlohmann::json();
  bool published = false;
  if (poll.is_object()) {
    const nlohmann::json& count = poll.contains("publications") ? poll["publications"] : nullptr;
    const nlohmann::json& last =
        poll.contains("lastPublicationMs") ? poll["lastPublicationMs"] : nullptr;
    if (count.is_number_integer() && count.get<int64_t>() > 0 && last.is_number_integer()) {
      published = true;
      f.lastPublicationMs = last.get<int64_t>();
      f.ageMs = std::max<int64_t>(0, nowMs - f.lastPublicationMs);
    }
  }
  const nlohmann::json& interval = reply.contains("intervalMs") ? reply["intervalMs"] : nullptr;
  if (interval.is_number_integer() && interval.get<int64_t>() > 0)
    f.intervalMs = interval.get<int64_t>();
  const nlohmann::json& stateJson = reply.contains("state") ? reply["state"] : nullptr;
  std::string state = stateJson.is_string() ? stateJson.get<std::string>() : "";
  if (state == "paused") {
    f.reason = "rack-host is paused";
  } else if (state != "running") {
    f.reason = "rack-host is " + (state.empty() ? std::string("in no known state") : state);
  } else if (!poll.is_object()) {
    f.reason = "the agent does not say what its polls did";
  } else if (!published) {
    const nlohmann::json& outcome = poll.contains("outcome") ? poll["outcome"] : nullptr;
    f.reason = outcome.is_string() ? "nothing published yet: " + outcome.get<std::string>()
                                   : std::string("nothing published yet: no poll has ended");
  } else if (f.intervalMs == 0) {
    f.reason = "the agent does not say its poll interval";
  } else if (f.ageMs > 2 * f.intervalMs) {
    f.state = DataState::kStale;
    f.reason = "no publication for " + FormatAge(f.ageMs) + " (the poll interval is " +
               FormatAge(f.intervalMs) + ")";
    return f;
  } else {
    f.state = DataState::kCurrent;
  }
  return f;
}

Freshness ReadFreshness(int timeoutMs) {
  nlohmann::json reply;
  std::string error;
  AskResult asked = AskHost("status", timeoutMs, &reply, &error);
  return JudgeFreshness(asked, reply, error, WallClockMs());
}

}  // namespace rackinv
