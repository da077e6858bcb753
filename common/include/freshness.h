// Whether the published records can be believed: the one rule that every reader of the
// store applies (rackctl check, status and show, rack-exporter, rack-snmp). Only the
// running rack-host of the root knows when the agent last published, so the rule asks it
// over its control socket (host/control_protocol.h); a reader that cannot ask does not
// know, and says so.
//
// The data is current while a host runs, is not paused, and published within the last two
// poll intervals. It is stale when a running host has not published for longer. It is
// unknown when no host answers, the host is paused, starting or stopping, or nothing has
// been published since it started.
#ifndef RACK_INVENTORY_FRESHNESS_H
#define RACK_INVENTORY_FRESHNESS_H

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace rackinv {

enum class AskResult { kAnswered, kNoHost, kFailed };

// Sends one request line to the root's rack-host and reads its reply; *error says why
// when it is not kAnswered (kNoHost: nothing listens at the socket).
AskResult AskHost(const std::string& verb, int timeoutMs, nlohmann::json* reply,
                  std::string* error);

enum class DataState { kCurrent, kStale, kUnknown };

// "current", "stale", "unknown": the words every reader shows.
const char* DataStateName(DataState state);

struct Freshness {
  DataState state = DataState::kUnknown;
  std::string reason;              // why stale or unknown, "" when current
  bool hostRunning = false;        // a rack-host answered
  nlohmann::json status;           // its status reply, null when none answered
  int64_t lastPublicationMs = -1;  // wall-clock ms since 1970 of the last publication, or -1
  int64_t ageMs = -1;              // since the last publication, -1 when none is known
  int64_t intervalMs = 0;          // the host's poll interval in real ms, 0 when not known
};

// The rule itself, on the outcome of asking the host for its status (`reply` is used only
// when asked is kAnswered, `error` only when it is not) at wall-clock time nowMs.
Freshness JudgeFreshness(AskResult asked, const nlohmann::json& reply, const std::string& error,
                         int64_t nowMs);

// Asks the root's host for its status, waiting at most timeoutMs, and judges the data.
Freshness ReadFreshness(int timeoutMs);

int64_t WallClockMs();  // ms since 1970

std::string FormatAge(int64_t ms);  // "1.5 s", "12 s", "3 min 4 s", "2 h 5 min"

}  // namespace rackinv

#endif
