// Follows the agent's event log for trap records written since the subagent started.
// Kept apart from the net-snmp code, whose headers define names of the platform's.
#ifndef RACK_SNMP_TRAP_FOLLOWER_H
#define RACK_SNMP_TRAP_FOLLOWER_H

#include <cstdint>
#include <vector>

#include "rack_notifications.h"

namespace racksnmp {

class TrapFollower {
 public:
  // The records in the log now are history: only later ones are followed. A log that
  // does not exist yet has no history.
  long Start();
  // Appends the agent's trap records written since the last call, oldest first. Returns
  // 0, or the store's status (nothing is appended then, and the next call tries again).
  long Poll(std::vector<TrapRecord>* fresh);

 private:
  int64_t last_ = 0;  // the newest record seen
};

}  // namespace racksnmp

#endif
