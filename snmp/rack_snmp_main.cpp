// rack-snmp: a net-snmp AgentX subagent that serves the rack's data areas under the
// RACK-AGENT-MIB, relays SETs of an enclosure's switch state to the agent, and sends
// the agent's event-log trap records as notifications through the master agent.
//
// One thread runs net-snmp's loop; a handler registered at the module's root answers
// GET, GETNEXT (GETBULK arrives as GETNEXTs) and SET from a sorted list of instances
// built from one snapshot of the store. A snapshot is read at most once per request
// burst: it is reused while it is younger than --cache-ms. A SET waits in the handler
// for the agent's answer (up to 3 s), so the master's agentXTimeout must be longer
// (snmp/snmpd.conf.example sets 10 s).
// net-snmp's configuration header comes first.
// clang-format off
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>
// clang-format on
#include <signal.h>
#include <sys/stat.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "command_line.h"
#include "log.h"
#include "rack_mib.h"
#include "rack_notifications.h"
#include "rack_view.h"
#include "set_relay_client.h"
#include "trap_follower.h"

#ifndef RACK_SNMP_ENTERPRISE
#define RACK_SNMP_ENTERPRISE 32473
#endif
#ifndef RACK_SNMP_VERSION
#define RACK_SNMP_VERSION "0.1"
#endif

namespace {

using racksnmp::Oid;

// Filled once by ParseOptions at the start of main and only read after that. An empty string means
// the option was not given.
struct Options {
  std::string root;
  std::string agentxSocket;
  std::string libraryPath;
  uint32_t enterprise = RACK_SNMP_ENTERPRISE;
  // With 0 no snapshot is ever young enough to reuse, so each CurrentView call reads the store.
  long cacheMs = 500;
  long pingSeconds = 5;
  long eventPollMs = 1000;
  bool printMib = false;
};

Options g_options;
// The type the language lets a signal handler write while the main loop reads it.
volatile sig_atomic_t g_stop = 0;

// ---- the snapshot ------------------------------------------------------------------------
struct Served {
  racksnmp::View view;
  long status = 0;  // of the last read; the view is empty when it failed
  // Monotonic milliseconds; -1 means no snapshot may be reused, both at the start and after
  // ForgetSnapshot.
  long long readAtMs = -1;
  unsigned long long reads = 0;
};
Served g_served;
// The data's state as the host last said it, asked every --event-poll-ms.
racksnmp::DataFreshness g_freshness;
bool g_freshnessKnown = false;

// The monotonic clock keeps a change of the wall clock from stretching or cutting the cache's age.
// For example, 12 s and 345678901 ns give 12345.
long long NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

using rackcommon::Log;

// The common log's lines through net-snmp's own log, which the subagent's options direct.
void LogToNetSnmp(int priority, const char* text) {
  snmp_log(priority, "%s\n", text);
}

const racksnmp::View* CurrentView() {
  long long now = NowMs();
  if (g_served.readAtMs >= 0 && now - g_served.readAtMs < g_options.cacheMs) {
    return g_served.status == 0 ? &g_served.view : nullptr;
  }
  racksnmp::Snapshot snapshot;
  long status = racksnmp::ReadSnapshot(&snapshot);
  ++g_served.reads;
  if (status != 0 && status != g_served.status) {
    Log(LOG_ERR, "cannot read the data areas from the store: registry status %ld", status);
  }
  if (snapshot.skipped != 0 && g_served.readAtMs < 0) {
    Log(LOG_WARNING, "%zu published values are not records of their area and are left out",
        snapshot.skipped);
  }
  g_served.status = status;
  g_served.view = racksnmp::BuildView(snapshot, g_options.enterprise, &g_freshness);
  g_served.readAtMs = NowMs();
  return status == 0 ? &g_served.view : nullptr;
}

// Only the age is reset. The view itself stays in place until the next CurrentView call replaces
// it.
void ForgetSnapshot() {
  g_served.readAtMs = -1;
}

// ---- net-snmp glue -------------------------------------------------------------------------
Oid ToOid(const oid* name, size_t length) {
  return Oid(name, name + length);
}

std::vector<oid> ToNetsnmp(const Oid& o) {
  return std::vector<oid>(o.begin(), o.end());
}

// snmp_set_var_typed_value copies the value into the varbind, so the locals here and the cell's
// bytes need not outlive the call. Numbers are widened to long or u_long first, the form in which
// net-snmp holds them.
void SetValue(netsnmp_variable_list* vb, const racksnmp::Cell& cell) {
  switch (cell.type) {
    case racksnmp::CellType::Integer: {
      long v = long(cell.number);
      snmp_set_var_typed_value(vb, ASN_INTEGER, &v, sizeof(v));
      break;
    }
    case racksnmp::CellType::Unsigned: {
      u_long v = u_long(cell.number);
      snmp_set_var_typed_value(vb, ASN_GAUGE, &v, sizeof(v));
      break;
    }
    case racksnmp::CellType::Octets:
      snmp_set_var_typed_value(vb, ASN_OCTET_STR, cell.bytes.data(), cell.bytes.size());
      break;
  }
}

// The enclosure number when oid is the switch state of a CommonEnclosure row, else 0.
uint32_t SwitchTarget(const Oid& o) {
  Oid column = racksnmp::ModuleRoot(g_options.enterprise);
  const racksnmp::TableDef* t = racksnmp::FindTable("CommonEnclosure");
  // The 1 after the table's arc is its entry node, and the column number follows it.
  column.insert(column.end(), {racksnmp::kObjectsArc, t->arc, 1, racksnmp::SwitchColumn()});
  // The size test comes first, so std::equal cannot run past the end of a short identifier.
  if (o.size() != column.size() + 2 || !std::equal(column.begin(), column.end(), o.begin())) {
    return 0;
  }
  // Two index numbers follow the column and the second is the enclosure. The root has 7
  // sub-identifiers and the column 11, so a matching identifier has 13 and this reads element 12.
  return o[column.size() + 1];
}

// What a SET did to one varbind, so that its UNDO can put the old state back.
struct SetMemo {
  bool switched = false;
  // Stays 0 when the row was not found; UNDO accepts only 3 or 4 and so sends nothing for it.
  long previous = 0;
};
const char* const kMemoName = "rack-snmp-set";

int RelayError(int result) {
  switch (result) {
    case racksnmp::kRelayDone:
      return SNMP_ERR_NOERROR;
    case racksnmp::kRelayNotSettable:
      return SNMP_ERR_NOTWRITABLE;
    case racksnmp::kRelayNotRunning:
      return SNMP_ERR_RESOURCEUNAVAILABLE;
    case racksnmp::kRelayFailed:
    default:
      return SNMP_ERR_COMMITFAILED;
  }
}

// net-snmp calls this once per phase of a SET. RESERVE1 checks the varbinds without touching an
// enclosure, ACTION does the switching, and UNDO reverts it when the request fails after that.
// Errors are set on the single request, so the manager learns which varbind was refused.
void HandleSet(netsnmp_agent_request_info* reqinfo, netsnmp_request_info* requests) {
  for (netsnmp_request_info* r = requests; r != nullptr; r = r->next) {
    if (r->processed) continue;
    netsnmp_variable_list* vb = r->requestvb;
    Oid o = ToOid(vb->name, vb->name_length);
    // Rows are found again by their index in every phase: the snapshot may have been
    // read anew in between.
    uint32_t enclosure = SwitchTarget(o);
    switch (reqinfo->mode) {
      case MODE_SET_RESERVE1: {
        const racksnmp::View* view = CurrentView();
        if (view == nullptr) {
          netsnmp_set_request_error(reqinfo, r, SNMP_ERR_RESOURCEUNAVAILABLE);
        } else if (racksnmp::FindExact(*view, o) == nullptr) {
          // A switch state in a row that does not exist would need a new row, hence noCreation;
          // any other unknown identifier is simply not writable.
          netsnmp_set_request_error(reqinfo, r,
                                    enclosure != 0 ? SNMP_ERR_NOCREATION : SNMP_ERR_NOTWRITABLE);
        } else if (enclosure == 0) {
          netsnmp_set_request_error(reqinfo, r, SNMP_ERR_NOTWRITABLE);
        } else if (vb->type != ASN_INTEGER || vb->val_len != sizeof(long)) {
          // net-snmp holds a decoded INTEGER as a long. Testing type and length first is what
          // allows the next branch to read val.integer.
          netsnmp_set_request_error(reqinfo, r, SNMP_ERR_WRONGTYPE);
        } else if (*vb->val.integer != 3 && *vb->val.integer != 4) {
          // Only 3 and 4 get through to ACTION, which makes its cast to int32_t lossless; a 2, for
          // example, ends here.
          netsnmp_set_request_error(reqinfo, r, SNMP_ERR_WRONGVALUE);
        }
        break;
      }
      case MODE_SET_ACTION: {
        // The memo is attached before the relay call, so UNDO finds one even when the switch was
        // refused, with switched still false. net-snmp runs the deleter when it frees the
        // request's data.
        auto* memo = new SetMemo();
        netsnmp_request_add_list_data(r, netsnmp_create_data_list(kMemoName, memo, [](void* p) {
                                        delete static_cast<SetMemo*>(p);
                                      }));
        const racksnmp::View* view = CurrentView();
        // The old state must be looked up before RelaySwitch, because a snapshot read afterwards
        // may already show the new one.
        const racksnmp::Cell* cell = view ? racksnmp::FindExact(*view, o) : nullptr;
        if (cell != nullptr) memo->previous = long(cell->number);
        int result =
            racksnmp::RelaySwitch(racksnmp::SwitchColumn(), enclosure, int32_t(*vb->val.integer));
        ForgetSnapshot();  // the worker publishes the new state after the set
        if (result == racksnmp::kRelayDone) {
          memo->switched = true;
        } else {
          Log(LOG_WARNING, "set of enclosure %u to %ld: the agent answered %d", enclosure,
              *vb->val.integer, result);
          // The error makes net-snmp run UNDO for the whole request. The loop still goes on: if
          // the second of three enclosures in this list fails, the third is switched too, and UNDO
          // then reverts the first and the third.
          netsnmp_set_request_error(reqinfo, r, RelayError(result));
        }
        break;
      }
      case MODE_SET_UNDO: {
        // Another varbind of the request failed: switch this enclosure back.
        auto* memo = static_cast<SetMemo*>(netsnmp_request_get_list_data(r, kMemoName));
        // Nothing is sent for a varbind that never switched or whose old state is not one a SET
        // could have written.
        if (memo != nullptr && memo->switched && (memo->previous == 3 || memo->previous == 4)) {
          racksnmp::RelaySwitch(racksnmp::SwitchColumn(), enclosure, int32_t(memo->previous));
          ForgetSnapshot();
        }
        break;
      }
      default:  // RESERVE2, COMMIT, FREE: nothing is held between phases
        break;
    }
  }
}

int Handler(netsnmp_mib_handler*, netsnmp_handler_registration*,
            netsnmp_agent_request_info* reqinfo, netsnmp_request_info* requests) {
  // Every mode besides GET and GETNEXT goes to HandleSet, which ignores the phases it has no work
  // for.
  if (reqinfo->mode != MODE_GET && reqinfo->mode != MODE_GETNEXT) {
    HandleSet(reqinfo, requests);
    return SNMP_ERR_NOERROR;
  }
  // Fetched once before the loop, so all varbinds of this call are answered from the same snapshot
  // and no cell goes stale between them.
  const racksnmp::View* view = CurrentView();
  for (netsnmp_request_info* r = requests; r != nullptr; r = r->next) {
    if (r->processed) continue;
    netsnmp_variable_list* vb = r->requestvb;
    if (view == nullptr) {
      netsnmp_set_request_error(reqinfo, r, SNMP_ERR_GENERR);
      continue;
    }
    Oid o = ToOid(vb->name, vb->name_length);
    if (reqinfo->mode == MODE_GET) {
      const racksnmp::Cell* cell = racksnmp::FindExact(*view, o);
      if (cell == nullptr) {
        netsnmp_set_request_error(reqinfo, r, SNMP_NOSUCHINSTANCE);
      } else {
        SetValue(vb, *cell);
      }
    } else {
      const racksnmp::Cell* cell = racksnmp::FindNext(*view, o);
      if (cell == nullptr) continue;  // past the module: the agent moves on
      // A GETNEXT answer carries the name of the instance found, so the varbind's name has to be
      // replaced along with its value.
      std::vector<oid> name = ToNetsnmp(cell->oid);
      snmp_set_var_objid(vb, name.data(), name.size());
      SetValue(vb, *cell);
    }
  }
  return SNMP_ERR_NOERROR;
}

// ---- notifications ---------------------------------------------------------------------
racksnmp::TrapFollower g_traps;
// Status of the previous poll, kept so that a lasting failure is logged once instead of at every
// poll.
long g_trapStatus = 0;

// snmpTrapOID.0, then the notification's objects; net-snmp puts sysUpTime.0 first and
// hands the notification to the master, which sends it to its trap sinks.
void SendNotification(const racksnmp::Notification& n) {
  static const oid kSnmpTrapOid[] = {1, 3, 6, 1, 6, 3, 1, 1, 4, 1, 0};
  netsnmp_variable_list* vars = nullptr;
  std::vector<oid> trap = ToNetsnmp(n.trapOid);
  snmp_varlist_add_variable(&vars, kSnmpTrapOid, OID_LENGTH(kSnmpTrapOid), ASN_OBJECT_ID,
                            trap.data(), trap.size() * sizeof(oid));
  for (const racksnmp::Cell& cell : n.values) {
    std::vector<oid> o = ToNetsnmp(cell.oid);
    netsnmp_variable_list* vb =
        snmp_varlist_add_variable(&vars, o.data(), o.size(), ASN_NULL, nullptr, 0);
    if (vb != nullptr) SetValue(vb, cell);
  }
  send_v2trap(vars);
  snmp_free_varbind(vars);
}

// Asks the host whether the data is current; a change to or from current is sent as a
// notification. The first answer is where rack-snmp starts: nothing is sent for it.
void PollFreshness() {
  racksnmp::DataFreshness now = racksnmp::ReadDataFreshness(1000);
  racksnmp::Notification n;
  if (g_freshnessKnown &&
      racksnmp::DataStateNotification(g_freshness.state, now, g_options.enterprise, &n)) {
    SendNotification(n);
  }
  if (!g_freshnessKnown || now.state != g_freshness.state ||
      now.hostRunning != g_freshness.hostRunning ||
      now.lastPublicationMs != g_freshness.lastPublicationMs || now.reason != g_freshness.reason) {
    ForgetSnapshot();  // the scalars of the data's state change with it
  }
  g_freshness = now;
  g_freshnessKnown = true;
}

void PollTraps(unsigned int, void*) {
  PollFreshness();
  std::vector<racksnmp::TrapRecord> fresh;
  long status = g_traps.Poll(&fresh);
  if (status != 0 && status != g_trapStatus) {
    Log(LOG_ERR, "cannot read the event log: status %ld", status);
  }
  g_trapStatus = status;
  if (fresh.empty()) return;
  // The sender's own blade, read once for the records of this poll.
  racksnmp::Snapshot snapshot;
  racksnmp::ReadSnapshot(&snapshot);
  racksnmp::AgentBlade self = racksnmp::AgentBladeOf(snapshot);
  for (const racksnmp::TrapRecord& record : fresh) {
    racksnmp::Notification n;
    if (racksnmp::NotificationFor(record, g_options.enterprise, &n, self)) {
      SendNotification(n);
    } else {
      Log(LOG_WARNING, "trap record 0x%08X has no notification", record.eventId);
    }
  }
}

// ---- options -------------------------------------------------------------------------------
// One table gives the options' parsing and their help.
std::vector<rackcommon::CommandOption> OptionTable(Options* o, bool* help, bool* version) {
  auto text = [](std::string* target) {
    return [target](const std::string& value, std::string*) {
      *target = value;
      return true;
    };
  };
  auto number = [](uint64_t low, uint64_t high, auto* target) {
    return [low, high, target](const std::string& value, std::string* error) {
      uint64_t n = 0;
      if (!rackcommon::ParseWholeNumber(value, low, high, &n)) {
        *error = "takes a whole number from " + std::to_string(low) + " to " +
                 std::to_string(high) + ", not \"" + value + "\"";
        return false;
      }
      *target = static_cast<std::remove_pointer_t<decltype(target)>>(n);
      return true;
    };
  };
  auto flag = [](bool* target) {
    return [target](const std::string&, std::string*) { return *target = true; };
  };
  static const std::string enterpriseHelp =
      "the enterprise number of the module (default " + std::to_string(RACK_SNMP_ENTERPRISE) + ")";
  return {
      {"--root", "DIR", "instance root (sets RACKAGENT_ROOT)", text(&o->root)},
      {"--agentx-socket", "ADDR",
       "the master's AgentX socket (default: net-snmp's default,\n"
       "/var/agentx/master); unix:PATH or tcp:127.0.0.1:PORT",
       text(&o->agentxSocket)},
      {"--library-path", "DIRS",
       "directories searched for librackagent.so (sets\n"
       "RACKAGENT_LIBRARY_PATH); default: ../lib beside the executable",
       text(&o->libraryPath)},
      {"--enterprise", "N", enterpriseHelp.c_str(), number(1, 4294967295u, &o->enterprise)},
      {"--cache-ms", "N", "how long one read of the store serves requests (default 500)",
       number(0, 3600000, &o->cacheMs)},
      {"--ping-interval", "S",
       "seconds between pings of the master; a lost master is\n"
       "reconnected at this pace (default 5)",
       number(1, 3600, &o->pingSeconds)},
      {"--event-poll-ms", "N",
       "how often the event log is read for new trap records, each\n"
       "sent as a notification, and rack-host asked whether the\n"
       "data is current (default 1000)",
       number(10, 3600000, &o->eventPollMs)},
      {"--print-mib", nullptr, "write the MIB module for the enterprise number and exit",
       flag(&o->printMib)},
      {"-h, --help", nullptr, "this text", flag(help)},
      {"--version", nullptr, "the version of this build", flag(version)},
  };
}

// 0 to go on, else the exit status (0 after --help or --version, 2 for a bad option).
int ParseOptions(int argc, char** argv, Options* options, bool* done) {
  bool help = false, version = false;
  std::vector<rackcommon::CommandOption> table = OptionTable(options, &help, &version);
  std::string error;
  if (!rackcommon::ParseCommandLine(table, std::vector<std::string>(argv + 1, argv + argc),
                                    &error)) {
    std::fprintf(stderr, "rack-snmp: %s (see --help)\n", error.c_str());
    return 2;
  }
  if (help) {
    std::printf(
        "usage: rack-snmp [OPTIONS]\n"
        "Serves the rack's data areas to SNMP managers as an AgentX subagent of snmpd.\n"
        "%s",
        rackcommon::CommandOptionsHelp(table, 25).c_str());
  } else if (version) {
    std::printf("rack-snmp %s\n", RACK_SNMP_VERSION);
  }
  *done = help || version;
  return 0;
}

void OnSignal(int) {
  g_stop = 1;
}

}  // namespace

int main(int argc, char** argv) {
  bool done = false;
  if (int status = ParseOptions(argc, argv, &g_options, &done); status != 0 || done) return status;
  if (g_options.printMib) {
    std::fputs(racksnmp::MibText(g_options.enterprise).c_str(), stdout);
    return 0;
  }
  if (!g_options.root.empty()) ::setenv("RACKAGENT_ROOT", g_options.root.c_str(), 1);
  if (!g_options.libraryPath.empty()) {
    ::setenv("RACKAGENT_LIBRARY_PATH", g_options.libraryPath.c_str(), 1);
  }
  std::string root =
      g_options.root.empty()
          ? (std::getenv("RACKAGENT_ROOT") ? std::getenv("RACKAGENT_ROOT") : "/var/lib/rackagent")
          : g_options.root;

  snmp_enable_stderrlog();
  rackcommon::LogToSink(&LogToNetSnmp);
  std::string relayError;
  if (!racksnmp::LoadSetRelay(&relayError)) {
    Log(LOG_WARNING, "SETs will be refused: %s", relayError.c_str());
  }

  // net-snmp keeps state of its own (engine ids, certificates' indexes): in the
  // instance root, never in a directory shared with snmpd. No configuration file is
  // read, so nothing outside the options changes what the subagent does.
  std::string state = root + "/run/snmp";
  ::mkdir((root + "/run").c_str(), 0700);
  ::mkdir(state.c_str(), 0700);
  netsnmp_ds_set_string(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_PERSISTENT_DIR, state.c_str());
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_PERSIST_STATE, 1);
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
  ::setenv("MIBS", "", 1);  // the subagent resolves no names
  netsnmp_ds_set_boolean(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_ROLE, 1);
  if (!g_options.agentxSocket.empty()) {
    netsnmp_ds_set_string(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_X_SOCKET,
                          g_options.agentxSocket.c_str());
  }
  ::signal(SIGPIPE, SIG_IGN);

  if (init_agent("rack-snmp") != 0) {
    Log(LOG_ERR, "cannot start the subagent");
    return 1;
  }
  netsnmp_ds_set_int(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_AGENTX_PING_INTERVAL,
                     int(g_options.pingSeconds));

  std::vector<oid> rootOid = ToNetsnmp(racksnmp::ModuleRoot(g_options.enterprise));
  netsnmp_handler_registration* registration = netsnmp_create_handler_registration(
      "rackAgentMIB", Handler, rootOid.data(), rootOid.size(), HANDLER_CAN_RWRITE);
  if (registration == nullptr || netsnmp_register_handler(registration) != MIB_REGISTERED_OK) {
    Log(LOG_ERR, "cannot register the module's subtree");
    return 1;
  }
  init_snmp("rack-snmp");
  PollFreshness();
  if (long status = g_traps.Start(); status != 0) {
    Log(LOG_ERR, "cannot read the event log: status %ld", status);
  }
  struct timeval every = {g_options.eventPollMs / 1000, (g_options.eventPollMs % 1000) * 1000};
  snmp_alarm_register_hr(every, SA_REPEAT, PollTraps, nullptr);

  struct sigaction action = {};
  action.sa_handler = OnSignal;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  Log(LOG_INFO, "rack-snmp serving enterprise %u from %s", g_options.enterprise, root.c_str());
  while (!g_stop) agent_check_and_process(1);
  snmp_shutdown("rack-snmp");
  return 0;
}
