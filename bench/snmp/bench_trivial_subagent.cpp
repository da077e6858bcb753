// The AgentX floor for rack-snmp's benchmark: a subagent that reads the published cells
// once at start (under its own enterprise number) and then serves GET and GETNEXT from
// that sorted list, with nothing else to do per request.
// clang-format off
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>
// clang-format on
#include <signal.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "rack_mib.h"
#include "rack_view.h"

namespace {

// Filled once in main before Handler is registered and only read after that, so requests need no
// lock and no refresh.
racksnmp::View g_view;
volatile sig_atomic_t g_stop = 0;

// Answers each varbind of a request in turn. HANDLER_CAN_RONLY lets only GET and GETNEXT through,
// so every mode other than MODE_GET is handled as GETNEXT.
int Handler(netsnmp_mib_handler*, netsnmp_handler_registration*,
            netsnmp_agent_request_info* reqinfo, netsnmp_request_info* requests) {
  for (netsnmp_request_info* r = requests; r != nullptr; r = r->next) {
    netsnmp_variable_list* vb = r->requestvb;
    racksnmp::Oid o(vb->name, vb->name + vb->name_length);
    const racksnmp::Cell* cell =
        reqinfo->mode == MODE_GET ? racksnmp::FindExact(g_view, o) : racksnmp::FindNext(g_view, o);
    // A GET without a cell gets noSuchInstance for that varbind alone. A GETNEXT past the last
    // cell leaves its varbind untouched, which tells net-snmp to go on to the next registered
    // subtree.
    if (cell == nullptr) {
      if (reqinfo->mode == MODE_GET) netsnmp_set_request_error(reqinfo, r, SNMP_NOSUCHINSTANCE);
      continue;
    }
    // GETNEXT must also return the name of the cell it found; for GET the varbind already holds
    // it.
    if (reqinfo->mode != MODE_GET) {
      std::vector<oid> name(cell->oid.begin(), cell->oid.end());
      snmp_set_var_objid(vb, name.data(), name.size());
    }
    if (cell->type == racksnmp::CellType::Octets) {
      snmp_set_var_typed_value(vb, ASN_OCTET_STR, cell->bytes.data(), cell->bytes.size());
    } else {
      // net-snmp keeps integer and gauge values in a long, so the size passed has to be that of a
      // long.
      long v = long(cell->number);
      snmp_set_var_typed_value(
          vb, cell->type == racksnmp::CellType::Unsigned ? ASN_GAUGE : ASN_INTEGER, &v, sizeof(v));
    }
  }
  return SNMP_ERR_NOERROR;
}

void OnSignal(int) {
  g_stop = 1;
}

}  // namespace

// bench-snmp-trivial ROOT AGENTX-SOCKET ENTERPRISE
int main(int argc, char** argv) {
  if (argc != 4) return 2;
  ::setenv("RACKAGENT_ROOT", argv[1], 1);
  uint32_t enterprise = uint32_t(std::strtoul(argv[3], nullptr, 10));
  racksnmp::Snapshot snapshot;
  if (racksnmp::ReadSnapshot(&snapshot) != 0) return 1;
  // As rack-snmp serves it without a host: the data's state unknown.
  racksnmp::DataFreshness none;
  g_view = racksnmp::BuildView(snapshot, enterprise, &none);

  std::string state = std::string(argv[1]) + "/run/snmp";
  netsnmp_ds_set_string(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_PERSISTENT_DIR, state.c_str());
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_PERSIST_STATE, 1);
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
  ::setenv("MIBS", "", 1);
  netsnmp_ds_set_boolean(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_ROLE, 1);
  netsnmp_ds_set_string(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_X_SOCKET, argv[2]);
  ::signal(SIGPIPE, SIG_IGN);
  snmp_enable_stderrlog();
  if (init_agent("bench-snmp-trivial") != 0) return 1;
  racksnmp::Oid root = racksnmp::ModuleRoot(enterprise);
  std::vector<oid> rootOid(root.begin(), root.end());
  netsnmp_register_handler(netsnmp_create_handler_registration("trivial", Handler, rootOid.data(),
                                                               rootOid.size(), HANDLER_CAN_RONLY));
  init_snmp("bench-snmp-trivial");
  struct sigaction action = {};
  action.sa_handler = OnSignal;
  sigaction(SIGTERM, &action, nullptr);
  while (!g_stop) agent_check_and_process(1);
  snmp_shutdown("bench-snmp-trivial");
  return 0;
}
