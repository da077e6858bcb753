// rack-host.exe: the console host of the Windows build. It loads rackagent.dll, hands it
// the configuration key with control code 1, starts polling with code 2 and asks for a
// first poll at once with code 5 (there is no clock scale here to shorten the agent's
// random first wait). With --once it then pauses (3) and stops (4) and exits; otherwise it
// runs until Ctrl-C, Ctrl-Break or the console's close, then stops the same way.
//
// The options and the configuration key are the Linux host's (host_options.h,
// host_config.h). What has no place here is not an option of it: the instance root (the
// registry and the named objects are the system's), the clock scale and its record, which
// belong to our POSIX platform layer. --library-path separates directories with ';'.
// --event-record FILE (a test aid) appends each event-log record the agent and the
// utility library write to FILE (event_record.h).
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "event_record.h"
#include "host_config.h"
#include "host_log.h"
#include "host_options.h"
#include "rackagent.h"

namespace rackhost {
namespace {

HANDLE g_stop = nullptr;  // set by the console's control handler

BOOL WINAPI OnConsoleControl(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      SetEvent(g_stop);
      return TRUE;
    default:
      return FALSE;
  }
}

std::vector<std::string> SplitPath(const std::string& path) {
  std::vector<std::string> dirs;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(';', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) dirs.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return dirs;
}

// rackagent.dll from the first directory of the library path that holds one (its own
// imports, the utility library, are then looked for beside it first), else the one beside
// the executable. The bus library is looked for in the path's directories too.
HMODULE LoadAgent(const std::vector<std::string>& dirs, std::string* error) {
  for (const std::string& dir : dirs) {
    std::string file = dir + "\\rackagent.dll";
    if (GetFileAttributesA(file.c_str()) == INVALID_FILE_ATTRIBUTES) continue;
    SetDllDirectoryA(dir.c_str());
    HMODULE module = LoadLibraryExA(file.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (module == nullptr)
      *error = "cannot load " + file + " (error " + std::to_string(GetLastError()) + ")";
    return module;
  }
  if (!dirs.empty()) SetDllDirectoryA(dirs.front().c_str());
  HMODULE module = LoadLibraryA("rackagent.dll");
  if (module == nullptr)
    *error = "rackagent.dll not found (error " + std::to_string(GetLastError()) +
             "; looked in the library path and beside rack-host.exe)";
  return module;
}

DWORD Control(SubServiceControlProc control, DWORD code) {
  DWORD status = control(code, nullptr);
  if (status != 0)
    Log(LOG_WARNING, "control code %u returned %s", (unsigned)code, DescribeStatus(status).c_str());
  return status;
}

int Run(const Options& options) {
  if (options.rack) _putenv(("RACKAGENT_RACK=" + *options.rack).c_str());
  std::vector<std::string> dirs;
  if (options.libraryPath) dirs = SplitPath(*options.libraryPath);

  // One host per machine, as one per instance root elsewhere.
  HANDLE instance = CreateEventA(nullptr, TRUE, FALSE, "Local\\RackHostInstance");
  if (instance == nullptr || GetLastError() == ERROR_ALREADY_EXISTS) {
    Log(LOG_ERR, "another rack-host already runs on this machine");
    return 1;
  }

  HKEY config = nullptr;
  bool created = false;
  std::string message;
  if (!PrepareConfigKey(options.timeoutMs, &config, &created, &message)) {
    Log(LOG_ERR, "%s", message.c_str());
    return 1;
  }
  if (created) {
    Log(LOG_NOTICE, "created the configuration key %s with %s\\%s = %u", kConfigKeyDisplay,
        kAgentSubkey, kTimeoutValue, (unsigned)options.timeoutMs.value_or(kFirstRunTimeoutMs));
  }

  HMODULE agent = LoadAgent(dirs, &message);
  if (agent == nullptr) {
    RegCloseKey(config);
    Log(LOG_ERR, "%s", message.c_str());
    return 1;
  }
  auto control = reinterpret_cast<SubServiceControlProc>(
      reinterpret_cast<void*>(GetProcAddress(agent, SUB_SERVICE_CONTROL_NAME)));
  if (control == nullptr) {
    RegCloseKey(config);
    Log(LOG_ERR, "rackagent.dll does not export %s", SUB_SERVICE_CONTROL_NAME);
    return 1;
  }
  if (options.eventRecord) {
    std::vector<HMODULE> modules = {agent};
    if (HMODULE utility = GetModuleHandleA("ovsrvutl.dll")) modules.push_back(utility);
    if (!RecordEventLog(*options.eventRecord, modules, &message)) {
      RegCloseKey(config);
      Log(LOG_ERR, "%s", message.c_str());
      return 1;
    }
  }

  g_stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  SetConsoleCtrlHandler(OnConsoleControl, TRUE);

  DWORD status = control(CONTROL_START, &config);
  RegCloseKey(config);
  if (status != 0) {
    Log(LOG_ERR, "the agent did not start (status %s): %s", DescribeStatus(status).c_str(),
        DescribeStartFailure(status).c_str());
    return 1;
  }
  Log(LOG_INFO, "agent started");
  int exitStatus = 0;
  status = Control(control, CONTROL_RUN);
  if (status == 0) status = Control(control, CONTROL_REFRESH);
  if (status != 0) {
    Log(LOG_ERR, "the agent did not start polling (status %s)", DescribeStatus(status).c_str());
    exitStatus = 1;
  } else if (!options.once) {
    Log(LOG_INFO, "polling; Ctrl-C stops");
    WaitForSingleObject(g_stop, INFINITE);
    Log(LOG_NOTICE, "stopping");
  }
  DWORD pause = Control(control, CONTROL_PAUSE);
  DWORD stop = Control(control, CONTROL_STOP);
  if (pause != 0 || stop != 0) {
    Log(LOG_ERR, "the agent did not stop cleanly (pause %s, stop %s)",
        DescribeStatus(pause).c_str(), DescribeStatus(stop).c_str());
    exitStatus = 1;
  }
  if (exitStatus == 0) Log(LOG_INFO, "stopped");
  return exitStatus;
}

}  // namespace
}  // namespace rackhost

int main(int argc, char** argv) {
  return rackhost::HostMain(argc, argv, rackhost::Run);
}
