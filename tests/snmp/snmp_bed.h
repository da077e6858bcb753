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
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "rack_mib.h"
#include "snmpd_bed.h"
#include "table_records.h"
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

// Parses `snmpwalk -m "" -On -Oq -Ox -Oe` output (no module: every string in hex):
// ".1.3.6... 42" or ".1.3.6... "41 42 "",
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

// A record's bytes as published.
template <class Record>
std::vector<uint8_t> RecordBytes(const Record& r) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(&r);
  return std::vector<uint8_t>(p, p + sizeof(r));
}

// The raw data of a trap record of the kind: area number, length and the record, which
// names enclosure "BLENC-01" (bus address 0x0123), bay 3, an absent blade, alert 17.
inline std::vector<uint8_t> TrapRawData(racksnmp::TrapRecordKind kind) {
  std::vector<uint8_t> record;
  uint16_t area = 0;
  if (kind == racksnmp::TrapRecordKind::Enclosure) {
    CommonEnclosureRecord r;
    std::memset(&r, 0, sizeof(r));
    r.rackIndex = 1;
    r.condition = CONDITION_OTHER;
    r.busAddress = 0x0123;
    r.presenceEvent = 3;
    r.lastAlertNumber = r.presenceAlertNumber = 17;
    std::memcpy(r.listName, "BLENC-01", 8);
    record = RecordBytes(r);
    area = 26;
  } else {
    ServerBladeRecord r;
    std::memset(&r, 0, sizeof(r));
    r.rackIndex = r.enclosureIndex = 1;
    r.bladeIndex = r.bayNumber = 3;
    r.present = PRESENCE_ABSENT;
    r.condition = CONDITION_OK;
    r.lastAlertNumber = 17;
    std::memcpy(r.listName, "BLENC-01", 8);
    record = RecordBytes(r);
    area = 41;
  }
  std::vector<uint8_t> data(4 + record.size());
  data[0] = uint8_t(area);
  data[1] = uint8_t(area >> 8);
  data[2] = uint8_t(record.size());
  data[3] = uint8_t(record.size() >> 8);
  std::memcpy(data.data() + 4, record.data(), record.size());
  return data;
}

}  // namespace snmptest

#endif
