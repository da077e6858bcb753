// What rackctl learns from the running rack-host of the root (its control socket,
// control_protocol.h) beside the published records: whether a host runs, what its
// last poll did, and whether the data in the store is current.
#ifndef RACKCTL_HOST_VIEW_H
#define RACKCTL_HOST_VIEW_H

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace rackctl {

enum class AskResult { kAnswered, kNoHost, kFailed };

// Sends one request line and reads the reply; *error says why when it is not kAnswered
// (kNoHost: nothing listens at the socket).
AskResult AskHost(const std::string& verb, int timeoutMs, nlohmann::json* reply,
                  std::string* error);

struct HostView {
  bool running = false;       // a rack-host answered
  nlohmann::json status;      // its status reply (null when none answered)
  bool stale = true;          // the records are not known to be current
  bool nothingPolled = true;  // no publication since the host started
  std::string reason;         // why stale, or "" when current
  int64_t ageMs = -1;         // since the last publication, -1 when none
};

// Asks the root's host for its status and judges the data: stale when no host runs, it
// is paused or starting, nothing was published yet, or the last publication is older
// than two poll intervals.
HostView ReadHostView();

// The "host" object of `show --json` and `status --json`.
nlohmann::json HostJson(const HostView& view);

std::string FormatAge(int64_t ms);  // "12 s", "3 min 4 s", "2 h 5 min"

}  // namespace rackctl

#endif
