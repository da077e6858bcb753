// The rack simulator's control commands as the operator sees them: name, arguments and
// what each does. The simulator runs them (control.cpp); rackctl lists them from this
// same table without a running simulator. Header only.
#ifndef ORVIPMB_SIM_CONTROL_COMMANDS_H
#define ORVIPMB_SIM_CONTROL_COMMANDS_H

#include <cstddef>
#include <string>

namespace sim {

struct CommandInfo {
  const char* name;
  const char* args;
  const char* what;
  size_t minArgs;
};

inline constexpr CommandInfo kCommands[] = {
    {"supply-pulled", "ENC BAY", "a power supply is pulled out of its bay", 2},
    {"supply-inserted", "ENC BAY [SETTLE]",
     "a pulled supply is put back (initialising for SETTLE reads, default 1)", 2},
    {"supply-failed", "ENC BAY", "a power supply fails (its outputs read 0)", 2},
    {"supply-degraded", "ENC BAY", "a power supply reports itself degraded", 2},
    {"supply-ok", "ENC BAY", "a failed or degraded supply is healthy again", 2},
    {"supply-state", "ENC BAY ok|degraded|failed [STATE]",
     "a supply's state changes (its detail is STATE, default 1)", 3},
    {"power-state-a", "ENC 2|3", "a power enclosure's state A becomes 2 or 3", 2},
    {"power-state-b", "ENC 2|3", "a power enclosure's state B becomes 2 or 3", 2},
    {"power-flag", "ENC 1-6 on|off", "one of a power enclosure's six alert flags", 3},
    {"enclosure-alert", "ENC on|off", "an enclosure raises or clears its alert", 2},
    {"enclosure-reset", "ENC [on|off]",
     "an enclosure resets: the whole rack is read again after the burst", 1},
    {"enclosure-gone", "ENC", "an enclosure leaves the bus", 1},
    {"enclosure-back", "ENC", "an enclosure comes back on the bus", 1},
    {"blade-fault", "ENC BAY FAULT", "the blade in a bay reports fault 0 to 3", 3},
    {"blade-alert", "ENC BAY on|off", "the blade in a bay raises or clears its alert", 3},
    {"blade-trap", "ENC BAY", "the blade in a bay reports a trap", 2},
    {"blade-removed", "ENC BAY", "the blade in a bay is pulled out", 2},
    {"blade-inserted", "ENC BAY", "a pulled blade is put back", 2},
    {"connector-removed", "ENC A|B", "a network connector (side A or B) is removed", 2},
    {"connector-inserted", "ENC A|B", "a removed network connector is put back", 2},
    {"fuse-blown", "ENC FUSE", "fuse 1 to 20 of a server enclosure blows", 2},
    {"fuse-replaced", "ENC FUSE", "a blown fuse is replaced", 2},
    {"rack-text-changed", "2|5 TEXT",
     "the rack's attribute 2 or 5 (of the blade's enclosure) changes", 1},
    {"enclosure-text-changed", "ENC TEXT", "an enclosure's attribute 3 changes", 1},
    {"raw", "HEX...", "sends the alert bytes as given", 1},
    {"stop-dispatch", "", "the dispatch client stops and calls the stop callback", 0},
    {"fail-read", "[kind=N] [index=N] [address=A] [status=N] [skip=N] [times=N]",
     "matching reads fail (default: any, status 1460, always)", 0},
    {"fail-write", "[kind=N] [index=N] [address=A] [status=N] [skip=N] [times=N]",
     "matching writes fail", 0},
    {"fail-rate", "RATE [seed=N] [status=N]", "each read fails with probability RATE (0 to 1)", 1},
    {"fail-start", "[status=N] [times=N]", "the next dispatch client starts fail", 0},
    {"latency", "MS", "every request takes MS milliseconds (platform clock)", 1},
    {"clear-faults", "", "removes every fault rule, the failure rate and the latency", 0},
    {"ping", "", "answers while the simulator's control socket is open; changes nothing", 0},
};

inline constexpr const char* kCommandsFootnote =
    "ENC is a bus address (0x30) or an enclosure name.";

// One line per command, usage padded to 40 columns, then the footnote; every line ends
// with a newline.
inline std::string CommandList() {
  std::string out;
  for (const CommandInfo& c : kCommands) {
    std::string usage = std::string(c.name) + (c.args[0] ? " " : "") + c.args;
    out += "  " + usage + (usage.size() < 40 ? std::string(40 - usage.size(), ' ') : "  ") +
           c.what + "\n";
  }
  return out + kCommandsFootnote + "\n";
}

}  // namespace sim

#endif
