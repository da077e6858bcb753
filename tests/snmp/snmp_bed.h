// The SNMP tests' helpers around the bed of real programs (snmpd_bed.h): children of the
// test, rackctl, and the client tools' output read back.
#ifndef RACK_TEST_SNMP_BED_H
#define RACK_TEST_SNMP_BED_H

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "rack_mib.h"
#include "snmpd_bed.h"
#include "test_support.h"

namespace snmptest {

// Conditions here often ask snmpd: polled every 20 ms.
inline bool WaitFor(const std::function<bool()>& condition, int limitMs = 20000) {
  return racktest::WaitFor(condition, limitMs, 20);
}

using racktest::ReadFile;

// A child that runs while the test talks to it; its output is appended to a file.
struct Child : racktest::ChildProcess {
  Child() = default;
  Child(std::vector<std::string> args, const std::vector<std::string>& env, std::string log)
      : ChildProcess(args, env, std::move(log), true) {}
};

// rackctl on the root; its exit status, its output in *output.
inline int Rackctl(const std::string& root, std::vector<std::string> args, std::string* output) {
  args.insert(args.begin(), {racktest::BinDir() + "/rackctl", "--root", root});
  return racktest::RunProcess(args, {}, 60000, output);
}

using racktest::FreeUdpPort;
using racktest::IsSocket;
using racktest::SnmpBed;

// An object identifier as the client tools print it with -On.
inline std::string OidText(const racksnmp::Oid& oid) {
  std::string text;
  for (uint32_t arc : oid) text += "." + std::to_string(arc);
  return text;
}

// One value of a walk printed with -On -Oq -Ox -Oe: an integer, or bytes.
struct WalkValue {
  bool isBytes = false;
  long long number = 0;
  std::string bytes;
};

// Parses `snmpwalk -On -Oq -Ox -Oe` output: ".1.3.6... 42" or ".1.3.6... "41 42 "",
// hex strings running over several lines.
inline std::map<std::string, WalkValue> ParseWalk(const std::string& text) {
  std::map<std::string, WalkValue> values;
  std::istringstream in(text);
  std::string line;
  std::string pendingOid;
  std::string pendingHex;
  bool inString = false;
  auto finish = [&] {
    WalkValue v;
    v.isBytes = true;
    std::istringstream hex(pendingHex);
    std::string byte;
    while (hex >> byte) v.bytes += char(std::stoi(byte, nullptr, 16));
    values[pendingOid] = v;
    inString = false;
    pendingHex.clear();
  };
  while (std::getline(in, line)) {
    if (inString) {
      size_t quote = line.find('"');
      pendingHex += " " + line.substr(0, quote);
      if (quote != std::string::npos) finish();
      continue;
    }
    if (line.empty() || line[0] != '.') continue;
    size_t space = line.find(' ');
    if (space == std::string::npos) continue;
    std::string oid = line.substr(0, space);
    std::string rest = line.substr(space + 1);
    if (!rest.empty() && rest[0] == '"') {
      pendingOid = oid;
      size_t quote = rest.find('"', 1);
      pendingHex = rest.substr(1, quote == std::string::npos ? std::string::npos : quote - 1);
      inString = true;
      if (quote != std::string::npos) finish();
    } else {
      // Integers only; "No Such Object ..." and the like are no instance.
      char* end = nullptr;
      WalkValue v;
      v.number = std::strtoll(rest.c_str(), &end, 10);
      if (end != rest.c_str() && *end == 0) values[oid] = v;
    }
  }
  return values;
}

}  // namespace snmptest

#endif
