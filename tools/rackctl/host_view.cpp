// The host view of host_view.h.
#include "host_view.h"

#include "rack_platform_test.h"

namespace rackctl {

HostView ReadHostView() {
  // Its verbs only look: a store that is not there, or that this user may only read
  // (a member of the owner's group), is read as it is, never created or set up.
  rackplat::StoreOpenExistingOnly(nullptr);
  rackinv::Freshness f = rackinv::ReadFreshness(10000);
  HostView view;
  view.running = f.hostRunning;
  view.status = std::move(f.status);
  view.state = f.state;
  view.stale = f.state != rackinv::DataState::kCurrent;
  view.nothingPolled = f.lastPublicationMs < 0;
  view.reason = std::move(f.reason);
  view.ageMs = f.ageMs;
  return view;
}

nlohmann::json HostJson(const HostView& view) {
  nlohmann::json host = {
      {"running", view.running},
      {"dataState", rackinv::DataStateName(view.state)},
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
