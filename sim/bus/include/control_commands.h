// The rack simulator's control commands: name, arguments, what each does and the runner
// that carries it out. The simulator dispatches them from this list (control.cpp);
// rackctl's `alert list` and help name them from it without a running simulator, and a
// test holds docs/rack-description.md to it. Header only.
#ifndef ORVIPMB_SIM_CONTROL_COMMANDS_H
#define ORVIPMB_SIM_CONTROL_COMMANDS_H

#include <cstddef>
#include <string>

namespace sim {

// X(name, arguments, what it does, least number of arguments, runner): the runner is
// the call of the simulator's command object (sim/bus/control.cpp) that carries the
// command out, so a command cannot be listed without one; readers that only name the
// commands ignore it.
#define SIM_COMMANDS(X)                                                                            \
  X("supply-pulled", "ENC BAY", "a power supply is pulled out of its bay", 2,                      \
    SupplyEvent("supply-pulled"))                                                                  \
  X("supply-inserted", "ENC BAY [SETTLE]",                                                         \
    "a pulled supply is put back (initialising for SETTLE reads, default 1)", 2,                   \
    SupplyEvent("supply-inserted"))                                                                \
  X("supply-failed", "ENC BAY", "a power supply fails (its outputs read 0)", 2,                    \
    SupplyEvent("supply-failed"))                                                                  \
  X("supply-degraded", "ENC BAY", "a power supply reports itself degraded", 2,                     \
    SupplyEvent("supply-degraded"))                                                                \
  X("supply-ok", "ENC BAY", "a failed or degraded supply is healthy again", 2,                     \
    SupplyEvent("supply-ok"))                                                                      \
  X("supply-state", "ENC BAY ok|degraded|failed [STATE]",                                          \
    "a supply's state changes (its detail is STATE, default 1)", 3, SupplyState())                 \
  X("power-state-a", "ENC 2|3", "a power enclosure's state A becomes 2 or 3", 2, PowerState(true)) \
  X("power-state-b", "ENC 2|3", "a power enclosure's state B becomes 2 or 3", 2,                   \
    PowerState(false))                                                                             \
  X("power-flag", "ENC 1-6 on|off", "one of a power enclosure's six alert flags", 3, PowerFlag())  \
  X("enclosure-alert", "ENC on|off", "an enclosure raises or clears its alert", 2,                 \
    EnclosureAlert())                                                                              \
  X("enclosure-reset", "ENC [on|off]",                                                             \
    "an enclosure resets: the whole rack is read again after the burst", 1, EnclosureReset())      \
  X("enclosure-gone", "ENC", "an enclosure leaves the bus", 1, EnclosureEvent(true))               \
  X("enclosure-back", "ENC", "an enclosure comes back on the bus", 1, EnclosureEvent(false))       \
  X("blade-fault", "ENC BAY FAULT", "the blade in a bay reports fault 0 to 3", 3, BladeFault())    \
  X("blade-alert", "ENC BAY on|off", "the blade in a bay raises or clears its alert", 3,           \
    BladeEvent("blade-alert"))                                                                     \
  X("blade-trap", "ENC BAY", "the blade in a bay reports a trap", 2, BladeEvent("blade-trap"))     \
  X("blade-removed", "ENC BAY", "the blade in a bay is pulled out", 2,                             \
    BladeEvent("blade-removed"))                                                                   \
  X("blade-inserted", "ENC BAY", "a pulled blade is put back", 2, BladeEvent("blade-inserted"))    \
  X("connector-removed", "ENC A|B", "a network connector (side A or B) is removed", 2,             \
    ConnectorEvent(false))                                                                         \
  X("connector-inserted", "ENC A|B", "a removed network connector is put back", 2,                 \
    ConnectorEvent(true))                                                                          \
  X("fuse-blown", "ENC FUSE", "fuse 1 to 20 of a server enclosure blows", 2, FuseEvent(true))      \
  X("fuse-replaced", "ENC FUSE", "a blown fuse is replaced", 2, FuseEvent(false))                  \
  X("rack-text-changed", "2|5 TEXT",                                                               \
    "the rack's attribute 2 or 5 (of the blade's enclosure) changes", 1, TextEvent(true))          \
  X("enclosure-text-changed", "ENC TEXT", "an enclosure's attribute 3 changes", 1,                 \
    TextEvent(false))                                                                              \
  X("raw", "HEX...", "sends the alert bytes as given", 1, Raw())                                   \
  X("stop-dispatch", "", "the dispatch client stops and calls the stop callback", 0,               \
    StopDispatch())                                                                                \
  X("fail-read", "[kind=N] [index=N] [address=A] [status=N] [skip=N] [times=N]",                   \
    "matching reads fail (default: any, status 1460, always)", 0, Fail(SIM_FAULT_READ))            \
  X("fail-write", "[kind=N] [index=N] [address=A] [status=N] [skip=N] [times=N]",                  \
    "matching writes fail", 0, Fail(SIM_FAULT_WRITE))                                              \
  X("fail-rate", "RATE [seed=N] [status=N]", "each read fails with probability RATE (0 to 1)", 1,  \
    FailRate())                                                                                    \
  X("fail-start", "[status=N] [times=N]", "the next dispatch client starts fail", 0, FailStart())  \
  X("latency", "MS", "every request takes MS milliseconds (platform clock)", 1, Latency())         \
  X("clear-faults", "", "removes every fault rule, the failure rate and the latency", 0,           \
    ClearFaults())                                                                                 \
  X("ping", "", "answers while the simulator's control socket is open; changes nothing", 0, Ping())

struct CommandInfo {
  const char* name;
  const char* args;
  const char* what;
  size_t minArgs;
};

#define SIM_COMMAND_INFO(name, args, what, minArgs, runner) {name, args, what, minArgs},
inline constexpr CommandInfo kCommands[] = {SIM_COMMANDS(SIM_COMMAND_INFO)};
#undef SIM_COMMAND_INFO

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
