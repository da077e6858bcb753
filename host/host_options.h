// rack-host's command line.
#ifndef RACK_HOST_OPTIONS_H
#define RACK_HOST_OPTIONS_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace rackhost {

struct Options {
  std::optional<std::string> root;         // --root: RACKAGENT_ROOT
  std::optional<std::string> rack;         // --rack: RACKAGENT_RACK
  std::optional<std::string> libraryPath;  // --library-path: RACKAGENT_LIBRARY_PATH
  std::optional<double> timeScale;         // --time-scale: RACKAGENT_TIME_SCALE
  std::optional<uint32_t> timeoutMs;       // --timeout-ms: written as "Timeout"
  std::optional<std::string> clockRecord;  // --clock-record: file for the clock's record
  std::optional<std::string> eventRecord;  // --event-record (Windows): file of the reports
  bool once = false;
  bool foreground = false;
  bool help = false;
  bool version = false;
};

// Parses argv[1..]; false with a message for an unknown option, a missing or bad value.
bool ParseOptions(const std::vector<std::string>& args, Options* options, std::string* error);

// main() of both hosts: parses argv, answers --help and --version, else calls run.
int HostMain(int argc, char** argv, int (*run)(const Options& options));

// The user's help; the test aids (--clock-record, --event-record) are in rack-host(8) only.
const char* UsageText();

}  // namespace rackhost

#endif
