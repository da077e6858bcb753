// Calls the agent's SubServiceSetData with the Windows SNMP API's structures.
#include "set_relay_client.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "rack_mib.h"
#include "rack_platform.h"
#include "rackagent.h"

namespace racksnmp {
namespace {

SubServiceSetDataProc g_setData = nullptr;

std::string ExecutableDir() {
  char path[4096];
  ssize_t n = ::readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (n <= 0) return ".";
  path[n] = 0;
  std::string text(path);
  size_t slash = text.rfind('/');
  return slash == std::string::npos ? "." : text.substr(0, slash);
}

}  // namespace

bool LoadSetRelay(std::string* error) {
  std::vector<std::string> candidates;
  const char* path = std::getenv("RACKAGENT_LIBRARY_PATH");
  if (path != nullptr && *path != 0) {
    std::string list(path);
    size_t start = 0;
    for (;;) {
      size_t colon = list.find(':', start);
      std::string dir = list.substr(start, colon == std::string::npos ? colon : colon - start);
      if (!dir.empty()) candidates.push_back(dir + "/librackagent.so");
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
  } else {
    candidates.push_back(ExecutableDir() + "/../lib/librackagent.so");
  }
  std::string tried;
  for (const std::string& file : candidates) {
    void* agent = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (agent == nullptr) {
      tried += std::string(tried.empty() ? "" : "; ") + ::dlerror();
      continue;
    }
    g_setData = reinterpret_cast<SubServiceSetDataProc>(::dlsym(agent, SUB_SERVICE_SET_DATA_NAME));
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
  AsnObjectIdentifier oid = {3, ids};
  AsnAny any = {};
  any.asnType = ASN_INTEGER;
  any.asnValue.number = value;
  return int(g_setData(SET_REQUEST_CODE_FIRST, &oid, &any));
}

}  // namespace racksnmp
