// What rackctl learns from the running rack-host of the root (its control socket,
// host/control_protocol.h) beside the published records: whether a host runs, what its
// last poll did, and whether the data in the store is current (freshness.h).
#ifndef RACKCTL_HOST_VIEW_H
#define RACKCTL_HOST_VIEW_H

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "freshness.h"

namespace rackctl {

using rackinv::AskHost;
using rackinv::AskResult;
using rackinv::FormatAge;

struct HostView {
  bool running = false;   // a rack-host answered
  nlohmann::json status;  // its status reply (null when none answered)
  rackinv::DataState state = rackinv::DataState::kUnknown;
  bool stale = true;          // the records are not known to be current (stale or unknown)
  bool nothingPolled = true;  // no publication since the host started
  std::string reason;         // why stale or unknown, or "" when current
  int64_t ageMs = -1;         // since the last publication, -1 when none
};

// Asks the root's host for its status and judges the data by the rule of freshness.h.
HostView ReadHostView();

// The "host" object of `show --json` and `status --json`.
nlohmann::json HostJson(const HostView& view);

}  // namespace rackctl

#endif
