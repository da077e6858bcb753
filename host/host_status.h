// The truth beside the records: what rack-host knows of the last poll (from the agent's
// RackAgentPollRecord export), for `rackctl status`, `show` and `check`, and the log lines
// of its changes (link opened or lost, first publication, polls failing and recovering).
#ifndef RACK_HOST_STATUS_H
#define RACK_HOST_STATUS_H

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "rackagent.h"

namespace rackhost {

const char* PollOutcomeName(DWORD outcome);

class HostStatus {
 public:
  // Without a source (an agent library without the export) the poll is unknown.
  void SetSource(RackAgentPollRecordProc source) { source_ = source; }
  bool Known() const { return known_; }
  const RackPollRecord& Last() const { return last_; }

  // Reads the record again and logs what changed since the last read. `paused`: the host
  // closed the link itself, so a closed link is no loss.
  void Refresh(bool paused);

  // The "poll", "link", "nextPoll", "intervalMs" and "timeScale" members of a status reply.
  void AddTo(nlohmann::json* reply) const;

 private:
  RackAgentPollRecordProc source_ = nullptr;
  bool known_ = false;
  RackPollRecord last_{};
  uint32_t failedPolls_ = 0;  // polls since the last that published
};

}  // namespace rackhost

#endif
