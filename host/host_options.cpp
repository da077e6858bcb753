// Parsing of rack-host's options, from one table that also gives their help.
#include "host_options.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "command_line.h"
#include "log.h"
#include "rack_version.h"

namespace rackhost {
namespace {

using rackcommon::CommandOption;

#ifndef _WIN32
bool ParseScale(const std::string& text, double* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  double value = std::strtod(text.c_str(), &end);
  if (errno != 0 || end == nullptr || *end != 0 || !std::isfinite(value) || value <= 0)
    return false;
  *out = value;
  return true;
}
#endif

std::vector<CommandOption> Table(Options* o) {
  auto text = [](std::optional<std::string>* target) {
    return [target](const std::string& value, std::string* error) {
      if (value.empty()) {
        *error = "needs a non-empty value";
        return false;
      }
      *target = value;
      return true;
    };
  };
  auto flag = [](bool* target) {
    return [target](const std::string&, std::string*) { return *target = true; };
  };
  // The Windows host has no instance root, clock scale or clock record: those belong to
  // our POSIX platform layer, and the registry and the named objects are the system's.
  return {
#ifndef _WIN32
      {"--root", "DIR", "instance root (RACKAGENT_ROOT)", text(&o->root)},
#endif
      {"--rack", "FILE", "rack description for the simulator (RACKAGENT_RACK)", text(&o->rack)},
#ifdef _WIN32
      {"--library-path", "DIRS",
       "';'-separated directories searched first for rackagent.dll\n"
       "and the bus library",
       text(&o->libraryPath)},
#else
      {"--library-path", "DIRS",
       "colon-separated directories searched for librackagent.so\n"
       "and the bus library (RACKAGENT_LIBRARY_PATH)",
       text(&o->libraryPath)},
      {"--time-scale", "X", "multiply every finite sleep and wait by X > 0",
       [o](const std::string& value, std::string* error) {
         double scale = 0;
         if (!ParseScale(value, &scale)) {
           *error = "needs a number above 0, not \"" + value + "\"";
           return false;
         }
         o->timeScale = scale;
         return true;
       }},
      {"--timeout-ms", "N", "write \"Timeout\" = N (REG_DWORD) to the configuration key",
       [o](const std::string& value, std::string* error) {
         uint64_t timeout = 0;
         if (!rackcommon::ParseWholeNumber(value, 0, 0xFFFFFFFFull, &timeout)) {
           *error =
               "needs a whole number of milliseconds from 0 to 4294967295, not \"" + value + "\"";
           return false;
         }
         o->timeoutMs = static_cast<uint32_t>(timeout);
         return true;
       }},
      {"--clock-record", "FILE", nullptr, text(&o->clockRecord)},
      {"--once", nullptr,
       "start, run, poll once, pause, stop, then exit: 0 when the\n"
       "poll published, 3 when the agent ran but nothing could\n"
       "be polled, 1 on failure, 128+N when stopped by signal N",
       flag(&o->once)},
      {"--foreground", nullptr, "stay in the foreground and log to stderr", flag(&o->foreground)},
#endif
#ifdef _WIN32
      {"--event-record", "FILE", nullptr, text(&o->eventRecord)},
      {"--once", nullptr,
       "start, run, poll once, pause, stop, then exit: 0 when the\n"
       "agent did all of it, 1 on failure",
       flag(&o->once)},
      {"--foreground", nullptr, "accepted; this console host always runs in the foreground",
       flag(&o->foreground)},
#endif
      {"-h, --help", nullptr, "this text (also: rack-host help)", flag(&o->help)},
      {"--version", nullptr, "the version of this build", flag(&o->version)},
  };
}

}  // namespace

const char* UsageText() {
  static Options unused;
  static const std::string text =
      "usage: rack-host [OPTIONS]\n" + rackcommon::CommandOptionsHelp(Table(&unused), 24) +
      "\n"
#ifdef _WIN32
      "Without --once it polls until Ctrl-C, Ctrl-Break or the console's close.\n";
#else
      "Signals: SIGTERM and SIGINT stop the agent and exit; SIGHUP polls now.\n"
      "rackctl talks to a running rack-host; see rack-host(8) and rackctl(1).\n";
#endif
  return text.c_str();
}

bool ParseOptions(const std::vector<std::string>& args, Options* options, std::string* error) {
  // "rack-host help", as the other programs of the system take it.
  if (args.size() == 1 && args[0] == "help") {
    options->help = true;
    return true;
  }
  return rackcommon::ParseCommandLine(Table(options), args, error);
}

int HostMain(int argc, char** argv, int (*run)(const Options& options)) {
  rackcommon::SetLogProgram("rack-host");
  Options options;
  std::string error;
  if (!ParseOptions(std::vector<std::string>(argv + 1, argv + argc), &options, &error)) {
    std::fprintf(stderr, "rack-host: %s\n%s", error.c_str(), UsageText());
    return 2;
  }
  if (options.help) {
    std::fputs(UsageText(), stdout);
    return 0;
  }
  if (options.version) {
    std::printf("rack-host %s\n", RACKAGENT_VERSION);
    return 0;
  }
  return run(options);
}

}  // namespace rackhost
