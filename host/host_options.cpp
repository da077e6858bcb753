// Parsing of rack-host's options: "--name value" or "--name=value".
#include "host_options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace rackhost {
namespace {

// Accepts decimal digits only. The character check comes first because strtoull itself would take
// leading blanks and a sign, and would wrap "-1" to a huge value. *out is written only on success.
bool ParseDword(const std::string& text, uint32_t* out) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  errno = 0;
  unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
  // Two limits apply: errno catches numbers too long for 64 bits, the comparison those that fit
  // there but not in a DWORD. 4294967295 passes, 4294967296 does not.
  if (errno != 0 || value > 0xFFFFFFFFull) return false;
  *out = static_cast<uint32_t>(value);
  return true;
}

// Takes whatever strtod reads, so "0.5" and "1e-3" both work, but the whole text must be consumed:
// "2x" stops at the x and fails. strtod also accepts "inf" and "nan", hence the isfinite test.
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

}  // namespace

// Ends with a newline because main prints it as it stands, to stdout for help and to stderr below
// a parse error.
const char* UsageText() {
  return "usage: rack-host [OPTIONS]\n"
         "  --root DIR            instance root (RACKAGENT_ROOT)\n"
         "  --rack FILE           rack description for the simulator (RACKAGENT_RACK)\n"
         "  --library-path DIRS   colon-separated directories searched for librackagent.so\n"
         "                        and the bus library (RACKAGENT_LIBRARY_PATH)\n"
         "  --time-scale X        multiply every finite sleep and wait by X > 0\n"
         "  --timeout-ms N        write \"Timeout\" = N (REG_DWORD) to the configuration key\n"
         "  --once                start, run, poll once, pause, stop, then exit: 0 when the\n"
         "                        poll published, 3 when the agent ran but nothing could\n"
         "                        be polled, 1 on failure, 128+N when stopped by signal N\n"
         "  --foreground          stay in the foreground and log to stderr\n"
         "  -h, --help            this text (also: rack-host help)\n"
         "  --version             the version of this build\n"
         "\n"
         "Signals: SIGTERM and SIGINT stop the agent and exit; SIGHUP polls now.\n"
         "rackctl talks to a running rack-host; see rack-host(8) and rackctl(1).\n";
}

// Reads the arguments from left to right and stops at the first bad one, with *error set; options
// stored before it stay in *options. A repeated option overwrites the earlier value. --help and
// --version do not end the parse, so a bad argument after them still fails.
bool ParseOptions(const std::vector<std::string>& args, Options* options, std::string* error) {
  // "rack-host help", as the other programs of the system take it.
  if (args.size() == 1 && args[0] == "help") {
    options->help = true;
    return true;
  }
  for (size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    // Engaged but empty for "--root=", unset for "--root": only the latter takes its value from
    // the next argument.
    std::optional<std::string> inlineValue;
    size_t equals = name.find('=');
    // Splits at the first '=', so "--root=/a=b" gives the name "--root" and the value "/a=b".
    // "-h=x" is not split and ends as an unknown option.
    if (name.rfind("--", 0) == 0 && equals != std::string::npos) {
      inlineValue = name.substr(equals + 1);
      name = name.substr(0, equals);
    }
    auto flag = [&](bool* target) {
      if (inlineValue) {
        *error = name + " takes no value";
        return false;
      }
      *target = true;
      return true;
    };
    // Advancing i here, captured by reference, keeps the loop from reading the value as an option.
    // The next argument is taken even when it begins with "--".
    auto value = [&](std::string* out) {
      if (inlineValue) {
        *out = *inlineValue;
        return true;
      }
      if (i + 1 >= args.size()) {
        *error = name + " needs a value";
        return false;
      }
      *out = args[++i];
      return true;
    };
    std::string text;
    if (name == "--once") {
      if (!flag(&options->once)) return false;
    } else if (name == "--foreground") {
      if (!flag(&options->foreground)) return false;
    } else if (name == "--help" || name == "-h") {
      if (!flag(&options->help)) return false;
    } else if (name == "--version") {
      if (!flag(&options->version)) return false;
    } else if (name == "--root" || name == "--rack" || name == "--library-path" ||
               name == "--clock-record") {
      if (!value(&text)) return false;
      if (text.empty()) {
        *error = name + " needs a non-empty value";
        return false;
      }
      if (name == "--root") options->root = text;
      if (name == "--rack") options->rack = text;
      if (name == "--library-path") options->libraryPath = text;
      if (name == "--clock-record") options->clockRecord = text;
    } else if (name == "--time-scale") {
      double scale = 0;
      if (!value(&text)) return false;
      if (!ParseScale(text, &scale)) {
        *error = "--time-scale needs a number above 0, not \"" + text + "\"";
        return false;
      }
      options->timeScale = scale;
    } else if (name == "--timeout-ms") {
      uint32_t timeout = 0;
      if (!value(&text)) return false;
      if (!ParseDword(text, &timeout)) {
        *error = "--timeout-ms needs a whole number of milliseconds from 0 to 4294967295, not \"" +
                 text + "\"";
        return false;
      }
      // An explicit 0 still counts as given, and PrepareConfigKey writes it; without the option a
      // stored timeout is left alone.
      options->timeoutMs = timeout;
    } else {
      *error = "unknown option " + args[i];
      return false;
    }
  }
  return true;
}

}  // namespace rackhost
