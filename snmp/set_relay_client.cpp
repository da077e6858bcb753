// Calls the agent's SubServiceSetData with the Windows SNMP API's structures.
#include "set_relay_client.h"

#include <dlfcn.h>

#include "agent_library.h"
#include "rack_mib.h"
#include "rack_platform.h"
#include "rackagent.h"

namespace racksnmp {
namespace {

// Null until LoadSetRelay finds the export; RelaySwitch answers kRelayUnavailable while it is
// null.
SubServiceSetDataProc g_setData = nullptr;

}  // namespace

bool LoadSetRelay(std::string* error) {
  std::string tried;
  // A file that does not load is passed over for the next.
  for (const std::string& file :
       rackagentlib::AgentLibraryFiles(rackagentlib::BesideExecutable::WithoutPath)) {
    // RTLD_NOW makes unresolved functions fail here, where the next file can still be tried,
    // rather than at the first call.
    void* agent = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (agent == nullptr) {
      tried += std::string(tried.empty() ? "" : "; ") + ::dlerror();
      continue;
    }
    g_setData = reinterpret_cast<SubServiceSetDataProc>(::dlsym(agent, SUB_SERVICE_SET_DATA_NAME));
    // The handle is not closed, since g_setData points into the library. A file that loads but
    // lacks the export ends the search.
    if (g_setData != nullptr) return true;
    *error = file + " does not export SubServiceSetData";
    return false;
  }
  *error = "cannot load librackagent.so: " + (tried.empty() ? "no directory to search" : tried);
  return false;
}

int RelaySwitch(uint32_t column, uint32_t enclosure, int32_t value) {
  if (g_setData == nullptr) return kRelayUnavailable;
  UINT ids[3] = {SET_OBJECT_ID, column, enclosure};
  // The identifier only points at ids, so the array must outlive the call below.
  AsnObjectIdentifier oid = {3, ids};
  AsnAny any = {};
  any.asnType = ASN_INTEGER;
  any.asnValue.number = value;
  return int(g_setData(SET_REQUEST_CODE_FIRST, &oid, &any));
}

}  // namespace racksnmp
