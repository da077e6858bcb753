// The SET side of rack-snmp: an enclosure's on/off request handed to the agent's
// SubServiceSetData, which relays it to the worker of whichever process runs the agent.
// Kept apart from the net-snmp code, whose headers define names of the platform's.
#ifndef RACK_SNMP_SET_RELAY_CLIENT_H
#define RACK_SNMP_SET_RELAY_CLIENT_H

#include <cstdint>
#include <string>

namespace racksnmp {

// Results of SubServiceSetData (SET_RESULT_* of rackagent.h, whose platform names this
// header keeps away from net-snmp's), and ours for an agent library that cannot be used.
constexpr int kRelayDone = 0;
constexpr int kRelayNotSettable = 1;
constexpr int kRelayFailed = 2;
constexpr int kRelayNotRunning = 3;
constexpr int kRelayUnavailable = -1;

// Loads librackagent.so (from RACKAGENT_LIBRARY_PATH, else ../lib beside the executable),
// which maps the instance root's set relay block; so RACKAGENT_ROOT must be set first.
// False with *error when the library or its export cannot be had.
bool LoadSetRelay(std::string* error);

// Asks for value 3 (on) or 4 (off) of the column's enclosure: sub-identifiers 23, column,
// enclosure. Blocks for as long as SubServiceSetData waits (up to 3 s of the platform's
// clock).
int RelaySwitch(uint32_t column, uint32_t enclosure, int32_t value);

}  // namespace racksnmp

#endif
