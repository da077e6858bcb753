// rackctl set ENCLOSURE on|off: switches an enclosure through the agent's own entry.
// rackctl loads librackagent.so like any requester and calls SubServiceSetData in its
// own process, which hands the request to the worker of the running agent. ENCLOSURE is
// the number or the name that `rackctl show` prints for the enclosure. The exit status
// is the agent's result (0 done, 1 not settable, 2 refused or failed, 3 not running);
// bad arguments exit with 2, as for every verb, and rackctl's own failures (lookup,
// loading the agent, a root of another user) with 4.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agent_library.h"
#include "inventory.h"
#include "rack_platform.h"
#include "rack_platform_test.h"
#include "rackagent.h"
#include "rackctl.h"

namespace {

constexpr int kOwnFailure = 4;
// The second sub-identifier is not looked at by the agent; 1 names the on/off attribute.
constexpr UINT kOnOffAttribute = 1;

int OwnFailure(const std::string& message) {
  std::fprintf(stderr, "rackctl: %s\n", message.c_str());
  return kOwnFailure;
}

// The agent is looked for where rack-snmp looks for it: on RACKAGENT_LIBRARY_PATH, else
// in ../lib beside the executable; LoadLibraryA takes the first file found.
void DefaultLibraryPath() {
  const char* set = std::getenv("RACKAGENT_LIBRARY_PATH");
  if (set != nullptr && *set != 0) return;
  ::setenv("RACKAGENT_LIBRARY_PATH", rackagentlib::LibDirBesideExecutable().c_str(), 1);
}

// A decimal enclosure number without sign or junk.
bool ParseNumber(const std::string& text, UINT* number) {
  if (text.empty() || text.size() > 9) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  *number = static_cast<UINT>(std::strtoul(text.c_str(), nullptr, 10));
  return true;
}

// The enclosure number of a name as `rackctl show` prints it (its list name).
int LookUpEnclosure(const std::string& name, UINT* number) {
  rackinv::Inventory inventory;
  std::string error;
  if (rackinv::ReadInventory(&inventory, &error) != ERROR_SUCCESS)
    return OwnFailure(error + " (is the agent publishing in this root?)");
  std::vector<UINT> found;
  for (const auto& record : inventory.tables["CommonEnclosure"]) {
    if (record.value("listName", std::string()) == name)
      found.push_back(static_cast<UINT>(record.value("enclosureIndex", 0)));
  }
  if (found.empty())
    return OwnFailure("no enclosure named \"" + name + "\" is published (see rackctl show)");
  if (found.size() > 1)
    return OwnFailure("more than one enclosure is named \"" + name + "\"; give its number");
  *number = found[0];
  return 0;
}

const char* ResultText(DWORD result) {
  switch (result) {
    case SET_RESULT_DONE:
      return "done";
    case SET_RESULT_NOT_SETTABLE:
      return "refused: not the settable object";
    case SET_RESULT_FAILED:
      return "failed: the agent refused the request or the enclosure did not take the write";
    case SET_RESULT_NOT_RUNNING:
      return "failed: the agent is not running";
    default:
      return "unknown result";
  }
}

int RunSet(const std::vector<std::string>& args) {
  if (args.size() != 2) return rackctl::UsageError("set: expected ENCLOSURE on|off");
  AsnInteger32 value = 0;
  if (args[1] == "on") {
    value = SET_VALUE_ON;
  } else if (args[1] == "off") {
    value = SET_VALUE_OFF;
  } else {
    return rackctl::UsageError("set: the state is on or off, not \"" + args[1] + "\"");
  }
  std::string root = rackplat::InstanceRoot();
  struct stat st;
  if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return OwnFailure("no instance root at " + root);

  // The agent's shared section is its user's: another user's set would reach no agent.
  if (std::string other = rackctl::OtherUsersRoot("set", args); !other.empty())
    return OwnFailure(other);

  UINT enclosure = 0;
  if (!ParseNumber(args[0], &enclosure)) {
    int status = LookUpEnclosure(args[0], &enclosure);
    if (status != 0) return status;
  }

  DefaultLibraryPath();
  HMODULE agent = LoadLibraryA("rackagent.dll");
  if (agent == nullptr)
    return OwnFailure("cannot load the agent library (error " + std::to_string(GetLastError()) +
                      ")");
  // Through void (*)(void): FARPROC stands for every signature, as on Windows.
  auto setData = reinterpret_cast<SubServiceSetDataProc>(
      reinterpret_cast<void (*)(void)>(GetProcAddress(agent, SUB_SERVICE_SET_DATA_NAME)));
  if (setData == nullptr)
    return OwnFailure("the agent library has no SubServiceSetData (error " +
                      std::to_string(GetLastError()) + ")");
  UINT ids[3] = {SET_OBJECT_ID, kOnOffAttribute, enclosure};
  AsnObjectIdentifier object{3, ids};
  AsnAny any{};
  any.asnType = ASN_INTEGER;
  any.asnValue.number = value;
  DWORD result = setData(SET_REQUEST_CODE_FIRST, &object, &any);
  // The library stays loaded: its shared section is unmapped at exit.
  if (result == 0) {
    std::printf("enclosure %u switched %s\n", enclosure, args[1].c_str());
  } else {
    std::printf("enclosure %u not switched %s: %s (result %u)\n", enclosure, args[1].c_str(),
                ResultText(result), result);
  }
  return result <= SET_RESULT_NOT_RUNNING ? static_cast<int>(result) : kOwnFailure;
}

}  // namespace

RACKCTL_VERB("set",
             "ENCLOSURE on|off  switch an enclosure (number or name as show prints it) "
             "through the running agent; exit status 0 done, 1 not settable, 2 failed or bad "
             "arguments, 3 not running, 4 rackctl could not ask",
             RunSet);
