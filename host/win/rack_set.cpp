// rack-set.exe: one SNMP set through the agent, from a process of its own, as the SNMP
// side of the host asks: loads rackagent.dll (the same file as the host's, so the same
// shared section "rckData") and calls SubServiceSetData.
//
//   rack-set.exe ENCLOSURE on|off|N [FIRST-SUBIDENTIFIER]
//
// ENCLOSURE is the set's third sub-identifier (1 the agent's own enclosure, 2 and 3 the
// power enclosures); on and off are the values 3 and 4, N any other integer; the first
// sub-identifier is 23 unless given. Prints "result R" and exits with R: 0 done, 1 not
// settable, 2 refused or failed, 3 the agent is not running; 4 when it could not ask.
#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "rackagent.h"

namespace {

bool ParseNumber(const char* text, long* out) {
  char* end = nullptr;
  errno = 0;
  long value = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != 0) return false;
  *out = value;
  return true;
}

int Usage() {
  std::fprintf(stderr, "usage: rack-set.exe ENCLOSURE on|off|N [FIRST-SUBIDENTIFIER]\n");
  return 4;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) return Usage();
  long target = 0, value = 0, first = SET_OBJECT_ID;
  if (!ParseNumber(argv[1], &target)) return Usage();
  if (std::strcmp(argv[2], "on") == 0)
    value = SET_VALUE_ON;
  else if (std::strcmp(argv[2], "off") == 0)
    value = SET_VALUE_OFF;
  else if (!ParseNumber(argv[2], &value))
    return Usage();
  if (argc == 4 && !ParseNumber(argv[3], &first)) return Usage();

  HMODULE agent = LoadLibraryA("rackagent.dll");
  if (agent == nullptr) {
    std::fprintf(stderr, "rack-set: cannot load rackagent.dll (error %lu)\n", GetLastError());
    return 4;
  }
  auto setData = reinterpret_cast<SubServiceSetDataProc>(
      reinterpret_cast<void*>(GetProcAddress(agent, SUB_SERVICE_SET_DATA_NAME)));
  if (setData == nullptr) {
    std::fprintf(stderr, "rack-set: rackagent.dll does not export %s\n", SUB_SERVICE_SET_DATA_NAME);
    return 4;
  }
  UINT ids[3] = {UINT(first), 1, UINT(target)};
  AsnObjectIdentifier oid = {3, ids};
  AsnAny any;
  std::memset(&any, 0, sizeof any);
  any.asnType = ASN_INTEGER;
  any.asnValue.number = AsnInteger32(value);
  DWORD result = setData(SET_REQUEST_CODE_FIRST, &oid, &any);
  std::printf("result %lu\n", result);
  return int(result);
}
